#pragma once

// Group commit. Encrypt and Decrypt carry out their files' changes in
// batches, so that a few flushes to stable storage serve many files:
//
//   walk:    each file is read and its new bytes made (Encrypt: the
//            container; Decrypt: the plaintext, into a file without a name
//            yet), and the record of its folder gets what the file needs to
//            be finished after a crash (see Records.h): one record per
//            folder and batch
//   flush 1: the records and the plaintexts are on stable storage
//   apply:   Encrypt rewrites each file in place; Decrypt names each side
//            file and swaps it in for its container
//   flush 2: the changes are on stable storage
//   finish:  the records go, the files are let go, their lines are logged
//
// Within a walk a batch's second flush is the next batch's first: the
// applied batch settles while the next one is walked, and one flush then
// serves both. A crash anywhere leaves each file as it was or as a record
// can finish it. Every file stays held (locked) from its open until its
// batch has settled.

#include "BlockBuffer.h"
#include "FileSystem.h"
#include "FolderCommands.h"
#include "Records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class VEKCrypt;

// A file's change under way, prepared by a per-file procedure.
struct PendingChange {
    PendingChange() = default;
    // Closes whatever is still open, the batch normally letting go first,
    // and removes a side file still under its temporary name.
    ~PendingChange();
    PendingChange(const PendingChange&) = delete;
    PendingChange& operator=(const PendingChange&) = delete;

    enum class Step { Rewrite, SwapIn };
    Step Kind = Step::Rewrite;
    std::string Path; // as the log shows it, unescaped
    FolderHandle Folder = 0; // the batch's own handle on the file's folder
    FileHandle File = 0;     // the file, or the container, held
    // What the record says of the file: its name and identity and, for
    // Decrypt, the side file's.
    Records::Entry Entry;
    // Rewrite: the container's bytes while they are needed in memory; a
    // small container is read back from its record instead.
    BlockBuffer Bytes;
    // The record that holds the entry, the batch's.
    FileHandle Record = 0;
    // SwapIn: the side file, written and held; under Entry.Temporary when
    // the file system has no files without names.
    FileHandle Side = 0;
};

class Batch {
public:
    using Report = std::function<void(FileOutcome outcome, const std::string& path)>;

    // passwordCrypt undoes a rewrite that fails halfway.
    Batch(Report report, const VEKCrypt& passwordCrypt);
    // Lets every pending file go unchanged and its record with it.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // A handle of the batch's own on the walker's current folder (shown as
    // folderPath), valid until the batch ends.
    FolderHandle HoldFolder(FolderHandle walkerFolder, const std::string& folderPath);

    // A file's final outcome; its line waits for the files before it.
    void AddDone(FileOutcome outcome, const std::string& path);
    void AddPending(std::unique_ptr<PendingChange> change);
    // Whether the side-file name in that folder is taken by a file of this
    // batch, which has not named it yet.
    bool SideNameReserved(FolderHandle folder, const std::string& name) const;
    // Whether the command made this path (a restored file, a side file), so
    // the walk must not take it for a file of the user's.
    bool Made(const std::string& path) const { return MadePaths.count(path) != 0; }
    // A listing returns names made in its own folder only, so once the walk
    // lists another folder the names made so far can go: the command's
    // memory then does not grow with the tree.
    void ForgetMadePaths() { MadePaths.clear(); }

    bool Full() const;
    // Applies every pending change and logs the lines once the changes are
    // on stable storage. A failure is the file error; files not yet changed
    // are let go unchanged, and a record is left only where the next command
    // must finish a file.
    void Commit();
    // The same, but the batch just applied settles with the next commit's
    // first flush; its lines wait until then.
    void CommitLeavingLastFlush();

    // The file whose change a failed Commit was carrying out (the first of
    // the batch when a flush failed).
    const std::string& FileInProgress() const { return InProgress; }

    // Commits every batch of the commands that are running, for a command
    // that starts inside one of them (from the message pump).
    static void CommitRunning();

private:
    struct Line {
        FileOutcome Outcome;
        std::string Path;
        PendingChange* Change; // null when the outcome is final
    };

    // The files of one batch, from the walk until they have settled.
    struct Round {
        std::vector<std::unique_ptr<PendingChange>> Changes;
        std::vector<FileOutcome> Outcomes; // one per change, once applied
        std::vector<Line> Lines;
        std::vector<std::pair<std::string, FolderHandle>> Folders;
        // The side files' names, by folder, that the round is still to name.
        std::set<std::pair<FolderHandle, std::string>> SideNames;
        std::vector<std::unique_ptr<Records::Writer>> Writers; // one per folder
        Records::Writer* Writing = nullptr; // the one that last got an entry
        // A record lost an entry halfway: no file of the round may change.
        bool Broken = false;
        std::int64_t Bytes = 0; // of the records' payloads
        std::int64_t Kept = 0;  // of the payloads kept in memory
        std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    };

    void Commit(bool settleNow);
    // The record of the change's folder in the current round, made if need be.
    Records::Writer& RecordFor(const PendingChange& change);
    void FinishRecords(Round& round);
    // Puts everything both rounds wrote on stable storage; nothing when
    // they have no changes.
    void Flush();
    // Whether Flush succeeded.
    bool Flushed() noexcept;
    void Apply(PendingChange& change, FileOutcome& outcome);
    // Logs the settling round's lines, ends its records and lets it go.
    void Settle();
    // After a failed commit: makes sure of what changed if it can, logs
    // what is known to be done and lets both rounds go.
    void Fail(bool changing);
    // Ends a round's records, removing them unless a file still needs them.
    void EndRecords(Round& round, bool remove);
    // Lets every file of a round go and forgets its changes.
    void Release(Round& round);
    void ReportLines(const Round& round, bool durable);
    void ReserveClosing();

    Report ReportLine;
    const VEKCrypt& PasswordCrypt;
    const std::size_t FileBound;
    Round Current;
    // Applied, waiting for a flush to know it on stable storage.
    Round Settling;
    std::vector<FileHandle> Closing;
    std::set<std::string> MadePaths;
    std::string InProgress;
    // A file whose rewrite failed could not be put back either: only its
    // record can make it whole.
    bool RollbackFailed = false;
    // A small container read back from its record for the rewrite.
    std::vector<std::uint8_t> ReadBack;
};
