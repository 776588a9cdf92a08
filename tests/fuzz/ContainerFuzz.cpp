// The container reader as Decrypt and Test use it: any bytes as a file in a
// folder of its own, run through the folder command, now and then with one
// call of the file layer failing.
//
// The expected outcome comes from a plain reader written here from the
// format: the reference loop deciphers, and the digest is summed block by
// block. Test must never change the file; Decrypt must leave it as it was,
// or (only when the digest matched) put exactly the plaintext in its place.
// A failure may end the command, but Test still changes nothing, and a
// file that was not to change has not; once the next command's recovery
// has run, the folder holds the one file, the container or its plaintext,
// and no record.
//
// Allocation failures are left to the GoogleTest sweeps: libFuzzer is built
// without exceptions, and the linker may take its copies of the standard
// containers' code, which let an exception pass without cleaning up.
//
// Input: the file's bytes, then (from the end) the control values read in
// LLVMFuzzerTestOneInput. With "build" set the bytes are a plaintext, which
// becomes a container of the fuzz password first, so that the fuzzer meets
// containers that open under any plaintext, and can then cut or flip them.

#include "ContainerFormat.h"
#include "FaultyFileSystem.h"
#include "FolderCommands.h"
#include "Journal.h"
#include "TestFiles.h"
#include "Transform.h"
#include "VEKCrypt.h"
#include "VEKFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using namespace Container;

// The seed corpus holds containers made with this password.
const char* const FuzzPassword = "fuzz";

struct Ciphers {
    Ciphers() {
        Fixed.Generate(SeedValueA());
        Password.SetPassword(FuzzPassword, PasswordRounds, SeedValueA());
        // The commands get tables of their own, frozen as vekcrypt and the
        // window freeze theirs; the oracle uses the plain ones above.
        PasswordCrypt.SetPassword(FuzzPassword, PasswordRounds, SeedValueA());
        PasswordCrypt.FreezeTable();
        CheckCrypt.Generate(SeedValueA());
        CheckCrypt.FreezeTable();
    }
    VEKCrypt Fixed;
    VEKCrypt Password;
    VEKCrypt PasswordCrypt;
    VEKCrypt CheckCrypt;
};

Ciphers& TheCiphers() {
    static Ciphers ciphers;
    return ciphers;
}

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void Require(bool holds, const std::string& what) {
    if (!holds) {
        Broken(what);
    }
}

// The check digest as defined: zero-padded 32-byte blocks, each enciphered
// on its own with the plain loop, added up byte by byte.
Bytes Digest(const std::uint8_t* data, std::size_t length) {
    Bytes sum(DigestLength, '\0');
    for (std::size_t start = 0; start < length; start += DigestLength) {
        std::uint8_t block[DigestLength] = {};
        std::memcpy(block, data + start, std::min<std::size_t>(DigestLength, length - start));
        ReferenceEncrypt(TheCiphers().Fixed.Table, block, DigestLength, DigestRounds);
        for (int i = 0; i < DigestLength; ++i) {
            sum[i] = static_cast<char>(sum[i] + block[i]);
        }
    }
    return sum;
}

Bytes MakeContainer(const Bytes& plaintext, const Bytes& salt) {
    Bytes block(static_cast<std::size_t>(PlaintextOffset), '\0');
    const Bytes digest =
        Digest(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    block.replace(DigestOffset, DigestLength, digest);
    block.replace(TimeStampOffset, std::min<std::size_t>(salt.size(), SaltLength),
                  salt.substr(0, SaltLength));
    block += plaintext;
    ReferenceEncrypt(TheCiphers().Password.Table, reinterpret_cast<std::uint8_t*>(block.data()),
                     static_cast<std::int32_t>(block.size()), CipherRounds);
    return Bytes(Signature, SignatureLength) + block;
}

// What the readers must make of the bytes; the plaintext when the password opens them.
struct Expected {
    FileOutcome Outcome;
    std::optional<Bytes> Plaintext;
};

Expected Read(const Bytes& file) {
    if (file.size() < static_cast<std::size_t>(HeaderLength) ||
        file.compare(0, SignatureLength, Signature, SignatureLength) != 0) {
        return {FileOutcome::NotEncrypted, std::nullopt};
    }
    Bytes block = file.substr(BlockPosition);
    ReferenceDecrypt(TheCiphers().Password.Table, reinterpret_cast<std::uint8_t*>(block.data()),
                     static_cast<std::int32_t>(block.size()), CipherRounds);
    const Bytes digest =
        Digest(reinterpret_cast<const std::uint8_t*>(block.data()) + PlaintextOffset,
               block.size() - PlaintextOffset);
    if (block.compare(DigestOffset, DigestLength, digest) != 0) {
        return {FileOutcome::WrongPassword, std::nullopt};
    }
    return {FileOutcome::TestSuccessful, block.substr(PlaintextOffset)};
}

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat StatOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        Broken("cannot look at " + path);
    }
    return status;
}

struct Folder {
    TempDir Dir;
    const std::string Root = Dir.Join("folder");
    const std::string File = Root + "/data.txt";
};

