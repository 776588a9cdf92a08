// The hooks a window uses: its confirmation before a change, a step runner
// that carries the long steps out on another thread, and the progress it
// shows.

#include "CommandRig.h"
#include "FaultyFileSystem.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

namespace fs = std::filesystem;

// Every step on a thread of its own, the way a window runs them.
struct ThreadSteps : StepRunner {
    int Steps = 0;
    void Run(const std::function<void()>& step, std::int64_t) override {
        ++Steps;
        std::exception_ptr error;
        std::thread([&] {
            try {
                step();
            } catch (...) {
                error = std::current_exception();
            }
        }).join();
        if (error) {
            std::rethrow_exception(error);
        }
    }
};

struct ProgressLog : CommandProgress {
    int Walks = 0;
    std::vector<std::pair<std::string, std::uint64_t>> Files;
    std::mutex Guard;
    std::vector<std::tuple<std::string, FileStep, std::int64_t, std::int64_t>> Steps;
    std::set<std::thread::id> StepThreads;
    // The thread of each entry of Steps.
    std::vector<std::thread::id> ThreadOf;

    void WalkStarted(FolderCommand, const std::string&) override { ++Walks; }
    void FileStarted(const std::string& path, std::uint64_t filesDone) override {
        Files.emplace_back(path, filesDone);
    }
    void FileAt(FileStep step, std::int64_t done, std::int64_t total) override {
        const std::lock_guard<std::mutex> lock(Guard);
        Steps.emplace_back(Files.back().first, step, done, total);
        StepThreads.insert(std::this_thread::get_id());
        ThreadOf.push_back(std::this_thread::get_id());
    }
    // The steps of one file, in order, without repeats.
    std::vector<FileStep> StepsOf(const std::string& path) const {
        std::vector<FileStep> steps;
        for (const auto& [file, step, done, total] : Steps) {
            if (file == path && (steps.empty() || steps.back() != step)) {
                steps.push_back(step);
            }
        }
        return steps;
    }
};

// Logs each line with the thread it came on.
struct ThreadLog : LogSink {
    std::vector<std::string> Lines;
    std::set<std::thread::id> Threads;
    void AppendLine(const std::string& line) override {
        Lines.push_back(line);
        Threads.insert(std::this_thread::get_id());
    }
};

class CommandSteps : public ::testing::Test {
protected:
    CommandSteps() {
        Rig.Environment.Steps = &Steps;
        Rig.Environment.Progress = &Progress;
    }

    TempDir Dir;
    CommandRig Rig;
    ThreadSteps Steps;
    ProgressLog Progress;
};

