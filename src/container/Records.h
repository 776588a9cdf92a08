#pragma once

// The records that make the commands safe against a crash at any instant.
//
// Encrypt rewrites files in place, and a rewrite cut short leaves neither
// the plaintext nor a container. So before the first byte of a file
// changes, the container's bytes go to a redo record beside it and are put
// on stable storage; the record goes once the rewritten files are on stable
// storage. A record left behind holds everything needed to finish the
// rewrites, with no password, and never any plaintext.
//
// Decrypt writes each plaintext to a file without a name, which vanishes if
// the program dies, and names it (the side file) only once it is on stable
// storage. The record, made durable together with those plaintexts, names
// each container and its side file, so that a swap cut short can be
// finished. Where the file system has no files without names, the plaintext
// goes to a file under a temporary name that only this program takes
// (TemporaryPrefix and 16 hex digits) instead: the record names that too,
// and recovery removes any such file that no record names.
//
// One record serves the files of one folder in one batch. It is a file of
// its own in that folder, named NamePrefix and 16 hex digits:
//
//   offset  length  field (integers little-endian)
//        0       8  magic: "VEKREC" 0x02 0x00 (the 0x02 is the layout's version)
//        8       1  kind: 1 Encrypt, 2 Decrypt
//        9       7  zero
//       16          the entries, one after the other:
//               24    target: device, inode, size (the file being
//                     rewritten, or the container)
//               16    side file: device, inode (Decrypt)
//                4    permissions to give the restored file (Decrypt)
//                1    1 when the side file was named before it was complete
//                1    zero
//                2    length r of the side file's temporary name, 0 if none
//                2    length t of the target's name
//                2    length s of the side file's name
//                4    length z of the zeros before the payload
//                8    length p of the payload
//        t + s + r    the names: target, side file, temporary
//                z    zeros
//                p    payload (Encrypt: the container's bytes)
//   end - 12     4  number of entries
//   end - 8      8  checksum of everything before it, the zeros included
//
// The number comes last, so that a record can be written entry by entry
// while its batch is walked.
//
// A record counts only when it is whole and its checksum holds: one torn by
// a crash was never on stable storage, so nothing had been changed on its
// account yet. A record of another version is not ours.
//
// The zeros put a big payload on the record's pages just as it lies on the
// pages of memory, so that those pages go to the disk straight from memory,
// past the page cache: copying a big container into fresh cache pages takes
// several times as long as the device takes to store it.

#include "FileSystem.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Records {

constexpr char NamePrefix[] = ".vek-record-";
constexpr char TemporaryPrefix[] = ".vek-side-";

// Owner read and write: what a restored file gets when the container's own
// permissions could not be read.
constexpr std::uint32_t FallbackAttributes = 0600;

enum class Kind : std::uint8_t { Encrypt = 1, Decrypt = 2 };

struct Entry {
    std::string Target;
    FileIdentity TargetId; // Encrypt: Size is the plaintext's length
    std::string Side;
    FileIdentity SideId;
    std::uint32_t Attributes = 0;
    // Decrypt, where the file system has no files without names: the side
    // file had a name before its bytes were on stable storage, so it may be
    // incomplete. It has the temporary name until its swap begins.
    bool SideNamedEarly = false;
    std::string Temporary;
    std::int64_t PayloadLength = 0;
    // Writing: the payload's bytes. Reading: where they start in the record.
    const std::uint8_t* Payload = nullptr;
    std::int64_t PayloadOffset = 0;
};

struct Record {
    Kind RecordKind = Kind::Encrypt;
    std::vector<Entry> Entries;
};

// A record's or a temporary name is its prefix and 16 hex digits, of which
// the last four check the others: a file that merely looks like one of ours
// is never taken for it.
//
// Whether a name is one that this program gave a record.
bool IsRecordName(const std::string& name);
// Whether a name is one that this program gave a side file until its swap.
bool IsTemporaryName(const std::string& name);
// Whether a name has the form of a record's or a temporary one, checked or
// not. The walks pass such names by, so that no command ever rewrites what
// may be a record or a plaintext that one names.
bool IsReservedName(const std::string& name);
// The name that random gives with prefix (NamePrefix or TemporaryPrefix);
// only the low 48 bits of random count.
std::string ReservedName(const char* prefix, std::uint64_t random);

// Creates a file for a side file in folder under a fresh temporary name,
// which it sets, and holds it; InvalidHandle, with errno, when it cannot.
FileHandle CreateTemporary(FolderHandle folder, std::string& name);

// A record written entry by entry, without putting it on stable storage.
// It stays open and held for as long as its writer is at work: a record
// that nobody holds was left by a command that died. Every failure is the
// file error.
class Writer {
public:
    // Creates the record in folder under a fresh name.
    Writer(FolderHandle folder, Kind kind);
    // Deletes a record that was not handed over.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends an entry and its payload (entry.Payload); returns where the
    // payload starts in the record.
    std::int64_t Add(const Entry& entry);
    // Writes out what is gathered, for another record is written now: only
    // one holds memory at a time.
    void Pause();
    // Ends the record with the number of entries and the checksum.
    void Finish();
    // Hands the open record over, to be closed by the caller.
    FileHandle Release();

    FolderHandle Folder() const { return FolderOf; }
    const std::string& Name() const { return RecordName; }
    FileHandle Handle() const { return RecordHandle; }

private:
    struct Output;
    void Abandon() noexcept;

    FolderHandle FolderOf;
    std::string RecordName;
    FileHandle RecordHandle = 0;
    std::unique_ptr<Output> Bytes;
    std::uint32_t Count = 0;
};

// Writes a whole record into folder under a fresh name, without putting it
// on stable storage, and returns that name; the record stays open and held
// in handle.
std::string Write(FolderHandle folder, const Record& record, FileHandle& handle);

enum class Found {
    Genuine, // whole, its checksum holds
    Held,    // a running command holds it
    Torn,    // ours, but cut short before it was on stable storage
    Foreign, // not ours at all: a file that merely has such a name
};

// Opens and checks the record of that name. A genuine or torn record stays
// open and held in handle.
Found Read(FolderHandle folder, const std::string& name, Record& record, FileHandle& handle);

} // namespace Records
