#include "FolderCommands.h"

#include "ContainerFormat.h"
#include "DigestFile.h"
#include "FileSystem.h"
#include "VEKFile.h"
#include "VEKFileSearch.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace {

using namespace Container;

// Owner read and write: what a restored file gets when the container's own
// permissions could not be read.
constexpr std::uint32_t FallbackAttributes = 0600;

// The length of the well-formed UTF-8 sequence at text[i], with its code
// point; 0 when the bytes there are no such sequence.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i, char32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) {
        codePoint = first;
        return 1;
    }
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    if (length == 0 || first > 0xF4 || i + length > text.size()) {
        return 0;
    }
    codePoint = first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < smallest[length] || codePoint > 0x10FFFF || surrogate ? 0 : length;
}

bool StartsWithSignature(VEKFile& file) {
    char probe[SignatureLength];
    file.Read(probe, SignatureLength, 0);
    return std::memcmp(probe, Signature, SignatureLength) == 0;
}

void WriteSalt(std::uint8_t* salt) {
    const double timeStamp = Platform().Now();
    std::memcpy(salt, &timeStamp, sizeof timeStamp);
    CounterFraction().ToBytes(salt + (CounterOffset - TimeStampOffset));
    std::uint8_t* filler = salt + (FillerOffset - TimeStampOffset);
    if (!Platform().RandomBytes(filler, FillerLength)) {
        std::memset(filler, 0, FillerLength);
    }
}

// A write of the container failed part-way: the block in memory still
// deciphers to the plaintext, so put it back and cut the file to its old
// length before the error goes on.
void RestorePlaintext(VEKFile& file, const VEKCrypt& passwordCrypt, std::uint8_t* block,
                      std::int32_t blockLength) {
    passwordCrypt.Decrypt(block, blockLength, CipherRounds);
    const std::int32_t plaintextLength = blockLength - PlaintextOffset;
    file.Write(block + PlaintextOffset, plaintextLength, 0);
    file.Flush();
    if (!Platform().Truncate(file.Handle, plaintextLength)) {
        RaiseFileError("ftruncate", errno);
    }
    file.Close();
}

struct Deciphered {
    std::unique_ptr<std::uint8_t[]> Block;
    std::int32_t Length = 0;
    std::int32_t PlaintextLength() const { return Length - PlaintextOffset; }
    const std::uint8_t* Plaintext() const { return Block.get() + PlaintextOffset; }
};

// Reads and deciphers a container and checks its digest. Returns the outcome
// when the file is not one that the password opens; nothing when it is.
std::optional<FileOutcome> ReadContainer(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                         VEKCrypt& checkCrypt, Deciphered& result) {
    const FileHandle handle =
        Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    if (file.Size < HeaderLength || !StartsWithSignature(file)) {
        file.Close();
        return FileOutcome::NotEncrypted;
    }
    if (file.Size - BlockPosition > MaxBlockLength) {
        file.Close();
        return FileOutcome::WrongSize;
    }
    result.Length = static_cast<std::int32_t>(file.Size - BlockPosition);
    result.Block.reset(new std::uint8_t[static_cast<std::size_t>(result.Length)]);
    file.Read(result.Block.get(), result.Length, BlockPosition);
    file.Close();

    passwordCrypt.Decrypt(result.Block.get(), result.Length, CipherRounds);
    checkCrypt.DigestBegin(DigestLength, DigestRounds);
    checkCrypt.DigestAdd(result.Plaintext(), result.PlaintextLength());
    const std::unique_ptr<std::uint8_t[]> digest = checkCrypt.DigestEnd();
    if (std::memcmp(result.Block.get() + DigestOffset, digest.get(), DigestLength) != 0) {
        return FileOutcome::WrongPassword;
    }
    return std::nullopt;
}

// Writes the plaintext to the side file and puts it on stable storage, so
// that deleting the container afterwards can never lose both. A side file
// left incomplete by a failed write is removed: it is no copy of anything.
void WriteSideFile(FileHandle handle, const FileInFolder& side, const Deciphered& plain) {
    try {
        VEKFile file;
        file.Open(handle, ClusterShift, ClusterCount);
        file.Write(plain.Plaintext(), plain.PlaintextLength(), 0);
        file.Flush();
        if (!Platform().Sync(file.Handle)) {
            RaiseFileError("fsync", errno);
        }
        file.Close();
    } catch (...) {
        Platform().Delete(side.Folder, side.Name);
        throw;
    }
}

// Creates the side file under the first free name, exclusively: a name
// that something takes meanwhile is passed over, never overwritten.
FileHandle CreateSideFile(const FileInFolder& container, FileInFolder& side) {
    constexpr unsigned long long MaxTries = 100000;
    side.Folder = container.Folder;
    for (unsigned long long k = 0; k < MaxTries; ++k) {
        side.Name = SideFileName(container.Name, k);
        const FileHandle handle = Platform().Create(side.Folder, side.Name);
        if (handle != InvalidHandle || errno != EEXIST) {
            return handle;
        }
    }
    return InvalidHandle; // errno is still EEXIST
}