TEST_F(CommandSteps, OnAnotherThreadTheLinesAndFilesAreAsEver) {
    ThreadLog log;
    CommandEnvironment environment{Rig.Chooser,    log,          Rig.Pump, Rig.PasswordCrypt,
                                   Rig.CheckCrypt, SeedValueA(), nullptr,  {},
                                   nullptr,        &Steps,       &Progress};
    const auto run = [&](FolderCommand command) {
        log.Lines.clear();
        Rig.Chooser.Answer = Dir.Path();
        RunFolderCommand(command, environment);
        return log.Lines;
    };
    const std::int64_t bigSize = std::int64_t{3} << 20;
    const std::string big = Dir.Join("big");
    WriteFileBytes(big, PatternBytes(bigSize, 1));
    fs::create_directories(Dir.Join("sub"));
    WriteFileBytes(Dir.Join("sub/a"), "a");
    WriteFileBytes(Dir.Join("sub/b"), PatternBytes(5000, 2));
    const std::vector<std::string> files{big, Dir.Join("sub/a"), Dir.Join("sub/b")};

    const auto expect = [&](const std::string& heading, const std::string& message) {
        std::vector<std::string> lines;
        for (const std::string& file : files) {
            lines.push_back(message + file);
        }
        return ExpectedRun(heading + Dir.Path(), lines);
    };
    EXPECT_EQ(SortedRun(run(FolderCommand::Encrypt)),
              expect("Encrypting folder - ", "File is encrypted - "));
    EXPECT_EQ(SortedRun(run(FolderCommand::Test)), expect("Test folder - ", "Test successful - "));
    EXPECT_EQ(SortedRun(run(FolderCommand::Decrypt)),
              expect("Decrypting folder - ", "File is decrypted - "));
    EXPECT_EQ(ReadFileBytes(big), PatternBytes(bigSize, 1));
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/b")), PatternBytes(5000, 2));

    // Every line on the command's own thread; the work on others.
    EXPECT_EQ(log.Threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_GE(Steps.Steps, 3 * 3);
    EXPECT_EQ(Progress.StepThreads.count(std::this_thread::get_id()), 0u);

    // Each file announced before its step, with the count of those before.
    EXPECT_EQ(Progress.Walks, 3);
    ASSERT_EQ(Progress.Files.size(), 9u);
    for (std::size_t i = 0; i < Progress.Files.size(); ++i) {
        EXPECT_EQ(Progress.Files[i].second, i % 3);
    }
    // The big file's steps, and its reading told in pieces up to its size.
    // Both Encrypt and Decrypt write in their commit, which comes once the
    // last file is in the batch.
    const auto R = FileStep::Reading, C = FileStep::Checking, E = FileStep::Enciphering,
               D = FileStep::Deciphering, W = FileStep::Writing;
    EXPECT_EQ(Progress.StepsOf(big), (std::vector<FileStep>{R, C, E, R, D, C, R, D, C}));
    EXPECT_EQ(std::get<1>(Progress.Steps.back()), W);
    std::int64_t read = -1;
    int pieces = 0;
    for (const auto& [file, step, done, total] : Progress.Steps) {
        if (file == big && step == FileStep::Reading && total == bigSize) {
            EXPECT_GE(done, read);
            EXPECT_LE(done, total);
            read = done;
            ++pieces;
        }
    }
    EXPECT_GE(pieces, 3);
}

TEST_F(CommandSteps, TheCipherAndCheckStepsTellHowFarTheyHaveCome) {
    // Odd, so that the block has linked super-blocks, which the transform
    // takes pass by pass. The check's pieces in between are ContainerFormat's
    // to test: they are 64 MiB.
    const std::int64_t size =
        (ReducedTests() ? std::int64_t{8} << 20 : std::int64_t{20} << 20) + 12345;
    const std::int64_t block = size + Container::PlaintextOffset;
    const std::string big = Dir.Join("big");
    WriteFileBytes(big, PatternBytes(static_cast<std::size_t>(size), 7));
    // One stretch of reports of a step in a row.
    struct Stretch {
        FileStep Step;
        std::vector<std::int64_t> Done;
        std::int64_t Total;
        std::set<std::thread::id> Threads;
    };
    const auto stretches = [&] {
        std::vector<Stretch> found;
        for (std::size_t i = 0; i < Progress.Steps.size(); ++i) {
            const auto& [file, step, done, total] = Progress.Steps[i];
            if (file != big) {
                continue;
            }
            if (found.empty() || found.back().Step != step) {
                found.push_back({step, {}, total, {}});
            }
            EXPECT_EQ(total, found.back().Total) << "a step's total changed";
            found.back().Done.push_back(done);
            found.back().Threads.insert(Progress.ThreadOf[i]);
        }
        return found;
    };
    // From 0, never falling, to its total; from the one thread of the step,
    // which is not the command's; with at least least values in between.
    const auto expectRising = [&](const Stretch& stretch, std::int64_t total, std::size_t least) {
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(stretch.Step)));
        EXPECT_EQ(stretch.Total, total);
        ASSERT_FALSE(stretch.Done.empty());
        EXPECT_EQ(stretch.Done.front(), 0);
        EXPECT_EQ(stretch.Done.back(), total);
        EXPECT_TRUE(std::is_sorted(stretch.Done.begin(), stretch.Done.end()));
        const auto between =
            std::count_if(stretch.Done.begin(), stretch.Done.end(),
                          [&](std::int64_t done) { return done > 0 && done < total; });
        EXPECT_GE(static_cast<std::size_t>(between), least);
        EXPECT_EQ(stretch.Threads.size(), 1u);
        EXPECT_EQ(stretch.Threads.count(std::this_thread::get_id()), 0u);
    };
    const auto R = FileStep::Reading, C = FileStep::Checking, E = FileStep::Enciphering,
               D = FileStep::Deciphering, W = FileStep::Writing;
    // The transform's leader tells about every MiB of its own pieces, and
    // the end of each phase whoever took its pieces, where that is a MiB on:
    // at least the ends of the groups of passes before the last one, and of
    // 20 MiB also one in the first group of the reverse order.
    const std::size_t cipherSteps = ReducedTests() ? 1 : 2;

    Progress.Steps.clear();
    Progress.ThreadOf.clear();
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    std::vector<Stretch> found = stretches();
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].Step, R);
    EXPECT_EQ(found[0].Done.front(), 0);
    // The digest runs beside the reading; what is left of it after the last
    // byte is read depends on the machine.
    EXPECT_EQ(found[1].Step, C);
    EXPECT_TRUE(std::is_sorted(found[1].Done.begin(), found[1].Done.end()));
    EXPECT_EQ(found[1].Done.back(), size);
    EXPECT_EQ(found[1].Total, size);
    EXPECT_EQ(found[2].Step, E);
    expectRising(found[2], size, cipherSteps);
    EXPECT_EQ(found[3].Step, W);

    for (const FolderCommand command : {FolderCommand::Test, FolderCommand::Decrypt}) {
        SCOPED_TRACE(command == FolderCommand::Test ? "Test" : "Decrypt");
        Progress.Steps.clear();
        Progress.ThreadOf.clear();
        Rig.Run(command, Dir.Path());
        found = stretches();
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(found[0].Step, R);
        EXPECT_EQ(found[1].Step, D);
        expectRising(found[1], block, cipherSteps);
        EXPECT_EQ(found[2].Step, C);
        expectRising(found[2], block, 0);
        EXPECT_EQ(found[3].Step, W);
    }
    EXPECT_EQ(ReadFileBytes(big), PatternBytes(static_cast<std::size_t>(size), 7));
}

