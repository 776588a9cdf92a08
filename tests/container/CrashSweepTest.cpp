// Each command runs once on a small tree under a layer that notes every call
// that changes the disk or what of it is on stable storage. Then, for every
// point between two such calls and after the last, the tree is put in each
// state a crash there can leave: every file's writes since its last flush
// kept, lost or torn, and any combination of the name changes since the
// last flush; the disk comes back as another device, and every other time
// as a copy of the folder, every file a new one. Recovery runs as the next
// command would, and every file must be its plaintext or a complete
// container of it, with no record or anything else left in the folder and
// nothing changed outside it; a Decrypt then gives every plaintext back.

#include "CommandRig.h"
#include "ContainerFormat.h"
#include "CrashFileSystem.h"
#include "FaultyFileSystem.h"
#include "JournalRecord.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct TreeFile {
    std::string Name;
    std::string Bytes;
    fs::perms Mode;
};

// Zero blocks amid data, which Decrypt leaves as holes: a run of three and
// a single one, each after data, and zeros short of a block at the end.
std::string WithZeroBlocks() {
    return PatternBytes(4096, 6) + std::string(3 * 4096, '\0') + PatternBytes(1000, 7) +
           std::string(9000, '\0');
}

// An empty file, one over 3 MiB, whose record payload bypasses the page
// cache, one with zero blocks, and enough besides to end Encrypt's first
// batch at 4 MiB, so a crash can also fall between two batches. On POSIX
// also one its owner may not write, which Decrypt rewrites with write
// permission lent.
const std::vector<TreeFile>& Originals() {
    static const std::vector<TreeFile> files = {
        {"empty", "", static_cast<fs::perms>(0644)},
        {"holes", WithZeroBlocks(), static_cast<fs::perms>(0644)},
        {"notes.txt", PatternBytes(100, 1), static_cast<fs::perms>(0644)},
        {"sub/long", PatternBytes(3250586, 2), static_cast<fs::perms>(0644)},
        {"sub/mid.dat", PatternBytes(960 * 1024, 3), static_cast<fs::perms>(0640)},
        {"sub/deeper/last", PatternBytes(5000, 4), static_cast<fs::perms>(0600)},
#ifndef _WIN32
        {"sub/read-only", PatternBytes(6000, 8), static_cast<fs::perms>(0440)},
#endif
    };
    return files;
}

struct SweepCase {
    FolderCommand Command;
    bool FilePerBatch = false; // each file a batch of its own, settling with the next
};

const char* LossName(CrashLoss loss) {
    switch (loss) {
    case CrashLoss::KeepAll:
        return "every write kept";
    case CrashLoss::AllLost:
        return "unflushed writes lost";
    case CrashLoss::FirstHalf:
        return "first half of the changed pages kept";
    case CrashLoss::RandomPages:
        break;
    }
    return "random changed pages kept";
}

// Every loss of writes a crash of the machine can bring; in a reduced run,
// the plainest: every write since the last flush lost.
const std::vector<CrashLoss>& AllLosses() {
    static const std::vector<CrashLoss> all = {CrashLoss::AllLost, CrashLoss::FirstHalf,
                                               CrashLoss::RandomPages};
    static const std::vector<CrashLoss> reduced = {CrashLoss::AllLost};
    return ReducedTests() ? reduced : all;
}

constexpr std::uint64_t AllNames = ~std::uint64_t{0};

// Which of so many pending name changes survive: every combination of a
// few; of more, every prefix, every one alone, and all but any one.
std::vector<std::uint64_t> NameCombinations(std::size_t pending) {
    std::vector<std::uint64_t> kept;
    if (pending <= 5) {
        for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << pending); ++mask) {
            kept.push_back(mask);
        }
        return kept;
    }
    const std::size_t bits = std::min<std::size_t>(pending, 63);
    const std::uint64_t all = (std::uint64_t{1} << bits) - 1;
    for (std::size_t i = 0; i <= bits; ++i) {
        kept.push_back((std::uint64_t{1} << i) - 1);
    }
    for (std::size_t i = 0; i < bits; ++i) {
        kept.push_back(std::uint64_t{1} << i);
        kept.push_back(all & ~(std::uint64_t{1} << i));
    }
    return kept;
}

