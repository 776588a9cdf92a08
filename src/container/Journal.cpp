#include "Journal.h"

#include "BlockBuffer.h"
#include "ContainerFormat.h"
#include "VEKCrypt.h"
#include "VEKFile.h"
#include "VEKFileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace Journal {

namespace {

constexpr std::int64_t CopyChunk = std::int64_t{1} << 20;
constexpr std::size_t PutBackChunk = 64 << 10;
// The finest grain that a crash can tear a write into: a device sector.
constexpr std::int64_t Sector = 512;

// Copies a container out of its record into file, a piece at a time.
// Without allocating: it puts a file back when memory has run out.
void CopyFromRecord(FileHandle file, std::int64_t from, std::int64_t to, const NewBytes& bytes) {
    std::uint8_t chunk[PutBackChunk];
    for (std::int64_t at = from; at < to;) {
        const std::int64_t length = std::min<std::int64_t>(PutBackChunk, to - at);
        ReadAt(bytes.Record, bytes.Offset + at, chunk, length);
        WriteAt(file, at, chunk, length);
        at += length;
    }
}

// Writes bytes [from, to) of the new bytes at the same place in file.
void WriteRange(FileHandle file, std::int64_t from, std::int64_t to, const NewBytes& bytes) {
    if (to <= from) {
        return;
    }
    if (bytes.Memory != nullptr) {
        WriteAtMostlyDirect(file, from, bytes.Memory + from, to - from);
    } else {
        CopyFromRecord(file, from, to, bytes);
    }
}

// Whether the file has holes below length, which need blocks too; when
// that cannot be told, it may.
bool HasHoles(FileHandle file, std::int64_t length) {
    return Platform().Seek(file, 0, SeekOrigin::Hole) < length;
}

// Whether the DirectAlignment bytes at data are all zeros: word by word, so
// that most blocks of other bytes are told at their first word.
bool IsZeroBlock(const std::uint8_t* data) {
    for (std::int64_t at = 0; at < DirectAlignment; at += 4 * sizeof(std::uint64_t)) {
        std::uint64_t words[4];
        std::memcpy(words, data + at, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) != 0) {
            return false;
        }
    }
    return true;
}

// Leaves bytes [from, to) of the file, which the new bytes hold as zeros,
// as a hole where the file system keeps holes, and else writes the zeros.
void WriteZeros(FileHandle file, std::int64_t from, std::int64_t to, const NewBytes& bytes) {
    if (!Platform().PunchHole(file, from, to - from)) {
        if (errno != EOPNOTSUPP) {
            RaiseFileError("fallocate", errno);
        }
        WriteRange(file, from, to, bytes);
    }
}

} // namespace

void MakeRoom(FileHandle file, std::int64_t oldLength, const NewBytes& bytes) {
    if (oldLength < 0 || bytes.Length < 0) {
        RaiseFileError("write", EINVAL);
    }
    // Every block the rewrite touches is made sure of before the first byte
    // is overwritten, holes of a sparse file included. A file without holes
    // needs room only past its end: writing that part first takes the room
    // as any write does, without the cost of allocating ahead.
    if (HasHoles(file, oldLength) && !Platform().Reserve(file, bytes.Length)) {
        RaiseFileError("fallocate", errno);
    }
    WriteRange(file, oldLength, bytes.Length, bytes);
}

bool GiveBackRoom(FileHandle file, std::int64_t oldLength) {
    return Platform().Truncate(file, oldLength);
}

void WriteOver(FileHandle file, std::int64_t oldLength, const NewBytes& bytes) {
    // What goes past the old end MakeRoom wrote already.
    const std::int64_t end = std::min(oldLength, bytes.Length);
    if (bytes.Memory == nullptr) {
        WriteRange(file, 0, end, bytes);
        return;
    }
    // A sparse plaintext stays sparse: each run of aligned zero blocks goes
    // in as a hole instead of being written. It reads as zeros before the
    // flush just as written zeros would, and a crash leaves each of its
    // blocks the zeros or the bytes it held, which recovery tells apart
    // like any other torn write: the record is on stable storage already.
    std::int64_t written = 0;
    for (std::int64_t block = 0; block + DirectAlignment <= end;) {
        if (!IsZeroBlock(bytes.Memory + block)) {
            block += DirectAlignment;
            continue;
        }
        std::int64_t zerosEnd = block + DirectAlignment;
        while (zerosEnd + DirectAlignment <= end && IsZeroBlock(bytes.Memory + zerosEnd)) {
            zerosEnd += DirectAlignment;
        }
        WriteRange(file, written, block, bytes);
        WriteZeros(file, block, zerosEnd, bytes);
        written = zerosEnd;
        block = zerosEnd;
    }
    WriteRange(file, written, end, bytes);
}