// Puts the side file in the container's place with the container's
// permissions. Every step runs whatever the earlier ones gave; false when
// any failed. Nothing needs clearing before a delete here, and clearing the
// container's permissions first would leave an unreadable container behind
// if the delete never came.
bool SwapIn(const FileInFolder& side, const FileInFolder& container) {
    FileSystem& fs = Platform();
    bool succeeded = true;
    const std::uint32_t attributes = fs.GetAttributes(container.Folder, container.Name);
    succeeded &= attributes != AttributesFailure;
    succeeded &= fs.Delete(container.Folder, container.Name);
    succeeded &= fs.Rename(container.Folder, side.Name, container.Name);
    succeeded &= fs.SetAttributes(container.Folder, container.Name,
                                  attributes != AttributesFailure ? attributes
                                                                  : FallbackAttributes);
    return succeeded;
}

struct CommandTexts {
    const char* Title;
    const char* Heading;
};

CommandTexts TextsOf(FolderCommand command) {
    switch (command) {
    case FolderCommand::Encrypt:
        return {"Encrypt folder", "Encrypting folder - "};
    case FolderCommand::Decrypt:
        return {"Decrypt folder", "Decrypting folder - "};
    case FolderCommand::Test:
        break;
    }
    return {"Test folder", "Test folder - "};
}

FileOutcome HandleFile(FolderCommand command, const FileInFolder& file,
                       CommandEnvironment& environment, std::string& sideName) {
    switch (command) {
    case FolderCommand::Encrypt:
        return EncryptFile(file, environment.PasswordCrypt, environment.Seed);
    case FolderCommand::Decrypt:
        return DecryptFile(file, environment.PasswordCrypt, environment.CheckCrypt, &sideName);
    case FolderCommand::Test:
        break;
    }
    return TestFile(file, environment.PasswordCrypt, environment.CheckCrypt);
}

void Report(CommandEnvironment& environment, FileOutcome outcome, const std::string& path) {
    environment.Log.AppendLine(LogLine(outcome, path));
    if (environment.Observer != nullptr) {
        environment.Observer->FileDone(outcome, path);
    }
}

// A folder the walk could not read leaves its files as they are: say so,
// or the user would believe them handled.
void ReportFoldersNotListed(VEKFileSearch& search, CommandEnvironment& environment) {
    for (const std::string& folder : search.FoldersNotListed) {
        Report(environment, FileOutcome::OpenError, folder);
    }
    search.FoldersNotListed.clear();
}

} // namespace

const char* OutcomeMessage(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
        return "File open error - ";
    case FileOutcome::AlreadyEncrypted:
        return "File is already encrypted - ";
    case FileOutcome::Encrypted:
        return "File is encrypted - ";
    case FileOutcome::NotEncrypted:
        return "Not encrypted file - ";
    case FileOutcome::WrongSize:
        return "Wrong file size - ";
    case FileOutcome::WrongPassword:
        return "Wrong password for the file - ";
    case FileOutcome::Decrypted:
        return "File is decrypted - ";
    case FileOutcome::DecryptionFailed:
        return "File decryption is failed - ";
    case FileOutcome::TestSuccessful:
        break;
    }
    return "Test successful - ";
}

bool IsFailure(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
    case FileOutcome::WrongSize:
    case FileOutcome::WrongPassword:
    case FileOutcome::DecryptionFailed:
        return true;
    default:
        return false;
    }
}

bool IsSuccess(FileOutcome outcome) {
    return outcome == FileOutcome::Encrypted || outcome == FileOutcome::Decrypted ||
           outcome == FileOutcome::TestSuccessful;
}

FileOutcome EncryptFile(const FileInFolder& where, const VEKCrypt& passwordCrypt, Extended seed) {
    const FileHandle handle =
        Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadWrite);
    if (handle == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    const std::int64_t n = file.Size;
    if (n < 0) {
        RaiseFileError("seek", errno);
    }
    if (n > WriterProbeAbove && StartsWithSignature(file)) {
        file.Close();
        return FileOutcome::AlreadyEncrypted;
    }
    if (n + PlaintextOffset > MaxBlockLength) {
        file.Close();
        return FileOutcome::WrongSize;
    }
    const auto blockLength = static_cast<std::int32_t>(n + PlaintextOffset);
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[blockLength]);
    // One pass over the file both digests the plaintext and copies it into
    // the block: a big file is read from the disk once instead of twice.
    const std::unique_ptr<std::uint8_t[]> digest =
        DigestFile(file, DigestLength, DigestRounds, 0, n, seed, block.get() + PlaintextOffset);
    std::memcpy(block.get() + DigestOffset, digest.get(), DigestLength);
    WriteSalt(block.get() + TimeStampOffset);
    passwordCrypt.Encrypt(block.get(), blockLength, CipherRounds);

    // The file is rewritten in place: make sure the disk has room for the
    // whole container before the first byte is overwritten. Where room can
    // only be made by writing past the end, this is the last moment before
    // the rewrite, so nothing else can fail in between.
    if (!Platform().Reserve(file.Handle, n + HeaderLength)) {
        RaiseFileError("fallocate", errno);
    }
    try {
        file.Write(Signature, SignatureLength, 0);
        file.Write(block.get(), blockLength, BlockPosition);
        file.Close();
    } catch (...) {
        RestorePlaintext(file, passwordCrypt, block.get(), blockLength);
        throw;
    }
    return FileOutcome::Encrypted;
}

