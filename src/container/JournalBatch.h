#pragma once

// Group commit. Encrypt and Decrypt carry out their files' rewrites in
// batches, so that a few flushes to stable storage serve many files:
//
//   walk:    each file is read and its new bytes made in memory (Encrypt:
//            the container; Decrypt: the plaintext), and the record of its
//            folder gets the container (see Journal.h): one record per
//            folder and batch
//   flush 1: the records are on stable storage
//   apply:   each file is rewritten in place
//   flush 2: the rewrites are on stable storage
//   finish:  the records go, the files are let go, their lines are logged
//
// Within a walk a batch's second flush is the next batch's first: the
// applied batch settles while the next one is walked, and one flush then
// serves both. The command's last flush also covers the removal of the last
// records. A crash anywhere leaves each file as it was, or as the record
// can make it. Every file stays held (locked) from its open until its batch
// has settled.

#include "BlockBuffer.h"
#include "FileSystem.h"
#include "FolderCommands.h"
#include "JournalRecord.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A file's rewrite under way, prepared by a per-file procedure.
struct PendingRewrite {
    PendingRewrite() = default;
    // Closes the file if the batch has not let it go.
    ~PendingRewrite();
    PendingRewrite(const PendingRewrite&) = delete;
    PendingRewrite& operator=(const PendingRewrite&) = delete;

    std::string Path;        // as the log shows it, unescaped
    std::string Name;        // in its folder
    FolderHandle Folder = 0; // the batch's own handle on the file's folder
    FileHandle File = 0;     // held
    // The file as it was read: a rewrite must find it so.
    FileIdentity Before;
    // A file its owner may not write is held open for reading until its
    // rewrite, which lends write permission: the attributes it had.
    std::optional<std::uint32_t> WriteLentFrom;
    // The file as its rewrite left it. Where no lease keeps other programs
    // out, it must still be so when the batch settles.
    FileIdentity After;
    // Rewritten, then found changed by another program: it stays on record.
    bool LeftChanged = false;
    // The outcome once rewritten; or, with nothing to rewrite (a wrong
    // password found after the container went to the record), the final one.
    FileOutcome Outcome = FileOutcome::Encrypted;
    bool Rewrites = true;
    // The new bytes in memory, in Memory from NewOffset on. A small
    // container is read back from its record instead.
    BlockBuffer Memory;
    std::int64_t NewOffset = 0;
    std::int64_t NewLength = 0;
    bool NewBytesInRecord = false;
    // Where the container lies in the record.
    FileHandle Record = 0;
    Journal::Entry Entry;
};

class Batch {
public:
    using Report = std::function<void(FileOutcome outcome, const std::string& path)>;

    explicit Batch(Report report);
    // Lets every pending file go unchanged and its record with it.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // A handle of the batch's own on the walker's current folder (shown as
    // folderPath), valid until the batch ends.
    FolderHandle HoldFolder(FolderHandle walkerFolder, const std::string& folderPath);

    // A file's final outcome; its line waits for the files before it.
    void AddDone(FileOutcome outcome, const std::string& path);
    // Puts the change's container (container, length bytes) into its
    // folder's record. False when no record can be made in that folder (no
    // write permission, a read-only file system): nothing was written, and
    // the file is to be left as it is.
    bool Record(PendingRewrite& change, const std::uint8_t* container, std::int64_t length);
    // Takes a change whose container went to its record.
    void AddPending(std::unique_ptr<PendingRewrite> change);

    bool Full() const;
    // Applies every pending change and logs the lines once the changes are
    // on stable storage. A failure is the file error; files not yet changed
    // are let go unchanged, and a record is left only where the next command
    // must finish a file.
    void Commit();
    // The same, but the batch just applied settles with the next commit's
    // first flush; its lines wait until then.
    void CommitLeavingLastFlush();
    // Commits, and puts the removal of the records on stable storage too.
    void CommitLast();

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
        PendingRewrite* Change; // null when the outcome is final
    };

    // The files of one batch, from the walk until they have settled.
    struct Round {
        std::vector<std::unique_ptr<PendingRewrite>> Changes;
        std::vector<FileOutcome> Outcomes; // one per change, once applied
        std::vector<Line> Lines;
        std::vector<std::pair<std::string, FolderHandle>> Folders;
        std::vector<std::unique_ptr<Journal::Writer>> Writers; // one per folder
        Journal::Writer* Writing = nullptr; // the one that last got an entry
        // A record lost an entry halfway: no file of the round may change.
        bool Broken = false;
        // Records that stay whole when the round ends.
        std::vector<FileHandle> KeptRecords;
        std::int64_t Bytes = 0; // of the records' containers
        std::int64_t Kept = 0;  // of the new bytes kept in memory
        std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    };

    void Commit(bool settleNow, bool last);
    // The record of the change's folder in the current round, made if need
    // be; null when none can be made there.
    Journal::Writer* RecordFor(const PendingRewrite& change);
    void FinishRecords(Round& round);
    // Puts everything both rounds wrote on stable storage; nothing when
    // they have no changes.
    void Flush();
    // Whether Flush succeeded.
    bool Flushed() noexcept;
    // Rewrites a file, noting it in Shrinking if it is to be cut shorter.
    void Apply(PendingRewrite& change, FileOutcome& outcome);
    // Cuts the files of a round that shrink to their new lengths; a failure
    // is the file error.
    void Shrink(Round& round);
    // The same after another failure: what cannot be cut is put back.
    void FinishShrinking(Round& round) noexcept;
    // Puts back the files of Shrinking from done on, and forgets them all.
    void PutBackUnshrunk(Round& round, std::size_t done) noexcept;
    // Opens a file held for reading alone anew for its rewrite, lending
    // write permission; false, with the outcome, when it cannot be had.
    bool LendWrite(PendingRewrite& change, FileOutcome& outcome);
    // Notes the file as its rewrite left it, which must have the length
    // the rewrite gave it; false, the file left changed, when it has not.
    bool NoteRewritten(PendingRewrite& change, std::int64_t length, FileOutcome& outcome);
    // Files another program changed since their rewrite stay on record.
    void KeepChangedOnRecord(Round& round);
    // After a failed rewrite: the container back in place from the record.
    void PutBack(PendingRewrite& change) noexcept;
    // Ends the settling round's records, logs its lines and lets it go;
    // flushRemoval puts the records' removal on stable storage first.
    void Settle(bool flushRemoval);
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
    const std::size_t FileBound;
    Round Current;
    // Applied, waiting for a flush to know it on stable storage.
    Round Settling;
    std::vector<FileHandle> Closing;
    std::string InProgress;
    // A file whose rewrite failed could not be put back either: only its
    // record can make it whole.
    bool PutBackFailed = false;
    // The files of the round being applied that are to be cut shorter, with
    // their new lengths.
    std::vector<std::pair<FileHandle, std::int64_t>> Shrinking;
    // A small container read back from its record for the rewrite.
    std::vector<std::uint8_t> ReadBack;
};