void Rewrite(FileHandle file, std::int64_t oldLength, const NewBytes& bytes) {
    try {
        MakeRoom(file, oldLength, bytes);
    } catch (...) {
        GiveBackRoom(file, oldLength);
        throw;
    }
    WriteOver(file, oldLength, bytes);
    if (bytes.Length < oldLength && !Platform().Truncate(file, bytes.Length)) {
        RaiseFileError("ftruncate", errno);
    }
}

void PutBack(FileHandle file, FileHandle record, const Entry& entry) {
    FileIdentity now;
    if (!Platform().Identify(file, now)) {
        RaiseFileError("fstat", errno);
    }
    Rewrite(file, now.Size, {nullptr, record, entry.ContainerOffset, entry.ContainerLength});
    if (!Platform().Sync(file)) {
        RaiseFileError("fsync", errno);
    }
}

FileOutcome OutcomeOf(Verdict verdict) {
    switch (verdict) {
    case Verdict::OtherPassword:
        return FileOutcome::NeedsRecoveryOtherPassword;
    case Verdict::ChangedSince:
        return FileOutcome::NeedsRecoveryChangedSince;
    case Verdict::Unreachable:
        return FileOutcome::NeedsRecoveryUnreachable;
    case Verdict::NotYours:
        return FileOutcome::NeedsRecoveryNotYours;
    default:
        break;
    }
    return FileOutcome::NeedsRecovery;
}