// The ways a crash at a point can go: the program alone dies, or the
// machine does, and then for each of losses, the name changes not yet
// flushed that survive.
std::vector<CrashOutcome> OutcomesAt(int point, std::size_t namesPending,
                                     const std::vector<CrashLoss>& losses) {
    std::vector<CrashOutcome> outcomes = {{CrashLoss::KeepAll, AllNames, 0}};
    for (const CrashLoss loss : losses) {
        for (const std::uint64_t kept : NameCombinations(namesPending)) {
            const auto seed = static_cast<std::uint32_t>(point * 1000 + kept);
            outcomes.push_back({loss, kept, seed});
        }
    }
    return outcomes;
}

std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            files[fs::relative(entry.path(), folder).generic_string()] =
                ReadFileBytes(entry.path().string());
        }
    }
    return files;
}

class CrashSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        if (SweepsLeftToNativeRun()) {
            GTEST_SKIP() << "the same on every machine; left to the native run";
        }
        if (ReducedTests() && GetParam().FilePerBatch) {
            GTEST_SKIP() << "a batch of one file makes the same calls as a batch of many, only "
                            "more often; left to the native run";
        }
        fs::create_directories(JoinPath(Tree, "sub/deeper"));
        fs::create_directories(Outside);
        fs::create_directories(Stash);
        WriteFileBytes(JoinPath(Outside, "keep"), PatternBytes(300, 5));
        for (const TreeFile& file : Originals()) {
            WriteFileBytes(JoinPath(Tree, file.Name), file.Bytes);
            fs::permissions(JoinPath(Tree, file.Name), file.Mode);
            // As the system keeps it: Windows keeps only whether the owner
            // may write, as its read-only attribute.
            Modes[file.Name] = fs::status(JoinPath(Tree, file.Name)).permissions();
        }
        if (GetParam().Command == FolderCommand::Decrypt) {
            Rig.Run(FolderCommand::Encrypt, Tree);
        }
        OutsideBefore = FilesBelow(Outside);
    }

    // Runs the command whole under the layer, and notes each file's one container.
    void RunCommand(CrashFileSystem& layer) {
        const FolderCommand command = GetParam().Command;
        if (GetParam().FilePerBatch) {
            layer.LimitHandles(0);
        }
        // As root, which the tests run as, no permission stops a write.
        if (command == FolderCommand::Decrypt) {
            layer.StopWritesAsForTheOwner();
        }
        std::map<std::string, std::string> before = FilesBelow(Tree);
        std::vector<std::string> lines;
        {
            ScopedPlatform scoped(layer);
            lines = Rig.Run(command, Tree);
        }
        const FileOutcome done =
            command == FolderCommand::Encrypt ? FileOutcome::Encrypted : FileOutcome::Decrypted;
        ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.rfind(OutcomeMessage(done), 0) == 0;
                                }),
                  static_cast<std::ptrdiff_t>(Originals().size()))
            << "the command did not go through";
        ASSERT_EQ(layer.ModelDifference(), "");
#ifndef _WIN32
        // (The Win32 layer writes records through the cache: see its WriteDirect.)
        if (command == FolderCommand::Encrypt) {
            bool direct = false;
            for (int point = 1; point <= layer.ChangingCalls(); ++point) {
                direct |= layer.DescribePoint(point).find("WriteDirect") != std::string::npos;
            }
            ASSERT_TRUE(direct) << "no record payload went past the page cache";
        }
