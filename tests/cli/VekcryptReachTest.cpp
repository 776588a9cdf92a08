// What the real vekcrypt reaches and what it says of it: only the folder
// given, never the system's own, never a file through a name outside it,
// and a summary that tells the truth about what stays in the clear.

#include "CommandRig.h"
#include "ContainerFormat.h"
#include "TestFiles.h"
#include "VekcryptRun.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;

// Runs the real vekcrypt as a child process on a throwaway folder, then checks its exit status,
// its two output streams and the bytes left on disk. Dir is the folder handed to the command.
// Elsewhere holds what must stay out of the walk, such as the password file and the outside names
// of hard links. The tests share nothing but this fixture, and GoogleTest builds a new one for
// each test. Most tests go through RunVekcrypt; the stop test uses Background so that it can send
// a signal, and the progress tests fork onto a pseudo-terminal to read what a user would see.
class VekcryptReach : public ::testing::Test {
protected:
    void SetUp() override { WriteFileBytes(PasswordFile, "from a file\n"); }
    // The command and folder come first and the options after them, so a test can append further
    // options to the result.
    std::vector<std::string> Args(const char* command, const std::string& folder) {
        return {command, folder, "--password-file", PasswordFile};
    }
    static bool IsContainer(const std::string& path) {
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test that does not scan a big file for the signature. It says nothing about
        // whether the rest of the container decrypts.
        return ReadFileBytes(path).rfind(SignatureBytes, 0) == 0;
    }
    // The count a summary line gives before text, or -1 without one.
    static long CountBefore(const std::string& summary, const std::string& text) {
        // The text becomes part of the pattern, so "files?" covers both "1 file" and "12 files".
        // The first match counts: "12 files were left unencrypted" gives 12.
        std::smatch match;
        return std::regex_search(summary, match, std::regex("([0-9]+) " + text))
                   ? std::stol(match[1])
                   : -1;
    }
    TempDir Dir;
    TempDir Elsewhere;
    // Initialised from Elsewhere, so it has to be declared after it.
    const std::string PasswordFile = Elsewhere.Join("password");
};

} // namespace

TEST_F(VekcryptReach, TheSystemsFoldersAreRefusedBeforeAnyPasswordIsRead) {
    // No password can be read: a refusal that failed would end on that,
    // before anything of the system changed.
    const std::string none = Elsewhere.Join("no-such-password-file");
    // The path given lies in the temporary folder and leads to /etc through a link, so judging the
    // path by its text alone would let it through.
    fs::create_directory_symlink("/etc", Dir.Join("settings"));
    // The same few folders in different spellings: a trailing slash, a doubled one, a detour
    // through "..", and a link. All four commands are covered, since the refusal must not depend
    // on what the command would do.
    const std::vector<std::vector<std::string>> runs = {
        {"encrypt", "/etc"},
        {"encrypt", "/etc/"},
        {"encrypt", "//etc"},
        {"encrypt", "/usr/../etc"},
        {"encrypt", Dir.Join("settings")},
        {"decrypt", "/usr/lib"},
        {"test", "/"},
        {"resolve", "/etc", "--discard", "--yes"},
    };
    for (std::vector<std::string> arguments : runs) {
        // resolve is run without a password option here; the other commands get the file that does
        // not exist.
        if (arguments[0] != "resolve") {
            arguments.insert(arguments.end(), {"--password-file", none});
        }
        const Result r = RunVekcrypt(arguments);
        EXPECT_EQ(r.Status, 2) << arguments[1];
        EXPECT_NE(r.Err.find("is the root of the file system or one of the system's own folders"),
                  std::string::npos)
            << arguments[1] << ": " << r.Err;
        EXPECT_EQ(r.Out, "") << arguments[1];
    }
}

