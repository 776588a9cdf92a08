#pragma once

// The records that make the commands safe against a crash at any instant.
//
// Encrypt rewrites a file in place, and a rewrite cut short leaves neither
// the plaintext nor a container. So before the first byte of the file
// changes, the container's bytes go to a redo record beside it and are put
// on stable storage; the record goes once the rewritten file is on stable
// storage. A record left behind holds everything needed to finish the
// rewrite, with no password, and never any plaintext.
//
// Decrypt writes the plaintext to a file without a name, which vanishes if
// the program dies, and names it (the side file) only once it is on stable
// storage. Its record, made durable together with that plaintext, names the
// container and the side file, so that a swap cut short can be finished.
//
// A record is a file of its own in the same folder, named NamePrefix and 16
// hex digits:
//
//   offset  length  field (integers little-endian)
//        0       8  magic: "VEKREC" 0x01 0x00
//        8       1  kind: 1 Encrypt, 2 Decrypt
//        9       1  1 when the side file was named before it was complete
//       10       2  zero
//       12       4  permissions to give the restored file (Decrypt)
//       16      24  target: device, inode, size (the file being rewritten,
//                   or the container)
//       40      16  side file: device, inode (Decrypt)
//       56       2  length t of the target's name
//       58       2  length s of the side file's name
//       60       4  zero
//       64   t + s  the two names
//    64+t+s      8  length p of the payload
//    72+t+s      p  payload (Encrypt: the container's bytes)
//  72+t+s+p      8  checksum of everything before it
//
// A record counts only when it is whole and its checksum holds: one torn by
// a crash was never on stable storage, so nothing had been changed on its
// account yet.

#include "FileSystem.h"

#include <cstdint>
#include <string>

namespace Records {

constexpr char NamePrefix[] = ".vek-record-";

enum class Kind : std::uint8_t { Encrypt = 1, Decrypt = 2 };

struct Record {
    Kind RecordKind = Kind::Encrypt;
    std::uint32_t Attributes = 0;
    // Decrypt, where the file system has no files without names: the side
    // file had its name before its bytes were on stable storage, so it may
    // be incomplete.
    bool SideNamedEarly = false;
    std::string Target;
    FileIdentity TargetId;
    std::string Side;
    FileIdentity SideId;
    std::int64_t PayloadLength = 0;
    // Where the payload starts in the record file.
    std::int64_t PayloadOffset = 0;
};

// Whether a name is one that records take. The walk passes such names by.
bool IsRecordName(const std::string& name);

// Writes a record into folder under a fresh name, without putting it on
// stable storage, and returns that name. The record stays open in handle,
// held, for as long as its writer is at work: a record that nobody holds
// was left by a command that died. A failure is the file error.
std::string Write(FolderHandle folder, const Record& record, const std::uint8_t* payload,
                  FileHandle& handle);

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
