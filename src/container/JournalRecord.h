#pragma once

// The record: the one file that makes rewriting in place safe against a
// crash at any instant (see Journal.h for how it is used).
//
// A record holds, for each file of one folder that a batch rewrites, the
// file's name in that folder and the bytes of its container: Encrypt's new
// bytes, with which a cut-short rewrite is finished, or Decrypt's old ones,
// which are put back. Never any plaintext, and nothing from which a guess
// of one could be confirmed: the container's check digest is enciphered.
//
// It is a file of its own in the folder of the files it names, called
// NamePrefix and 16 hex digits:
//
//   offset  length  field (integers little-endian)
//        0       8  magic: "VEKREC" 0x04 0x00 (the 0x04 is the layout's version)
//        8       8  zero
//       16          the entries, one after the other:
//                8    length c of the container
//                2    length t of the name
//                2    zero
//                4    length z of the zeros before the container
//                4    the file's owner's user number, 0xFFFFFFFF where
//                     the system has none
//                4    how many links the file had
//                4    the attributes to give back, with bit 31 set; zero
//                     where write permission is not lent for the rewrite
//                4    zero
//                t    the name
//                z    zeros
//                c    the container's bytes
//
// Layout 3 is still read: its entries are 16 bytes, without the owner and
// the links. The attributes took bytes that were zero before, so a record
// of layout 4 written before them reads as one that lends nothing.
//   end - 12     4  number of entries
//   end - 8      8  checksum of everything before it, the zeros included
//
// The number comes last, so that a record can be written entry by entry
// while its batch is walked.
//
// A record counts only when it is whole and its checksum holds: one torn by
// a crash was never on stable storage, so no file had been changed on its
// account. The checksum guards against torn and stray bytes, not against
// forgery: that is what the rules of trust are for (Read).
//
// The zeros put a big container on the record's pages just as it lies on
// the pages of memory, so that those pages go to the disk straight from
// memory, past the page cache: copying a big container into fresh cache
// pages takes several times as long as the device takes to store it.

#include "FileSystem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Journal {

constexpr char NamePrefix[] = ".vek-record-";

struct Entry {
    std::string Name; // a plain name in the record's folder
    // What the file was when the entry was made; an entry of layout 3 knows
    // neither (no owner, one link).
    std::optional<std::uint32_t> Owner; // where the system has user numbers
    std::uint32_t Links = 1;
    // A file its owner may not write gets write permission lent for its
    // rewrite alone: the attributes it had, which a crash while they are
    // lent leaves to recovery to give back.
    std::optional<std::uint32_t> LentFrom;
    std::int64_t ContainerLength = 0;
    // Writing: the container's bytes. Reading: where they start in the record.
    const std::uint8_t* Container = nullptr;
    std::int64_t ContainerOffset = 0;
};

// A record's name is its prefix and 16 hex digits, of which the last four
// check the others: a file that merely looks like one is rarely taken for it.
//
// Whether a name is one that this program gives a record.
bool IsRecordName(const std::string& name);
// Whether a name has the form of a record's, checked or not. The walks
// pass such names by, so that no command ever rewrites what may be a record.
bool IsReservedName(const std::string& name);
// The record name that random gives; only its low 48 bits count.
std::string RecordName(std::uint64_t random);
// Whether a name in a record names a file of its own folder: no path, no
// "." or "..", and no record.
bool IsPlainFileName(const std::string& name);

// A record written entry by entry, without putting it on stable storage.
// It is held from before its name can be seen until its writer lets it go:
// a record that nobody holds was left by a command that ended or died.
// Every failure is the file error.
class Writer {
public:
    // Creates the record in folder under a fresh name.
    explicit Writer(FolderHandle folder);
    // Deletes a record that was not handed over.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends an entry and its container (entry.Container); returns where
    // the container starts in the record.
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

enum class Found {
    Genuine,   // trusted, whole, its checksum holds
    Held,      // a running command holds it
    Torn,      // ours, but cut short before it was on stable storage
    Untrusted, // not a record this user may act on: never read any further
    Foreign,   // no record at all, merely a file with such a name
};

// The checksum that ends a record, of the bytes before it; what a record
// of an earlier layout, which is still read, is built with.
std::uint64_t ChecksumOf(const std::uint8_t* data, std::int64_t length);

// Opens and checks the record of that name. It is trusted only when it is a
// regular file with one link, owned by the user the program runs as, of
// this layout's version, and names only plain names. A genuine or torn
// record stays open and held in handle.
Found Read(FolderHandle folder, const std::string& name, std::vector<Entry>& entries,
           FileHandle& handle);

} // namespace Journal