std::optional<std::string> RecordOnly(FolderHandle folder, FileHandle record,
                                      const std::vector<const Entry*>& entries) {
    Writer writer(folder);
    for (const Entry* entry : entries) {
        BlockBuffer container;
        try {
            container = BlockBuffer(static_cast<std::size_t>(entry->ContainerLength));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        ReadAt(record, entry->ContainerOffset, container.get(), entry->ContainerLength);
        Entry copy = *entry;
        copy.Container = container.get();
        writer.Add(copy);
    }
    writer.Finish();
    if (!Platform().SyncAll(folder)) {
        RaiseFileError("syncfs", errno);
    }
    Platform().Close(writer.Release());
    return writer.Name();
}

namespace {

// Reads up to length bytes of file at position; fewer only at its end.
std::int64_t ReadSome(FileHandle file, std::int64_t position, std::uint8_t* data,
                      std::int64_t length, std::int64_t fileLength) {
    const std::int64_t count = std::max<std::int64_t>(0, std::min(length, fileLength - position));
    ReadAt(file, position, data, count);
    return count;
}

// Whether the file holds exactly the entry's container.
bool IsTheContainer(FileHandle file, std::int64_t fileLength, FileHandle record,
                    const Entry& entry) {
    if (fileLength != entry.ContainerLength) {
        return false;
    }
    std::vector<std::uint8_t> inFile(static_cast<std::size_t>(CopyChunk));
    std::vector<std::uint8_t> inRecord(static_cast<std::size_t>(CopyChunk));
    for (std::int64_t at = 0; at < fileLength;) {
        const std::int64_t length = std::min(CopyChunk, fileLength - at);
        ReadAt(file, at, inFile.data(), length);
        ReadAt(record, entry.ContainerOffset + at, inRecord.data(), length);
        if (std::memcmp(inFile.data(), inRecord.data(), static_cast<std::size_t>(length)) != 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// Whether the file is made of the plaintext and the container and nothing
// else: as long as one of them, and every piece between two sector
// boundaries (or the plaintext's end) equal to the plaintext there, or to
// the container there. Past its end the plaintext counts as zeros, as a
// grown file's lost pages read.
bool IsMadeOf(FileHandle file, std::int64_t fileLength, const std::uint8_t* plaintext,
              std::int64_t plaintextLength, FileHandle record, const Entry& entry) {
    if (fileLength != plaintextLength && fileLength != entry.ContainerLength) {
        return false;
    }
    std::vector<std::uint8_t> inFile(static_cast<std::size_t>(CopyChunk));
    std::vector<std::uint8_t> inRecord(static_cast<std::size_t>(CopyChunk));
    for (std::int64_t chunk = 0; chunk < fileLength; chunk += CopyChunk) {
        const std::int64_t length = ReadSome(file, chunk, inFile.data(), CopyChunk, fileLength);
        ReadAt(record, entry.ContainerOffset + chunk, inRecord.data(), length);
        for (std::int64_t at = chunk; at < chunk + length;) {
            std::int64_t end = std::min((at / Sector + 1) * Sector, chunk + length);
            if (at < plaintextLength && end > plaintextLength) {
                end = plaintextLength;
            }
            const std::uint8_t* piece = inFile.data() + (at - chunk);
            const auto size = static_cast<std::size_t>(end - at);
            const bool container = std::memcmp(piece, inRecord.data() + (at - chunk), size) == 0;
            const bool plain =
                at < plaintextLength
                    ? std::memcmp(piece, plaintext + at, size) == 0
                    : std::all_of(piece, piece + size, [](std::uint8_t b) { return b == 0; });
            if (!container && !plain) {
                return false;
            }
            at = end;
        }
    }
    return true;
}

// Whether the file may be written for the entry's owner: a regular file
// with no more links than it had, owned by the user who runs the command or
// by the file's owner when the entry was made (root's command on a user's
// folder). A file swapped in under the name by another user never gets a
// container that its owner could then decrypt and read.
bool IsTheOwnersFile(const FileIdentity& now, const Entry& entry) {
    const bool owners = now.OwnedByUser || (entry.Owner && now.Owner == entry.Owner);
    return now.Regular && now.Links <= std::max<std::uint32_t>(entry.Links, 1) && owners;
}

// Gives back the attributes of a file whose rewrite lent it write
// permission, where a crash left it lent: only when they are still exactly
// what the lend made of them, so that the user's own change since stays.
// Returns whether it changed them.
bool GiveBackLentWrite(FolderHandle folder, FileHandle file, const Entry& entry) {
    if (!entry.LentFrom) {
        return false;
    }
    FileSystem& fs = Platform();
    FileIdentity held;
    if (!fs.Identify(file, held)) {
        RaiseFileError("fstat", errno);
    }
    if (held.Attributes == *entry.LentFrom || held.Attributes != WithOwnerWrite(*entry.LentFrom)) {
        return false;
    }
    // Set by name, which must still lead to the file held.
    FileIdentity named;
    if (!fs.Identify(folder, entry.Name, named) || named.Device != held.Device ||
        named.Inode != held.Inode) {
        return false;
    }
    if (!fs.SetAttributes(folder, entry.Name, *entry.LentFrom)) {
        RaiseFileError("chmod", errno);
    }
    return true;
}

// What the file is, beside its entry, under the key.
Verdict Judge(FileHandle file, const FileIdentity& now, FileHandle record, const Entry& entry,
              const VEKCrypt& passwordCrypt, VEKCrypt& checkCrypt) {
    using namespace Container;
    if (IsTheContainer(file, now.Size, record, entry)) {
        return Verdict::Settled;
    }
    const std::int64_t blockLength = entry.ContainerLength - BlockPosition;
    if (entry.ContainerLength < HeaderLength || blockLength > MaxBlockLength) {
        return Verdict::OtherPassword; // no container this program could open
    }
    BlockBuffer block(static_cast<std::size_t>(blockLength));
    ReadAt(record, entry.ContainerOffset + BlockPosition, block.get(), blockLength);
    if (!DecipherBlock(block.get(), static_cast<std::int32_t>(blockLength), passwordCrypt,
                       checkCrypt)) {
        return Verdict::OtherPassword;
    }
    return IsMadeOf(file, now.Size, block.get() + PlaintextOffset, blockLength - PlaintextOffset,
                    record, entry)
               ? Verdict::Repairable
               : Verdict::ChangedSince;
}

// Calls visit(search, name) for every entry below root, folders aside, whose
// name passes test.
// A folder under such a name is never walked into: visit learns of it too.
template <typename Visit>
void ForEachNamed(const std::string& root, bool (*test)(const std::string&), Visit visit) {
    VEKFileSearch search;
    search.SearchRec.Details = false;
    search.PassesFolder = test;
    for (bool more = search.First(root, "*.*", true); more; more = search.Next()) {
        const std::string& name = search.SearchRec.Name;
        if (name != "." && name != ".." && test(name)) {
            visit(search, name);
        }
    }
}

} // namespace

Recovery::Recovery(const VEKCrypt& passwordCrypt, VEKCrypt& checkCrypt, RecoveryMode mode,
                   Report report)
    : PasswordCrypt(passwordCrypt), CheckCrypt(checkCrypt), Mode(mode),
      ReportLine(std::move(report)) {}

void Recovery::Run(const std::string& root) {
    ForEachNamed(root, IsReservedName, [&](VEKFileSearch& search, const std::string& name) {
        const FolderHandle folder = search.CurrentFolderHandle;
        const std::string folderPath = WithBackslash(search.CurrentFolder);
        if ((search.SearchRec.Attr & faDirectory) != 0) {
            // No record of ours: whoever made it, it is left alone.
            if (IsRecordName(name)) {
                ReportLine(FileOutcome::RecordNotTrusted, folderPath + name);
            }
            return;
        }
        // A record this recovery made for files still unsettled was met
        // already, as the one it replaced.
        if (RecordsMade.count(folderPath + name) != 0) {
            return;
        }
        InProgress = folderPath + name;
        Settle(folder, folderPath, name);
        InProgress.clear();
    });
    // What it changed and removed is on stable storage before the command
    // goes on: a removed record must not come back.
    if (ChangedAny) {
        const FolderHandle folder = Platform().OpenFolder(root);
        const bool flushed = folder != InvalidHandle && Platform().SyncAll(folder);
        const int error = errno;
        if (folder != InvalidHandle) {
            Platform().CloseFolder(folder);
        }
        if (!flushed) {
            RaiseFileError("syncfs", error);
        }
    }
}

void Recovery::Settle(FolderHandle folder, const std::string& folderPath,
                      const std::string& name) {
    FileSystem& fs = Platform();
    std::vector<Entry> entries;
    FileHandle record = 0;
    switch (Read(folder, name, entries, record)) {
    case Found::Held:
    case Found::Foreign:
        return;
    case Found::Untrusted:
        if (IsRecordName(name)) {
            ReportLine(FileOutcome::RecordNotTrusted, folderPath + name);
        }
        return;
    case Found::Torn:
        // Never on stable storage, so nothing changed on its account.
        entries.clear();
        if (Mode == RecoveryMode::List) {
            fs.Close(record);
            return;
        }
        break;
    case Found::Genuine:
        break;
    }
    // The entries whose files are not settled yet: they keep the record.
    std::vector<const Entry*> unsettled;
    // Attributes given back must be on stable storage before the record goes.
    bool attributesGiven = false;
    const auto leave = [&](const Entry& entry, const std::string& path, FileOutcome outcome) {
        unsettled.push_back(&entry);
        UnsettledPaths.insert(path);
        ReportLine(outcome, path);
    };
    try {
        for (const Entry& entry : entries) {
            const std::string path = folderPath + entry.Name;
            InProgress = path;
            if (Mode == RecoveryMode::Discard) {
                ReportLine(FileOutcome::RecordDiscarded, path);
                continue;
            }
            if (Mode == RecoveryMode::List) {
                leave(entry, path, FileOutcome::NeedsRecovery);
                continue;
            }
            const OpenAccess access =
                Mode == RecoveryMode::Look ? OpenAccess::ReadOnly : OpenAccess::Rewrite;
            const FileHandle file = fs.OpenExisting(folder, entry.Name, access);
            if (file == InvalidHandle) {
                leave(entry, path, OutcomeOf(Verdict::Unreachable));
                continue;
            }
            try {
                FileIdentity now;
                if (!fs.Identify(file, now)) {
                    RaiseFileError("fstat", errno);
                }
                Verdict verdict = Verdict::NotYours;
                if (!IsTheOwnersFile(now, entry)) {
                    // Left to the user, who may only discard its record.
                } else if (Mode == RecoveryMode::PutBackAll) {
                    // The user's way out, for what is still unsettled.
                    verdict = IsTheContainer(file, now.Size, record, entry) ? Verdict::Settled
                                                                             : Verdict::Repairable;
                } else {
                    verdict = Judge(file, now, record, entry, PasswordCrypt, CheckCrypt);
                }
                if (verdict == Verdict::Repairable && Mode != RecoveryMode::Look) {
                    PutBack(file, record, entry);
                    ChangedAny = true;
                    ReportLine(FileOutcome::Recovered, path);
                } else if (verdict != Verdict::Settled) {
                    leave(entry, path, OutcomeOf(verdict));
                }
                if ((verdict == Verdict::Settled || verdict == Verdict::Repairable) &&
                    Mode != RecoveryMode::Look) {
                    // Given back here, or by the open of a put-back, which
                    // lends write permission itself.
                    attributesGiven |= entry.LentFrom.has_value();
                    ChangedAny |= GiveBackLentWrite(folder, file, entry);
                }
            } catch (...) {
                fs.Close(file);
                throw;
            }
            fs.Close(file);
        }
        const bool changes = Mode != RecoveryMode::Look && Mode != RecoveryMode::List;
        // A settled file is bound no more: the rest go to a record of their
        // own, on stable storage before this one goes, so that a later edit
        // of a settled file is never undone by a put-back meant for another.
        if (changes && !unsettled.empty() && unsettled.size() < entries.size()) {
            InProgress = folderPath + name;
            if (const auto made = RecordOnly(folder, record, unsettled)) {
                RecordsMade.insert(folderPath + *made);
                unsettled.clear();
            }
        }
        // A record goes while still held, so that no other command can
        // take it meanwhile for one that a crash left.
        if (changes && unsettled.empty()) {
            InProgress = folderPath + name;
            if (attributesGiven && !fs.SyncAll(folder)) {
                RaiseFileError("syncfs", errno);
            }
            if (!fs.Delete(folder, name)) {
                RaiseFileError("unlink", errno);
            }
            ChangedAny = true;
        }
    } catch (...) {
        fs.Close(record);
        throw;
    }
    fs.Close(record);
}

} // namespace Journal
