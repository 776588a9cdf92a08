#include "FolderCommands.h"

#include "ContainerFormat.h"
#include "DigestFile.h"
#include "FileSystem.h"
#include "VEKFile.h"
#include "VEKFileSearch.h"

#include <cstring>
#include <memory>

namespace {

using namespace Container;

// Owner read and write: what a restored file gets when the container's own
// permissions could not be read.
constexpr std::uint32_t FallbackAttributes = 0600;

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
        RaiseFileError();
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
std::optional<FileOutcome> ReadContainer(const std::string& path, const VEKCrypt& passwordCrypt,
                                         VEKCrypt& checkCrypt, Deciphered& result) {
    const FileHandle handle = Platform().OpenExisting(path, OpenAccess::ReadOnly);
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
void WriteSideFile(FileHandle handle, const std::string& sidePath, const Deciphered& plain) {
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    try {
        file.Write(plain.Plaintext(), plain.PlaintextLength(), 0);
        file.Flush();
        if (!Platform().Sync(file.Handle)) {
            RaiseFileError();
        }
        file.Close();
    } catch (...) {
        Platform().Delete(sidePath);
        throw;
    }
}

// Puts the side file in the container's place with the container's
// permissions. Every step runs whatever the earlier ones gave; false when any failed.
bool SwapIn(const std::string& sidePath, const std::string& path) {
    FileSystem& fs = Platform();
    bool succeeded = true;
    const std::uint32_t attributes = fs.GetAttributes(path);
    succeeded &= attributes != AttributesFailure;
    succeeded &= fs.SetAttributes(path, 0);
    succeeded &= fs.Delete(path);
    succeeded &= fs.Rename(sidePath, path);
    succeeded &=
        fs.SetAttributes(path, attributes != AttributesFailure ? attributes : FallbackAttributes);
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

FileOutcome HandleFile(FolderCommand command, const std::string& path,
                       CommandEnvironment& environment) {
    switch (command) {
    case FolderCommand::Encrypt:
        return EncryptFile(path, environment.PasswordCrypt, environment.Seed);
    case FolderCommand::Decrypt:
        return DecryptFile(path, environment.PasswordCrypt, environment.CheckCrypt);
    case FolderCommand::Test:
        break;
    }
    return TestFile(path, environment.PasswordCrypt, environment.CheckCrypt);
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

FileOutcome EncryptFile(const std::string& path, const VEKCrypt& passwordCrypt, Extended seed) {
    const FileHandle handle = Platform().OpenExisting(path, OpenAccess::ReadWrite);
    if (handle == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    const std::int64_t n = file.Size;
    if (n < 0) {
        RaiseFileError();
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
        RaiseFileError();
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

FileOutcome DecryptFile(const std::string& path, const VEKCrypt& passwordCrypt,
                        VEKCrypt& checkCrypt) {
    Deciphered plain;
    if (const auto refused = ReadContainer(path, passwordCrypt, checkCrypt, plain)) {
        return *refused;
    }
    const std::string sidePath = SideFilePath(path);
    const FileHandle handle = Platform().Create(sidePath);
    if (handle == InvalidHandle) {
        // Nothing has changed yet. A plaintext to write makes this a write
        // error; an empty one must not go on to delete the container.
        if (plain.PlaintextLength() > 0) {
            RaiseFileError();
        }
        return FileOutcome::DecryptionFailed;
    }
    WriteSideFile(handle, sidePath, plain);
    return SwapIn(sidePath, path) ? FileOutcome::Decrypted : FileOutcome::DecryptionFailed;
}

FileOutcome TestFile(const std::string& path, const VEKCrypt& passwordCrypt, VEKCrypt& checkCrypt) {
    Deciphered plain;
    const auto refused = ReadContainer(path, passwordCrypt, checkCrypt, plain);
    return refused ? *refused : FileOutcome::TestSuccessful;
}

std::string SideFilePath(const std::string& containerPath) {
    for (unsigned long long k = 0;; ++k) {
        const std::string candidate = ChangeFileExt(containerPath, "." + std::to_string(k));
        if (!Platform().FileExists(candidate)) {
            return candidate;
        }
    }
}

void RunFolderCommand(FolderCommand command, CommandEnvironment& environment) {
    const CommandTexts texts = TextsOf(command);
    const std::optional<std::string> folder = environment.Chooser.ChooseFolder(texts.Title);
    if (!folder || !Platform().DirectoryExists(*folder)) {
        return;
    }
    environment.Log.AppendLine(texts.Heading + *folder);
    VEKFileSearch search;
    if (search.First(*folder, "*.*", true)) {
        do {
            // Between entries no file is open and no digest runs, so a
            // nested command or a password change can safely run here.
            environment.Pump.ProcessMessages();
            const std::string& name = search.SearchRec.Name;
            if (name == "." || name == ".." || (search.SearchRec.Attr & faDirectory) != 0) {
                continue;
            }
            const std::string path = WithBackslash(search.CurrentFolder) + name;
            environment.FileInProgress = path;
            const FileOutcome outcome = HandleFile(command, path, environment);
            environment.FileInProgress.clear();
            environment.Log.AppendLine(OutcomeMessage(outcome) + path);
            if (environment.Observer != nullptr) {
                environment.Observer->FileDone(outcome, path);
            }
        } while (search.Next());
    }
    environment.Log.AppendLine("");
    search.Close();
}