TEST_F(CommandSteps, ANestedCommandStillFirstCommitsTheRunningOne) {
    for (const char* name : {"a", "b", "c", "d"}) {
        WriteFileBytes(Dir.Join(name), name);
    }
    std::vector<std::string> nested;
    Rig.Pump.OnPump = [&](int call) {
        if (call == 6) {
            nested = Rig.Run(FolderCommand::Test, Dir.Path());
        }
    };
    Rig.Log.Lines.clear();
    Rig.Chooser.Answer = Dir.Path();
    RunFolderCommand(FolderCommand::Encrypt, Rig.Environment);
    const auto& lines = Rig.Log.Lines;
    const auto heading = std::find(lines.begin(), lines.end(), "Test folder - " + Dir.Path());
    ASSERT_NE(heading, lines.end());
    const auto encryptedBefore = std::count_if(lines.begin(), heading, [](const std::string& l) {
        return l.rfind("File is encrypted - ", 0) == 0;
    });
    EXPECT_GE(encryptedBefore, 1);
    EXPECT_EQ(
        std::count_if(heading, lines.end(),
                      [](const std::string& l) { return l.rfind("Test successful - ", 0) == 0; }),
        encryptedBefore);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), 2);
}

TEST_F(CommandSteps, AnErrorInAStepEndsTheCommandAsItWouldHere) {
    for (StepRunner* steps :
         {static_cast<StepRunner*>(nullptr), static_cast<StepRunner*>(&Steps)}) {
        TempDir dir;
        for (const char* name : {"a", "b"}) {
            WriteFileBytes(dir.Join(name), PatternBytes(100, name[0]));
        }
        Rig.Environment.Steps = steps;
        FaultyFileSystem faulty;
        ScopedPlatform scoped(faulty);
        // The second file's read fails; the first is in the batch by then.
        faulty.FailAt(FsOp::Read, 2, EIO);
        Rig.Log.Lines.clear();
        Rig.Chooser.Answer = dir.Path();
        EXPECT_THROW(RunFolderCommand(FolderCommand::Encrypt, Rig.Environment), FileError);
        const std::string failed = Rig.Environment.FileInProgress;
        Rig.Environment.FileInProgress.clear();
        ASSERT_TRUE(failed == dir.Join("a") || failed == dir.Join("b")) << failed;
        const std::string done = failed == dir.Join("a") ? dir.Join("b") : dir.Join("a");
        EXPECT_EQ(Rig.Log.Lines, (std::vector<std::string>{"Encrypting folder - " + dir.Path(),
                                                           "File is encrypted - " + done,
                                                           "Command is failed - " + dir.Path(),
                                                           ""}));
        EXPECT_EQ(ReadFileBytes(failed), PatternBytes(100, failed.back()));
        EXPECT_EQ(TestFile(At(done), Rig.PasswordCrypt, Rig.CheckCrypt),
                  FileOutcome::TestSuccessful);
    }
}

// Answers the confirmation as a test says, and counts the questions.
struct AskingChooser : FakeChooser {
    bool Answer = false;
    std::vector<std::pair<FolderCommand, std::string>> Asked;
    bool ConfirmChange(FolderCommand command, const std::string& folder) override {
        Asked.emplace_back(command, folder);
        return Answer;
    }
};

TEST(Confirmation, CancelLogsAndChangesNothingAndTestAsksNothing) {
    TempDir dir;
    WriteFileBytes(dir.Join("a"), "plain");
    CommandRig rig;
    AskingChooser chooser;
    chooser.FakeChooser::Answer = dir.Path();
    CommandEnvironment environment{chooser,        rig.Log,      rig.Pump, rig.PasswordCrypt,
                                   rig.CheckCrypt, SeedValueA(), nullptr,  {}};
    for (const FolderCommand command : {FolderCommand::Encrypt, FolderCommand::Decrypt}) {
        RunFolderCommand(command, environment);
    }
    EXPECT_TRUE(rig.Log.Lines.empty());
    EXPECT_EQ(ReadFileBytes(dir.Join("a")), "plain");
    EXPECT_EQ(chooser.Asked.size(), 2u);
    EXPECT_EQ(chooser.Asked[1], std::make_pair(FolderCommand::Decrypt, dir.Path()));

    RunFolderCommand(FolderCommand::Test, environment);
    EXPECT_EQ(chooser.Asked.size(), 2u);
    EXPECT_EQ(rig.Log.Lines.size(), 3u);

    chooser.Answer = true;
    RunFolderCommand(FolderCommand::Encrypt, environment);
    EXPECT_NE(ReadFileBytes(dir.Join("a")), "plain");
}

} // namespace