#endif
        if (command == FolderCommand::Decrypt) {
            int holes = 0;
            for (int point = 1; point <= layer.ChangingCalls(); ++point) {
                holes += layer.DescribePoint(point).find("PunchHole") != std::string::npos ? 1 : 0;
            }
            ASSERT_EQ(holes, 2) << "the zero blocks did not go in as holes";
        }
        std::map<std::string, std::string> after = FilesBelow(Tree);
        Containers = command == FolderCommand::Encrypt ? after : before;
        for (const TreeFile& file : Originals()) {
            ASSERT_TRUE(IsContainerOf(Containers[file.Name], file.Bytes)) << file.Name;
            ASSERT_EQ(command == FolderCommand::Encrypt ? before[file.Name] : after[file.Name],
                      file.Bytes);
        }
    }

    // Calls check(context) with the tree in every state a crash during what
    // the layer noted can leave with those losses, each state once, until a
    // check fails.
    template <typename Check>
    void ForEachCrashState(CrashFileSystem& layer, const std::vector<CrashLoss>& losses,
                           Check check) {
        std::set<std::size_t> seen;
        for (int point = 1; point <= layer.ChangingCalls() + 1; ++point) {
            const std::size_t pending = layer.NamesPendingAt(point);
            for (const CrashOutcome& outcome : OutcomesAt(point, pending, losses)) {
                const CrashImage image = layer.ImageAt(point, outcome);
                if (!seen.insert(image.Digest()).second) {
                    continue;
                }
                const bool copied = StatesChecked % 2 == 1;
                layer.Lay(image, copied ? CrashFileSystem::Identities::New
                                        : CrashFileSystem::Identities::Kept);
                ++StatesChecked;
                std::ostringstream context;
                context << "a crash " << layer.DescribePoint(point) << ", "
                        << LossName(outcome.Loss) << ", name changes kept 0x" << std::hex
                        << (outcome.NamesKept & ((std::uint64_t{1} << std::min<std::size_t>(pending, 63)) - 1))
                        << std::dec << " of " << pending << (copied ? ", folder copied" : "");
                check(context.str());
                if (HasFailure()) {
                    return;
                }
            }
        }
    }

    // Recovery as the next Encrypt or Decrypt runs it first, on the disk
    // that came back (under the layer, as another device), and what it must
    // leave.
    void RecoverAndCheck(CrashFileSystem& layer, const std::string& context) {
        try {
            const std::size_t descriptors = OpenDescriptors();
            std::vector<std::string> lines;
            {
                ScopedPlatform scoped(layer);
                lines = Rig.Recover(Tree);
            }
            for (const std::string& line : lines) {
                EXPECT_EQ(line.rfind("File is recovered - ", 0), 0u) << line << " after " << context;
            }
            StatesRepaired += lines.empty() ? 0 : 1;
            EXPECT_EQ(OpenDescriptors(), descriptors)
                << "recovery left a file open after " << context;
            const std::set<std::string> containers =
                ExpectWhole("once recovered after " + context, true);
            // Which files are containers is all a Decrypt can tell of the
            // states that recovery leaves: one Decrypt for each.
            if (!HasFailure() && DecryptedFrom.insert(containers).second) {
                // Under the layer, which keeps its own links to the files
                // out of sight: otherwise every file has a name outside.
                ScopedPlatform scoped(layer);
                Rig.Run(FolderCommand::Decrypt, Tree);
                ExpectWhole("once decrypted after " + context, false);
            }
        } catch (const FileError& error) {
            ADD_FAILURE() << "file error in " << error.Operation << " recovering after " << context;
        }
    }

    // Every original file is its plaintext, or its container where allowed,
    // with its own permissions; nothing else is in the folder, and nothing
    // changed outside it. Returns the files that are containers.
    std::set<std::string> ExpectWhole(const std::string& context, bool allowContainers) {
        std::set<std::string> containers;
        std::map<std::string, std::string> left = FilesBelow(Tree);
        for (const TreeFile& file : Originals()) {
            const auto found = left.find(file.Name);
            if (found == left.end()) {
                ADD_FAILURE() << file.Name << " is gone " << context;
                continue;
            }
            const bool container = allowContainers && found->second == Containers[file.Name];
            const auto edit = Edited.find(file.Name);
            if (edit != Edited.end()) {
                EXPECT_EQ(found->second, edit->second) << file.Name << "'s edit is lost " << context;
            } else {
                EXPECT_TRUE(container || found->second == file.Bytes)
                    << file.Name << " is neither its plaintext nor its container " << context;
            }
            if (container) {
                containers.insert(file.Name);
            }
            EXPECT_EQ(fs::status(JoinPath(Tree, file.Name)).permissions(), Modes[file.Name])
                << file.Name << " " << context;
            left.erase(found);
        }
        for (const auto& [name, bytes] : left) {
            if (Kept.count(name) == 0) {
                ADD_FAILURE() << "stray file " << name << " (" << bytes.size() << " bytes) "
                              << context;
            }
        }
        EXPECT_EQ(FilesBelow(Outside), OutsideBefore) << "outside the folder " << context;
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(Base.Path())) {
            beside.insert(entry.path().filename().string());
        }
        EXPECT_EQ(beside, Beside) << "beside the folder " << context;
        return containers;
    }

    // Whether bytes are a container whose block deciphers to plain.
    bool IsContainerOf(std::string bytes, const std::string& plain) {
        if (bytes.size() != plain.size() + Container::HeaderLength ||
            bytes.compare(0, Container::SignatureLength, SignatureBytes) != 0) {
            return false;
        }
        auto* block = reinterpret_cast<std::uint8_t*>(bytes.data() + Container::BlockPosition);
        Rig.PasswordCrypt.Decrypt(
            block, static_cast<std::int32_t>(bytes.size() - Container::BlockPosition),
            Container::CipherRounds);
        return bytes.compare(Container::HeaderLength, std::string::npos, plain) == 0;
    }

    bool HasRecord() const {
        for (const auto& entry : fs::recursive_directory_iterator(Tree)) {
            if (Journal::IsRecordName(entry.path().filename().string())) {
                return true;
            }
        }
        return false;
    }

    CommandRig Rig;
    TempDir Base;
    const std::string Tree = Base.Join("tree");
    const std::string Outside = Base.Join("outside");
    const std::string Stash = Base.Join("stash");
    std::set<std::string> Beside = {"outside", "stash", "tree"};
    std::map<std::string, std::string> OutsideBefore;
    std::map<std::string, fs::perms> Modes;
    std::map<std::string, std::string> Containers;
    std::set<std::set<std::string>> DecryptedFrom;
    // Files edited after the crash, with their bytes, and what may be left
    // beside the originals: records that must stay.
    std::map<std::string, std::string> Edited;
    std::set<std::string> Kept;
    int StatesChecked = 0;
    int StatesRepaired = 0;
};