FileOutcome DecryptFile(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                        VEKCrypt& checkCrypt, std::string* sideName) {
    Deciphered plain;
    if (const auto refused = ReadContainer(where, passwordCrypt, checkCrypt, plain)) {
        return *refused;
    }
    FileInFolder side;
    const FileHandle handle = CreateSideFile(where, side);
    if (handle == InvalidHandle) {
        // Nothing has changed yet. A plaintext to write makes this a write
        // error; an empty one must not go on to delete the container.
        if (plain.PlaintextLength() > 0) {
            RaiseFileError("create", errno);
        }
        return FileOutcome::DecryptionFailed;
    }
    if (sideName != nullptr) {
        *sideName = side.Name;
    }
    WriteSideFile(handle, side, plain);
    return SwapIn(side, where) ? FileOutcome::Decrypted : FileOutcome::DecryptionFailed;
}

FileOutcome TestFile(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                     VEKCrypt& checkCrypt) {
    Deciphered plain;
    const auto refused = ReadContainer(where, passwordCrypt, checkCrypt, plain);
    return refused ? *refused : FileOutcome::TestSuccessful;
}

std::string SideFileName(const std::string& name, unsigned long long k) {
    const std::string suffix = "." + std::to_string(k);
    std::string stem = ChangeFileExt(name, "");
    // The side file lives only until the swap, so its stem may be cut to
    // keep the whole name within the longest name a folder takes; cut at a
    // character's start so a UTF-8 name stays readable.
    if (stem.size() + suffix.size() > MaxNameLength) {
        std::size_t keep = MaxNameLength - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        stem.resize(keep);
    }
    return stem + suffix;
}

std::string ShownPath(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(path.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += hex[byte >> 4];
        shown += hex[byte & 0xF];
    };
    for (std::size_t i = 0; i < path.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(path, i, codePoint);
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
        if (length == 0) {
            escape(static_cast<unsigned char>(path[i++]));
        } else if (control) {
            for (std::size_t end = i + length; i < end; ++i) {
                escape(static_cast<unsigned char>(path[i]));
            }
        } else if (codePoint == '\\') {
            shown += "\\\\";
            ++i;
        } else {
            shown.append(path, i, length);
            i += length;
        }
    }
    return shown;
}

std::string LogLine(FileOutcome outcome, const std::string& path) {
    return OutcomeMessage(outcome) + ShownPath(path);
}

void RunFolderCommand(FolderCommand command, CommandEnvironment& environment) {
    const CommandTexts texts = TextsOf(command);
    const std::optional<std::string> folder = environment.Chooser.ChooseFolder(texts.Title);
    if (!folder || !Platform().DirectoryExists(*folder)) {
        return;
    }
    environment.Log.AppendLine(texts.Heading + ShownPath(*folder));
    VEKFileSearch search;
    // Names this command made in the folder being listed: a listing may or
    // may not return entries added while it runs, and a restored file must
    // not come round a second time.
    std::set<std::string> madeHere;
    FolderHandle madeIn = 0;
    bool more = search.First(*folder, "*.*", true);
    ReportFoldersNotListed(search, environment);
    for (; more; more = search.Next(), ReportFoldersNotListed(search, environment)) {
        // Between entries no file is open and no digest runs, so a
        // nested command or a password change can safely run here.
        environment.Pump.ProcessMessages();
        const std::string& name = search.SearchRec.Name;
        if (name == "." || name == ".." || (search.SearchRec.Attr & faDirectory) != 0) {
            continue;
        }
        if (madeIn != search.CurrentFolderHandle) {
            madeIn = search.CurrentFolderHandle;
            madeHere.clear();
        }
        if (madeHere.count(name) != 0) {
            continue;
        }
        const FileInFolder file{search.CurrentFolderHandle, name};
        const std::string path = WithBackslash(search.CurrentFolder) + name;
        environment.FileInProgress = path;
        std::string sideName;
        const FileOutcome outcome = HandleFile(command, file, environment, sideName);
        environment.FileInProgress.clear();
        if (!sideName.empty()) {
            madeHere.insert(sideName);
            madeHere.insert(name);
        }
        Report(environment, outcome, path);
    }
    environment.Log.AppendLine("");
    search.Close();
}