struct OneFile : FolderChooser, LogSink, MessagePump, FileObserver {
    std::string Folder;
    std::vector<std::string> Lines;
    std::vector<FileOutcome> Outcomes;
    std::optional<std::string> ChooseFolder(const std::string&) override { return Folder; }
    void AppendLine(const std::string& line) override { Lines.push_back(line); }
    void ProcessMessages() override {}
    void FileDone(FileOutcome outcome, const std::string&) override { Outcomes.push_back(outcome); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    Ciphers& ciphers = TheCiphers();
    FuzzedDataProvider input(data, size);

    const bool decrypt = input.ConsumeBool();
    const bool build = input.ConsumeBool();
    const bool readOnly = input.ConsumeBool();
    // 0: no fault; else the call of that kind (1 + its FsOp) that fails.
    const int faultOp = input.ConsumeIntegralInRange<int>(0, static_cast<int>(FsOpCount));
    const int faultNth = input.ConsumeIntegralInRange(1, 8);
    const bool faultForGood = input.ConsumeBool();
    Bytes file;
    if (build) {
        const Bytes salt = input.ConsumeBytesAsString(SaltLength);
        const auto cut = input.ConsumeIntegralInRange<std::size_t>(0, 3);
        const auto flip = input.ConsumeIntegral<std::uint16_t>();
        file = MakeContainer(input.ConsumeRemainingBytesAsString(), salt);
        // Now and then a container cut short or with one byte changed.
        if (cut > 0 && cut <= file.size()) {
            file.resize(file.size() - cut);
        }
        if (flip != 0 && flip % file.size() != 0) {
            file[flip % file.size()] ^= static_cast<char>(flip >> 8 | 1);
        }
    } else {
        file = input.ConsumeRemainingBytesAsString();
    }

    fs::remove_all(folder.Root);
    fs::create_directory(folder.Root);
    WriteFileBytes(folder.File, file);
    chmod(folder.File.c_str(), readOnly ? 0444 : 0640);
    const struct stat before = StatOf(folder.File);
    const Expected expected = Read(file);

    OneFile rig;
    rig.Folder = folder.Root;
    CommandEnvironment environment{
        rig, rig, rig, ciphers.PasswordCrypt, ciphers.CheckCrypt, SeedValueA(), &rig, {}};
    FaultyFileSystem faulty;
    if (faultOp > 0) {
        faulty.FailAt(static_cast<FsOp>(faultOp - 1), faultNth, EIO,
                      faultForGood ? FaultMode::FromThenOn : FaultMode::Once);
    }
    bool stopped = false;
    {
        const ScopedPlatform scope(faulty);
        try {
            RunFolderCommand(decrypt ? FolderCommand::Decrypt : FolderCommand::Test, environment);
        } catch (const FileError&) {
            stopped = true; // a failed call on a file ends the command
        }
    }
    const bool faulted = faulty.FaultReached();
    Require(!stopped || faulted, "the command stopped without a failure");

    auto namesInFolder = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.Root)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    std::vector<std::string> names = namesInFolder();
    const bool opened = decrypt && expected.Plaintext.has_value();
    if (!faulted) {
        FileOutcome outcome = expected.Outcome;
        if (outcome == FileOutcome::TestSuccessful && decrypt) {
            outcome = FileOutcome::Decrypted;
        }
        const std::string heading = decrypt ? "Decrypting folder - " : "Test folder - ";
        Require(rig.Lines.size() == 3 && rig.Lines[0] == heading + folder.Root &&
                    rig.Lines[1] == LogLine(outcome, folder.File) && rig.Lines[2].empty(),
                "the log is not the heading, the file's line and an empty line; expected " +
                    std::string(OutcomeMessage(outcome)));
        Require(rig.Outcomes.size() == 1 && rig.Outcomes[0] == outcome, "wrong outcome");
        Require(names.size() == 1 && names[0] == "data.txt", "files other than the one were left");
        const struct stat after = StatOf(folder.File);
        Require((after.st_mode & 07777) == (before.st_mode & 07777), "the permissions changed");
        if (opened) {
            Require(FileBytes(folder.File) == *expected.Plaintext, "the file is not the plaintext");
        } else {
            Require(FileBytes(folder.File) == file, "the file changed");
            Require(after.st_ino == before.st_ino &&
                        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
                    "the file was replaced or written");
        }
        return 0;
    }

    // A failure: nothing may be lost or made up.
    if (!opened) {
        const struct stat after = StatOf(folder.File);
        Require(FileBytes(folder.File) == file && after.st_ino == before.st_ino &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
                "after a failure, a file that was not to change has changed");
    }
    Journal::Recovery recovery(ciphers.PasswordCrypt, ciphers.CheckCrypt,
                               Journal::RecoveryMode::Repair, [](FileOutcome, const std::string&) {});
    recovery.Run(folder.Root);
    names = namesInFolder();
    Require(names.size() == 1 && names[0] == "data.txt",
            "after a failure and recovery, files other than the one are left");
    const Bytes bytes = FileBytes(folder.File);
    Require(bytes == file || (opened && bytes == *expected.Plaintext),
            "after a failure and recovery, the file is neither the container nor its plaintext");
    return 0;
}