TEST_P(CrashSweep, EveryFileIsItsPlaintextOrItsContainer) {
    CrashFileSystem layer(Tree, Stash);
    RunCommand(layer);
    if (HasFatalFailure()) {
        return;
    }
    ForEachCrashState(layer, AllLosses(),
                      [&](const std::string& context) { RecoverAndCheck(layer, context); });
    RecordProperty("CrashStates", StatesChecked);
    EXPECT_GT(StatesRepaired, 0) << "no crash state needed recovery: the sweep proves nothing";
}

// Recovery is cut short in turn, at every point of its own, in the states
// that a crash of the command leaves with a record: the next run finishes it.
// Recovery puts every byte of a half-rewritten file back, so the command's
// crash is taken with its writes kept or lost, not torn, to keep the run short.
TEST_P(CrashSweep, ACrashDuringRecoveryIsFinishedByTheNext) {
    CrashFileSystem layer(Tree, Stash);
    RunCommand(layer);
    if (HasFatalFailure()) {
        return;
    }
    const std::string recoveryStash = Base.Join("recovery-stash");
    Beside.insert("recovery-stash");
    ForEachCrashState(layer, {CrashLoss::AllLost}, [&](const std::string& context) {
        if (!HasRecord()) {
            return;
        }
        fs::remove_all(recoveryStash);
        fs::create_directories(recoveryStash);
        CrashFileSystem recoveryLayer(Tree, recoveryStash);
        if (GetParam().Command == FolderCommand::Decrypt) {
            recoveryLayer.StopWritesAsForTheOwner();
        }
        {
            ScopedPlatform scoped(recoveryLayer);
            Rig.Recover(Tree);
        }
        ASSERT_EQ(recoveryLayer.ModelDifference(), "");
        ForEachCrashState(recoveryLayer, AllLosses(), [&](const std::string& recoveryContext) {
            RecoverAndCheck(recoveryLayer, context + ", then in its recovery " + recoveryContext);
        });
    });
    RecordProperty("CrashStates", StatesChecked);
    EXPECT_GT(StatesRepaired, 0) << "no crash state needed recovery: the sweep proves nothing";
}