TEST_F(VekcryptReach, AFileWithANameOutsideTheFolderIsLeftAsItIs) {
    const std::string outside = Elsewhere.Join("shared.txt");
    WriteFileBytes(outside, "also in another folder");
    // A hard link works within one file system only, so both temporary folders must be on the same
    // one; otherwise the test stops here.
    ASSERT_EQ(link(outside.c_str(), Dir.Join("shared.txt").c_str()), 0);
    // Both names of this one inside: it changes, once.
    WriteFileBytes(Dir.Join("twice"), "two names, one file");
    fs::create_directories(Dir.Join("sub"));
    ASSERT_EQ(link(Dir.Join("twice").c_str(), Dir.Join("sub/again").c_str()), 0);

    Result r = RunVekcrypt(Args("encrypt", Dir.Path()));
    // One file left in the clear is enough for status 1, although the other was encrypted.
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File has links outside the folder - " + Dir.Join("shared.txt") + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("File is encrypted - " + Dir.Join("twice") + "\n"), std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("File is handled with its other name - " + Dir.Join("sub/again") + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(r.Err, "vekcrypt: 1 file was left unencrypted: 1 with links outside the folder\n");
    EXPECT_EQ(ReadFileBytes(outside), "also in another folder");
    // Read through the second name: the new content must be visible under both.
    ASSERT_TRUE(IsContainer(Dir.Join("sub/again")));
    // Replacing one name with a newly written file would leave it with a count of 1 and the other
    // name with the old text.
    EXPECT_EQ(fs::hard_link_count(Dir.Join("twice")), 2u);

    // Decrypt keeps the same rule: a container given a name outside stays.
    ASSERT_EQ(link(Dir.Join("twice").c_str(), Elsewhere.Join("third").c_str()), 0);
    // Kept so that the refused decrypt can be checked byte for byte through the outside name.
    const std::string container = ReadFileBytes(Dir.Join("twice"));
    r = RunVekcrypt(Args("decrypt", Dir.Path()));
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File has links outside the folder - " + Dir.Join("twice") + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFileBytes(Elsewhere.Join("third")), container);
    // Once the outside name is gone, it is decrypted like any other.
    fs::remove(Elsewhere.Join("third"));
    r = RunVekcrypt(Args("decrypt", Dir.Path()));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/again")), "two names, one file");
}

TEST_F(VekcryptReach, TestSaysHowManyFilesAreEncryptedAndCanRequireAll) {
    for (const char* name : {"a", "b", "c"}) {
        WriteFileBytes(Dir.Join(name), std::string("mine ") + name);
    }
    ASSERT_EQ(RunVekcrypt(Args("encrypt", Dir.Path())).Status, 0);
    // One container under another password, and two files in the clear.
    TempDir other;
    WriteFileBytes(other.Join("d"), "theirs");
    // Descriptor 0 is standard input, which gets the second argument of RunVekcrypt, so this
    // container has a password different from the one in PasswordFile.
    ASSERT_EQ(RunVekcrypt({"encrypt", other.Path(), "--password-fd", "0"}, "another\n").Status, 0);
    fs::copy_file(other.Join("d"), Dir.Join("d"));
    WriteFileBytes(Dir.Join("plain1"), "never encrypted");
    WriteFileBytes(Dir.Join("plain2"), "nor this");

    Result r = RunVekcrypt(Args("test", Dir.Path()));
    EXPECT_EQ(r.Status, 1) << "a wrong password is an error as ever: " << r.Err;
    // The counts add up to the six files in the folder: a, b and c, then d, then plain1 and
    // plain2.
    EXPECT_EQ(r.Err, "vekcrypt: Test found 3 files encrypted under this password, 1 under "
                     "another password and 2 not encrypted: 2 not a container\n");

    // Without the container under the other password, the two plain files are what is left to
    // decide the status.
    fs::remove(Dir.Join("d"));
    r = RunVekcrypt(Args("test", Dir.Path()));
    EXPECT_EQ(r.Status, 0) << "a file in the clear is no error by itself";
    std::vector<std::string> strict = Args("test", Dir.Path());
    strict.insert(strict.end(), {"--require-encrypted", "--quiet"});
    r = RunVekcrypt(strict);
    EXPECT_EQ(r.Status, 1);
    // Quiet keeps exactly the lines that count, and these now do.
    EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 2) << r.Out;
    EXPECT_NE(r.Out.find("Not encrypted file - " + Dir.Join("plain1")), std::string::npos);

    // The folder is mixed now: a, b and c are containers already and must not make this run fail.
    // The two plain files join them, which gives the 5 below.
    ASSERT_EQ(RunVekcrypt(Args("encrypt", Dir.Path())).Status, 0);
    r = RunVekcrypt(strict);
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "vekcrypt: Test found 5 files encrypted under this password, 0 under "
                     "another password and 0 not encrypted\n");

    EXPECT_EQ(RunVekcrypt({"encrypt", Dir.Path(), "--require-encrypted"}).Status, 2);
}

