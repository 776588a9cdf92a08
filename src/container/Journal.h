#pragma once

// Crash safety for rewriting files in place.
//
// Encrypt and Decrypt both rewrite each file in place, so that it keeps its
// identity, owner, permissions, extended attributes and links. A rewrite
// cut short by a crash leaves a file that is neither the old bytes nor the
// new, so each batch of files goes through these steps, each defined once
// here and used alike by the commands and by recovery:
//
//   record:   the container's bytes go to a record beside the file (see
//             JournalRecord.h): Encrypt's new bytes, or Decrypt's old ones.
//             One kind of record, and never any plaintext.
//   flush:    the records are on stable storage (FileSystem::SyncAll).
//   rewrite:  room for the new bytes, the bytes, the new length (Rewrite).
//   flush:    the files are on stable storage.
//   settle:   the records go; the command's last flush covers that too.
//
// The one repair is "put the container back" (PutBack): it finishes a cut-
// short Encrypt and undoes a cut-short Decrypt, after which the next
// Decrypt decrypts the file anew.
//
// Recovery acts only on what it can prove. A record is used only when this
// user may trust it (JournalRecord.h), and names its files by their names
// in its folder, never by device or inode numbers, which a remount, a copy
// or a restore change. A file is put back only when its bytes show it to be
// the plaintext, the container, or a rewrite of one into the other cut
// short: piece by piece nothing else. Proving that needs the key that opens
// the record's container; without it only a file that already is the
// container is settled. Whatever recovery cannot settle stays exactly as it
// is, record and file, and is reported every time until the user chooses a
// way out (Resolve).

#include "FolderCommands.h"
#include "JournalRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VEKCrypt;

namespace Journal {

// Where a rewrite's new bytes are: in memory, or a container in a record,
// read a piece at a time.
struct NewBytes {
    const std::uint8_t* Memory = nullptr;
    FileHandle Record = 0;
    std::int64_t Offset = 0; // in the record
    std::int64_t Length = 0;
};

// Puts bytes in place of a file of oldLength bytes, not yet onto stable
// storage, in two steps; every failure is the file error:
// MakeRoom makes sure of the room for them without changing a byte below
// the old end (writing what goes past it, and reserving the holes of a
// sparse file first);
// GiveBackRoom undoes that after a failure, back to the file as it was;
// WriteOver then writes the rest, each run of aligned zero blocks of new
// bytes in memory left as a hole where the file system keeps holes, so
// that a sparse file stays sparse; last, a shorter file is cut to its new
// length (FileSystem::TruncateAll does many side by side).
void MakeRoom(FileHandle file, std::int64_t oldLength, const NewBytes& bytes);
bool GiveBackRoom(FileHandle file, std::int64_t oldLength);
void WriteOver(FileHandle file, std::int64_t oldLength, const NewBytes& bytes);
// All the steps, giving the room back if it cannot be had.
void Rewrite(FileHandle file, std::int64_t oldLength, const NewBytes& bytes);

// The one repair: puts an entry's container from its record in place of
// the file, whatever that holds now, and onto stable storage.
void PutBack(FileHandle file, FileHandle record, const Entry& entry);

// Copies the entries of record into a new record in folder and puts it on
// stable storage: the files they name stay bound, and no other. Returns
// the new record's name; none when there is not enough memory for a
// container, which leaves things as they were.
std::optional<std::string> RecordOnly(FolderHandle folder, FileHandle record,
                                      const std::vector<const Entry*>& entries);

// What a file is beside the record that names it.
enum class Verdict {
    Settled,       // it is the container: nothing is left to do
    Repairable,    // shown to be the plaintext or a rewrite cut short
    OtherPassword, // the key does not open the container, so nothing is shown
    ChangedSince,  // changed in some other way since: an edit, and kept
    Unreachable,   // cannot be opened: gone, held, or no regular file now
    NotYours,      // not the owner's file: another user's, or linked elsewhere
};

// The log line of a file whose record cannot be settled.
FileOutcome OutcomeOf(Verdict verdict);

enum class RecoveryMode {
    Repair, // Encrypt and Decrypt: settle what can be proven
    Look,   // Test: change nothing, say what would be done
    List,       // change nothing and open no file: name every file on record
    PutBackAll, // the user's way out: every container goes back, proven or not
    Discard,    // the user's way out: the records go, the files stay as they are
};

// Goes through every record below a folder before a command walks it.
class Recovery {
public:
    using Report = std::function<void(FileOutcome outcome, const std::string& path)>;

    // The key is used only to judge (Repair, Look).
    Recovery(const VEKCrypt& passwordCrypt, VEKCrypt& checkCrypt, RecoveryMode mode,
             Report report);

    // Handles every record below root, reporting each file it repaired or
    // could not settle and each record it may not trust. Records that a
    // running command holds are its own business. A failure is the file
    // error, with FileInProgress naming the file.
    void Run(const std::string& root);

    // Whether anything was changed on the disk, to be flushed.
    bool Changed() const { return ChangedAny; }
    // The files, by path, that records left in place still name: the walk
    // leaves them alone, their lines given already.
    const std::set<std::string>& Unsettled() const { return UnsettledPaths; }
    const std::string& FileInProgress() const { return InProgress; }

private:
    // Handles one record, and removes it once every file it names is settled.
    void Settle(FolderHandle folder, const std::string& folderPath, const std::string& name);

    const VEKCrypt& PasswordCrypt;
    VEKCrypt& CheckCrypt;
    const RecoveryMode Mode;
    Report ReportLine;
    bool ChangedAny = false;
    std::set<std::string> UnsettledPaths;
    // Records this recovery wrote, by path, for the files still unsettled.
    std::set<std::string> RecordsMade;
    std::string InProgress;
};

} // namespace Journal