// After the crash, and before the next command: the user edits a file, and
// (where the tests may act as another user) someone plants a record of the
// documented layout. Recovery keeps the edit and its record, reports both,
// and never touches the planted record; every other file is whole. Taken
// with the writes since the last flush lost, to keep the run short.
TEST_P(CrashSweep, AnEditAndAPlantedRecordAreKeptAndReported) {
    CrashFileSystem layer(Tree, Stash);
    RunCommand(layer);
    if (HasFatalFailure()) {
        return;
    }
    const std::string planted = Journal::RecordName(0x5eed);
    const std::string edited = "notes.txt";
    ForEachCrashState(layer, {CrashLoss::AllLost}, [&](const std::string& context) {
        if (!HasRecord()) {
            return;
        }
        const std::string edit = "the user's text after the crash";
        WriteFileBytes(JoinPath(Tree, edited), edit);
#ifdef _WIN32
        const bool another = false; // no other user to give a file to
#else
        const bool another = geteuid() == 0;
#endif
        if (another) {
            // A genuine record's bytes, as another user could copy them.
            std::string genuine;
            for (const auto& entry : fs::recursive_directory_iterator(Tree)) {
                if (genuine.empty() && Journal::IsRecordName(entry.path().filename().string())) {
                    genuine = ReadFileBytes(entry.path().string());
                }
            }
            WriteFileBytes(JoinPath(Tree, planted), genuine);
#ifndef _WIN32
            ASSERT_EQ(chown(JoinPath(Tree, planted).c_str(), 65534, 65534), 0);
#endif
        }
        std::vector<std::string> lines;
        {
            ScopedPlatform scoped(layer);
            lines = Rig.Recover(Tree);
        }
        Edited = {{edited, edit}};
        Kept.clear();
        bool editOnRecord = false;
        for (const std::string& line : lines) {
            if (line == LogLine(FileOutcome::NeedsRecoveryChangedSince, JoinPath(Tree, edited))) {
                editOnRecord = true;
            } else if (line != LogLine(FileOutcome::RecordNotTrusted, JoinPath(Tree, planted))) {
                EXPECT_EQ(line.rfind("File is recovered - ", 0), 0u) << line << " after " << context;
            }
        }
        for (const auto& entry : fs::recursive_directory_iterator(Tree)) {
            const std::string name = fs::relative(entry.path(), Tree).generic_string();
            if (Journal::IsRecordName(entry.path().filename().string())) {
                Kept.insert(name);
                EXPECT_TRUE(editOnRecord || name == planted)
                    << "a record left unreported: " << name << " after " << context;
            }
        }
        if (another) {
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                LogLine(FileOutcome::RecordNotTrusted, JoinPath(Tree, planted))),
                      lines.end())
                << context;
            EXPECT_EQ(Kept.count(planted), 1u) << "the planted record is gone after " << context;
        }
        ExpectWhole("once recovered after an edit and " + context, true);
        ++StatesRepaired;
        Edited.clear();
        Kept.clear();
    });
    RecordProperty("CrashStates", StatesChecked);
    EXPECT_GT(StatesRepaired, 0) << "no crash state left a record: the sweep proves nothing";
}

#ifndef _WIN32
// After the crash, and before the next command: another user, who may
// write in the folder, puts a file of their own under a name on record.
// Recovery never writes into it, however the crash went: the file stays
// theirs, byte for byte, and its record stays, reported. Every other file
// is whole. Taken with the writes since the last flush lost.
TEST_P(CrashSweep, AFileSwappedInByAnotherOwnerIsNeverWritten) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    CrashFileSystem layer(Tree, Stash);
    RunCommand(layer);
    if (HasFatalFailure()) {
        return;
    }
    const std::string swapped = "notes.txt";
    const std::string theirs = "another owner's file, mode as the original's";
    int refusals = 0;
    ForEachCrashState(layer, {CrashLoss::AllLost}, [&](const std::string& context) {
        if (!HasRecord()) {
            return;
        }
        const std::string path = JoinPath(Tree, swapped);
        fs::remove(path);
        WriteFileBytes(path, theirs);
        fs::permissions(path, Modes[swapped]);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        std::vector<std::string> lines;
        {
            ScopedPlatform scoped(layer);
            lines = Rig.Recover(Tree);
        }
        Edited = {{swapped, theirs}};
        Kept.clear();
        bool refused = false;
        for (const std::string& line : lines) {
            if (line == LogLine(FileOutcome::NeedsRecoveryNotYours, path)) {
                refused = true;
            } else {
                EXPECT_EQ(line.rfind("File is recovered - ", 0), 0u)
                    << line << " after " << context;
            }
        }
        for (const auto& entry : fs::recursive_directory_iterator(Tree)) {
            if (Journal::IsRecordName(entry.path().filename().string())) {
                Kept.insert(fs::relative(entry.path(), Tree).generic_string());
                EXPECT_TRUE(refused) << "a record left unreported after " << context;
            }
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u) << "the swapped-in file changed hands after " << context;
        ExpectWhole("once recovered after a swap and " + context, true);
        ++StatesRepaired;
        refusals += refused ? 1 : 0;
        Edited.clear();
        Kept.clear();
    });
    RecordProperty("CrashStates", StatesChecked);
    EXPECT_GT(refusals, 0) << "no crash state left the swapped name on record";
}
#endif

INSTANTIATE_TEST_SUITE_P(Commands, CrashSweep,
                         ::testing::Values(SweepCase{FolderCommand::Encrypt},
                                           SweepCase{FolderCommand::Decrypt},
                                           SweepCase{FolderCommand::Encrypt, true},
                                           SweepCase{FolderCommand::Decrypt, true}),
                         [](const auto& info) {
                             return std::string(info.param.Command == FolderCommand::Encrypt
                                                    ? "Encrypt"
                                                    : "Decrypt") +
                                    (info.param.FilePerBatch ? "FilePerBatch" : "");
                         });

} // namespace