TEST_F(VekcryptReach, AStoppedEncryptCountsExactlyTheFilesStillInTheClear) {
    constexpr int Files = 5000;
    for (int i = 0; i < Files; ++i) {
        WriteFileBytes(Dir.Join("f" + std::to_string(i)), "plain " + std::to_string(i));
    }
    // The outputs get a folder of their own, so they are neither walked nor counted.
    TempDir outputs;
    Background run(Args("encrypt", Dir.Path()), outputs.Path());
    // A record shows the walk under way; the first batch holds far fewer
    // files than the folder.
    ASSERT_TRUE(WaitForRecord(Dir.Path()));
    run.Signal(SIGINT);
    // 128 plus the signal number, the shell's convention: 130 for SIGINT.
    ASSERT_EQ(run.Wait(), 128 + SIGINT) << run.Err();
    long plain = 0;
    // Counted from the disk, independently of what the program says about itself.
    for (int i = 0; i < Files; ++i) {
        plain += IsContainer(Dir.Join("f" + std::to_string(i))) ? 0 : 1;
    }
    // With nothing left in the clear the comparisons below would prove nothing, so a stop that
    // came too late fails the test here.
    ASSERT_GT(plain, 0) << "the stop came after the last file";
    EXPECT_EQ(CountBefore(run.Err(), "files? were left unencrypted"), plain) << run.Err();
    // The same number as in the line above: the stop is the one reason for what was left, and no
    // file may be missing from it or counted under another.
    EXPECT_EQ(CountBefore(run.Err(), "not reached: the command was stopped"), plain)
        << run.Err();
}

TEST_F(VekcryptReach, AFileTooLargeForTheMemoryOrTheContainerFailsAloneAndTheWalkGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    if (ReducedTests()) {
        GTEST_SKIP() << "an emulator needs more address space than the limit leaves";
    }
    WriteFileBytes(Dir.Join("a-small"), "small before");
    const std::string big = Dir.Join("m-big");
    // 96 MiB, more than the 64 MiB of address space that littleMemory leaves, so the content
    // cannot be held in memory whole.
    WriteFileBytes(big, PatternBytes(96 << 20, 5));
    WriteFileBytes(Dir.Join("z-small"), "small after");
    // Past the format's limit, sparse: its size alone counts.
    const std::string huge = Dir.Join("huge");
    WriteFileBytes(huge, "head");
    // One byte past the limit, the smallest size that must be refused.
    fs::resize_file(huge, Container::MaxPlaintextLength + 1);
    // Limits the address space of the vekcrypt process and not of the test, which itself reads the
    // 96 MiB file below. Allocations beyond it fail however much memory the machine has.
    const auto littleMemory = [] {
        const rlimit limit{64 << 20, 64 << 20};
        setrlimit(RLIMIT_AS, &limit);
    };
    Result r = RunVekcrypt(Args("encrypt", Dir.Path()), "", RLIM_INFINITY, littleMemory);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is too large for the memory available - " + big + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("File is too large for the container - " + huge + "\n"),
              std::string::npos)
        << r.Out;
    // The small files have names on either side of the big one, so one failure that ended the walk
    // would leave one of them plain.
    EXPECT_TRUE(IsContainer(Dir.Join("a-small")));
    EXPECT_TRUE(IsContainer(Dir.Join("z-small")));
    // Compared whole, not printed: a failure shows no 96 MiB of bytes.
    EXPECT_TRUE(ReadFileBytes(big) == PatternBytes(96 << 20, 5)) << "the big file changed";
    EXPECT_EQ(r.Err, "vekcrypt: 2 files were left unencrypted: 1 too large, "
                     "1 too large for the memory available\n");

    // Decrypt the same: the big container stays whole for a machine with
    // the memory.
    fs::remove(huge);
    // Run without the limit, so the big file becomes a container too. The huge file had to go
    // first, or this run would end with status 1 again.
    ASSERT_EQ(RunVekcrypt(Args("encrypt", Dir.Path())).Status, 0);
    const std::string container = ReadFileBytes(big);
    r = RunVekcrypt(Args("decrypt", Dir.Path()), "", RLIM_INFINITY, littleMemory);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is too large for the memory available - " + big + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("z-small")), "small after");
    EXPECT_TRUE(ReadFileBytes(big) == container) << "the big container changed";
