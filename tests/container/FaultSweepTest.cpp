// Each command runs on a small tree with a fault injected at call 1, 2, 3, ...
// of one kind of platform call, once or from then on, until the command gets
// through without reaching the fault. After every run no file may be lost:
// each is its original plaintext, or a complete container that decrypts to
// it, once the next command's recovery has run.

#include "CommandRig.h"
#include "ContainerFormat.h"
#include "FaultyFileSystem.h"
#include "VEKFile.h"
#include "FileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string>& Originals() {
    // An empty file, one short one, one that spans two clusters, whose
    // container is big enough for its record to bypass the page cache, and
    // one with zero blocks, which Decrypt leaves as holes.
    static const std::map<std::string, std::string> files = {
        {"empty", ""},
        {"short", PatternBytes(100, 1)},
        {"sub/long", PatternBytes((1 << 20) + 100, 2)},
        {"sub/holes", PatternBytes(5000, 3) + std::string(3 * 4096, '\0') + PatternBytes(10, 4)},
    };
    return files;
}

struct SweepCase {
    FolderCommand Command;
    FsOp Op;
    FaultMode Mode;
    bool Short; // a short transfer instead of a failure
};


std::string Describe(const SweepCase& c) {
    std::ostringstream text;
    text << (c.Command == FolderCommand::Encrypt   ? "Encrypt"
             : c.Command == FolderCommand::Decrypt ? "Decrypt"
                                                   : "Test")
         << ", " << c.Op << (c.Short ? " short" : "")
         << (c.Mode == FaultMode::Once ? " once" : " from then on");
    return text.str();
}

class FaultSweep : public ::testing::TestWithParam<FolderCommand> {
protected:
    // Whether bytes are a container whose block deciphers to plain.
    bool IsContainerOf(std::string bytes, const std::string& plain) {
        if (bytes.size() != plain.size() + 72 || bytes.compare(0, 16, SignatureBytes) != 0) {
            return false;
        }
        auto* block = reinterpret_cast<std::uint8_t*>(bytes.data() + 16);
        Rig.PasswordCrypt.Decrypt(block, static_cast<std::int32_t>(bytes.size() - 16), 1);
        return bytes.compare(72, std::string::npos, plain) == 0;
    }

    void MakeTree(const TempDir& dir) {
        fs::create_directories(dir.Join("sub"));
        for (const auto& [name, bytes] : Originals()) {
            WriteFileBytes(dir.Join(name), bytes);
        }
        if (GetParam() != FolderCommand::Encrypt) {
            Rig.Run(FolderCommand::Encrypt, dir.Path());
        }
    }

    void ExpectNothingLost(const TempDir& dir, const std::string& context) {
        std::set<std::string> accounted;
        for (const auto& [name, plain] : Originals()) {
            const std::string path = dir.Join(name);
            bool kept = false;
            if (fs::exists(path)) {
                const std::string bytes = ReadFileBytes(path);
                kept = bytes == plain || IsContainerOf(bytes, plain);
                accounted.insert(path);
            }
            EXPECT_TRUE(kept) << name << " lost after " << context;
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
            if (!entry.is_directory()) {
                EXPECT_EQ(accounted.count(entry.path().string()), 1u)
                    << "stray file " << entry.path() << " after " << context;
            }
        }
    }

    void Sweep(const SweepCase& sweepCase) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 500) << "the sweep does not end: " << Describe(sweepCase);
            TempDir dir;
            MakeTree(dir);
            const std::map<std::string, std::string> before = SnapshotOf(dir);
            const std::string context = Describe(sweepCase) + " at call " + std::to_string(nth);

            FaultyFileSystem faulty;
            bool fileError = false;
            {
                ScopedPlatform scoped(faulty);
                if (sweepCase.Short) {
                    faulty.ShortAt(sweepCase.Op, nth, 7, sweepCase.Mode);
                } else {
                    faulty.FailAt(sweepCase.Op, nth, EIO, sweepCase.Mode);
                }
                Rig.Environment.FileInProgress.clear();
                try {
                    Rig.Run(sweepCase.Command, dir.Path());
                } catch (const FileError&) {
                    fileError = true;
                } catch (...) {
                    ADD_FAILURE() << "an exception other than the file error after " << context;
                }
            }
            if (fileError) {
                EXPECT_FALSE(Rig.Environment.FileInProgress.empty()) << context;
            }
            if (sweepCase.Command == FolderCommand::Test) {
                EXPECT_EQ(SnapshotOf(dir), before) << "Test changed a file after " << context;
            } else {
                // Once the disk works again, the next command's recovery
                // finishes whatever the failure left half-done: even a file
                // whose rewrite and repair both failed is whole again.
                const std::vector<std::string> lines = Rig.Recover(dir.Path());
                for (const std::string& line : lines) {
                    EXPECT_EQ(line.rfind("File is recovered - ", 0), 0u) << line << " after " << context;
                }
                ExpectNothingLost(dir, context);
            }
            if (!faulty.FaultReached()) {
                break;
            }
        }
    }

    static std::map<std::string, std::string> SnapshotOf(const TempDir& dir) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
            if (!entry.is_directory()) {
                files[entry.path().string()] = ReadFileBytes(entry.path().string());
            }
        }
        return files;
    }

    CommandRig Rig;
};

TEST_P(FaultSweep, NoFileIsLost) {
    if (SweepsLeftToNativeRun()) {
        GTEST_SKIP() << "the same on every machine; left to the native run";
    }

    const FsOp ops[] = {FsOp::OpenFolder,    FsOp::OpenSubfolder, FsOp::OpenExisting,
                        FsOp::Create,        FsOp::Seek,          FsOp::Read,
                        FsOp::Write,         FsOp::WriteDirect,   FsOp::Sync,
                        FsOp::SyncAll,       FsOp::Reserve,       FsOp::Truncate,
                        FsOp::Identify,      FsOp::GetAttributes, FsOp::SetAttributes,
                        FsOp::Delete,        FsOp::DirectoryExists, FsOp::FindFirst,
                        FsOp::FindNext,      FsOp::RandomBytes,     FsOp::PunchHole};
    // A reduced run fails each call once only.
    std::vector<FaultMode> modes = {FaultMode::Once};
    if (!ReducedTests()) {
        modes.push_back(FaultMode::FromThenOn);
    }
    for (FsOp op : ops) {
        for (FaultMode mode : modes) {
            Sweep({GetParam(), op, mode, false});
        }
    }
    for (FsOp op : {FsOp::Read, FsOp::Write}) {
        for (FaultMode mode : modes) {
            Sweep({GetParam(), op, mode, true});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweep,
                         ::testing::Values(FolderCommand::Encrypt, FolderCommand::Decrypt,
                                           FolderCommand::Test),
                         [](const auto& info) {
                             const FolderCommand command = info.param;
                             return std::string(command == FolderCommand::Encrypt   ? "Encrypt"
                                                : command == FolderCommand::Decrypt ? "Decrypt"
                                                                                    : "Test");
                         });

} // namespace