#endif
}

TEST_F(VekcryptReach, WhatCannotBeReadOrEnteredIsCountedAsSuch) {
    // Root is needed to give files away and to change user. It also passes over file modes, so the
    // command itself has to run as someone else.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user who cannot read a file";
    }
    constexpr uid_t Nobody = 65534;
    WriteFileBytes(Dir.Join("read-only"), "mode 0444");
    WriteFileBytes(Dir.Join("write-only"), "mode 0200");
    WriteFileBytes(Dir.Join("none"), "mode 0000");
    fs::create_directories(Dir.Join("shut/inside"));
    WriteFileBytes(Dir.Join("shut/inside/x"), "unseen");
    // The folder itself is given away too, so that the files' own modes decide what the command
    // can do and not the rights on the folder.
    for (const std::string& path : {Dir.Path(), Dir.Join("read-only"), Dir.Join("write-only"),
                                    Dir.Join("none"), Dir.Join("shut")}) {
        ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
    }
    ASSERT_EQ(chmod(Dir.Join("read-only").c_str(), 0444), 0);
    ASSERT_EQ(chmod(Dir.Join("write-only").c_str(), 0200), 0);
    ASSERT_EQ(chmod(Dir.Join("none").c_str(), 0), 0);
    ASSERT_EQ(chmod(Dir.Join("shut").c_str(), 0), 0);
    // The password file has to be within the other user's reach, or the run would end on the
    // password before it met any of the files.
    ASSERT_EQ(chmod(Elsewhere.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(PasswordFile.c_str(), 0644), 0);
    const Result r = RunVekcrypt(Args("encrypt", Dir.Path()), "", RLIM_INFINITY, [] {
        // The order matters: once the user is no longer root, the process may not change its
        // groups. If a step fails, the child leaves with 126 and does not go on as root, for whom
        // the modes would not count.
        if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
            _exit(126);
        }
    });
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    // Mode 0444 gives the read-only file; 0200 and 0000 give the two that are not readable. The
    // shut folder is counted apart, and the file inside it appears in no count, as the walk cannot
    // see it.
    EXPECT_EQ(r.Err, "vekcrypt: 3 files were left unencrypted: 1 read-only, 2 not readable; "
                     "1 folder could not be entered\n");
}

TEST_F(VekcryptReach, AGivenFileIsNotAFolder) {
    WriteFileBytes(Dir.Join("file"), "x");
    const Result r = RunVekcrypt(Args("test", Dir.Join("file")));
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err, "vekcrypt: not a folder: " + Dir.Join("file") + "\n");
}

TEST_F(VekcryptReach, ProgressShowsHowFarABigFileHasCome) {
    WriteFileBytes(Dir.Join("big"), PatternBytes(std::size_t{256} << 20, 9));
    int terminal = -1;
    // The child gets a terminal for its input and both outputs, so whatever it prints arrives here
    // in one stream.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        execl(VEKCRYPT_PATH, VEKCRYPT_PATH, "encrypt", Dir.Path().c_str(), "--password-file",
              PasswordFile.c_str(), "--progress", nullptr);
        // Reached only if execl fails. It ends the child at once, so that no second copy of the
        // test program runs on.
        _exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        // The minute is the wait for the next output, not a limit on the whole run.
        if (poll(&ready, 1, 60000) <= 0) {
            break;
        }
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        // On Linux, reading this side fails once the child has closed its own, so an error here is
        // the normal end of the output.
        if (count <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    // Waited for after the output is drained: a terminal holds little unread output, and a child
    // blocked on writing would not end.
    waitpid(child, &status, 0);
    close(terminal);
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    // Within the file, not only once it is done.
    EXPECT_TRUE(std::regex_search(
        seen, std::regex(Dir.Join("big") + R"( \(([a-z]+ [0-9]+ of 256 MiB|writing to disk)\))")))
        << seen;
    EXPECT_NE(seen.find("1 file, 256.0 MiB done"), std::string::npos) << seen;
}

TEST_F(VekcryptReach, ProgressFollowsABigFileThroughItsCipherStepAndTheStopLineSaysWhere) {
    // The line is shown twice a second, so the file has to be enciphered for
    // a second or so for it to show the step half-done. How long that takes
    // depends on the machine: the file grows until it does. An emulator
    // takes many times as long, and starts small.
    const std::vector<std::size_t> sizesMiB = ReducedTests()
                                                  ? std::vector<std::size_t>{32, 256, 768}
                                                  : std::vector<std::size_t>{256, 768};
    const std::string big = Dir.Join("big");
    for (const std::size_t mib : sizesMiB) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const std::string total = std::to_string(mib);
        WriteFileBytes(big, PatternBytes(mib << 20, 9));
        // After the big file in the walk: the stop keeps it as it is.
        fs::create_directories(Dir.Join("sub"));
        WriteFileBytes(Dir.Join("sub/after"), "after the stop");
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            execl(VEKCRYPT_PATH, VEKCRYPT_PATH, "encrypt", Dir.Path().c_str(), "--password-file",
                  PasswordFile.c_str(), "--progress", nullptr);
            _exit(127);
        }
        // Every "enciphering N of M MiB" of the big file shown, in order.
        const std::regex enciphering(big + R"( \(enciphering ([0-9]+) of ([0-9]+) MiB\))");
        std::vector<long> shown;
        std::string seen;
        bool halfDone = false;
        char buffer[4096];
        for (;;) {
            pollfd ready{terminal, POLLIN, 0};
            if (poll(&ready, 1, 120000) <= 0) {
                break;
            }
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            seen.append(buffer, static_cast<std::size_t>(count));
            // The whole output is searched afresh after each read, because a read can end in the
            // middle of a line: "enciphering 1" may come first and "28 of 256 MiB)" with the next
            // read.
            shown.clear();
            for (auto m = std::sregex_iterator(seen.begin(), seen.end(), enciphering);
                 m != std::sregex_iterator(); ++m) {
                EXPECT_EQ((*m)[2].str(), total) << seen;
                shown.push_back(std::stol((*m)[1]));
            }
            // Strictly between the ends: for 256 MiB, 128 counts as half-done, while 0 and 256 do
            // not.
            const bool nowHalfDone = std::any_of(shown.begin(), shown.end(), [&](long done) {
                return done > 0 && done < static_cast<long>(mib);
            });
            // The signal goes out once, at the first half-done figure; the loop then reads on to
            // catch the stop line.
            if (nowHalfDone && !halfDone) {
                // As Ctrl-C would: the stop line names the file and its step.
                halfDone = true;
                kill(child, SIGINT);
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(terminal);
        // The figure may repeat from one showing to the next but must not go back.
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << seen;
        // The machine was too fast for this size, so the run came to its normal end. The next
        // round writes both files in the clear again, at a larger size for the big one.
        if (!halfDone) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
            fs::remove(big);
            continue;
        }
        // The stop still shows in the status, although the file in progress was finished.
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << seen;
        // Shown a moment after the step was: by then it may have ended.
        EXPECT_TRUE(std::regex_search(
            seen,
            std::regex("vekcrypt: stopping after the file in progress: " + big +
                       R"( \(([a-z]+ [0-9]+ of )" + total + R"( MiB|writing to disk)\)\r?\n)")))
            << seen;
        EXPECT_TRUE(IsContainer(big)) << "the file in progress is finished";
        EXPECT_EQ(ReadFileBytes(Dir.Join("sub/after")), "after the stop");
        return;
    }
    // Reached when no size was slow enough to be caught half-done. That is a failure and not a
    // skip, since the progress line was then never seen to move within the step.
    ADD_FAILURE() << "no line showed the big file half enciphered, even at " << sizesMiB.back()
                  << " MiB";
}
