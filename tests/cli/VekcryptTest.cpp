// Runs the real vekcrypt executable on temporary trees.

#include "CommandRig.h"
#include "VekcryptRun.h"
#include "FaultyFileSystem.h"
#include "PasswordBytes.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/uvernum.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Vekcrypt : public ::testing::Test {
protected:
    Vekcrypt() = default;
    explicit Vekcrypt(const std::string& base) : Dir(base) {}
    void SetUp() override {
        fs::create_directories(Dir.Join("sub"));
        WriteFileBytes(Dir.Join("sub/a"), PatternBytes(70000, 1));
        WriteFileBytes(PasswordFile, "from a file\n");
    }
    std::vector<std::string> Args(const char* command) {
        return {command, Dir.Path(), "--password-file", PasswordFile};
    }
    TempDir Dir;
    TempDir Elsewhere;
    const std::string PasswordFile = Elsewhere.Join("password");
};

} // namespace

TEST_F(Vekcrypt, RunsTheThreeCommandsWithTheWindowsLines) {
    const std::string file = Dir.Join("sub/a");
    Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              Lines({"Encrypting folder - " + Dir.Path(), "File is encrypted - " + file, ""}));
    r = RunVekcrypt(Args("test"));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Lines({"Test folder - " + Dir.Path(), "Test successful - " + file, ""}));
    r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << "already encrypted is no error";
    EXPECT_EQ(r.Out, Lines({"Encrypting folder - " + Dir.Path(),
                            "File is already encrypted - " + file, ""}));
    r = RunVekcrypt(Args("decrypt"));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out,
              Lines({"Decrypting folder - " + Dir.Path(), "File is decrypted - " + file, ""}));
    EXPECT_EQ(ReadFileBytes(file), PatternBytes(70000, 1));
    EXPECT_EQ(r.Err, "");
}

TEST_F(Vekcrypt, PasswordFromADescriptorMatchesTheFile) {
    EXPECT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);
    const Result r =
        RunVekcrypt({"test", Dir.Path(), "--password-fd", "0"}, "from a file\r\nignored");
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
}

// A password file reads as an editor shows it: the same password saved as
// UTF-8 with or without a byte-order mark, as UTF-16 either way round (the
// "Unicode" of Notepad), with either line end or none, opens the same
// containers, from the file and from a descriptor alike.
TEST_F(Vekcrypt, PasswordFilesReadAsAnEditorShowsThem) {
    using namespace std::string_literals;
    // "Pä€-🔑": one, two, three and four bytes of UTF-8; the key is a
    // surrogate pair in UTF-16 (D83D DD11).
    const std::string utf8 = "P\xC3\xA4\xE2\x82\xAC-\xF0\x9F\x94\x91";
    const std::string utf16le = "P\0\xE4\0\xAC\x20-\0\x3D\xD8\x11\xDD"s;
    const std::string utf16be = "\0P\0\xE4\x20\xAC\0-\xD8\x3D\xDD\x11"s;
    WriteFileBytes(PasswordFile, utf8 + "\n");
    ASSERT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);

    const std::pair<const char*, std::string> files[] = {
        {"UTF-8, no line end", utf8},
        {"UTF-8, CRLF", utf8 + "\r\nthe next line is no part of it\n"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8 + "\n"},
        {"UTF-8 with a mark, CRLF", "\xEF\xBB\xBF" + utf8 + "\r\n"},
        {"UTF-16LE, CRLF", "\xFF\xFE" + utf16le + "\r\0\n\0next"s},
        {"UTF-16LE, no line end", "\xFF\xFE" + utf16le},
        {"UTF-16BE, LF", "\xFE\xFF" + utf16be + "\0\n\0n"s},
    };
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        WriteFileBytes(PasswordFile, bytes);
        Result r = RunVekcrypt(Args("test"));
        EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
        EXPECT_EQ(r.Out, Lines({"Test folder - " + Dir.Path(),
                                "Test successful - " + Dir.Join("sub/a"), ""}));
        r = RunVekcrypt({"test", Dir.Path(), "--password-fd", "0", "--quiet"}, bytes);
        EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    }
}

// Encrypt takes only a password that the window could be given too: no
// control character, no line break but the one that ends the line, and
// text (UTF-8, or UTF-16 after its mark). Nothing is done with one.
TEST_F(Vekcrypt, EncryptRefusesAPasswordTheWindowCouldNotTake) {
    using namespace std::string_literals;
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"Secret\t42\n", "a password cannot hold a tab"},
        {"a\0b"s, "a password cannot hold control characters"},
        {"a\x1b[0mb\n", "a password cannot hold control characters"},
        {"Secret-42\x7F", "a password cannot hold control characters"},        // DEL
        {"Secret-42\xC2\x9B", "a password cannot hold control characters"},    // C1: CSI
        // One line end goes; a second one, or a lone one inside, stays.
        {"Secret-42\r\r\n", "a password cannot hold a line break"},
        {"Secret\r42", "a password cannot hold a line break"},
        {"Secret\f42", "a password cannot hold a line break"},
        {"Secret\xC2\x85" "42", "a password cannot hold a line break"},         // NEL
        {"Secret\xE2\x80\xA8" "42", "a password cannot hold a line break"},     // U+2028
        {"Secret-42\xE2\x80\xA9", "a password cannot hold a line break"},       // U+2029
        {"caf\xE9\n", "a password must be UTF-8 text"},                         // Latin-1
        {"a\xC0\xAF", "a password must be UTF-8 text"},                         // overlong "/"
        {"a\xED\xA0\x80", "a password must be UTF-8 text"},                     // a surrogate
        {"a\xF4\x90\x80\x80", "a password must be UTF-8 text"},                 // past U+10FFFF
        {"a\xE2\x82", "a password must be UTF-8 text"},                         // cut short
        {"\xFF\xFE" "a\0\t\0b\0"s, "a password cannot hold a tab"},
        {"\xFF\xFE" "a\0b"s, "begins with UTF-16's byte-order mark but is no UTF-16 text"},
        {"\xFF\xFE" "a\0\x3D\xD8\n\0"s, "byte-order mark but is no UTF-16 text"}, // lone high
        {"\xFE\xFF\xDD\x11\0a"s, "byte-order mark but is no UTF-16 text"},      // lone low
    };
    // clang-format on
    const std::string plaintext = ReadFileBytes(Dir.Join("sub/a"));
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        WriteFileBytes(PasswordFile, bytes);
        const Result r = RunVekcrypt(Args("encrypt"));
        EXPECT_EQ(r.Status, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(reason), std::string::npos) << r.Err;
        EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), plaintext);
    }
    // The same at the line's end of a descriptor, and word for word.
    const Result r = RunVekcrypt({"encrypt", Dir.Path(), "--password-fd", "0"}, "pass\tword\n");
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err, "vekcrypt: the password from file descriptor 0 is refused: a password "
                     "cannot hold a tab\n");
}

// A container made under such a password by an earlier release still opens:
// Test and Decrypt take the password as it is, and say that Encrypt would not.
TEST_F(Vekcrypt, ContainersMadeEarlierUnderARefusedPasswordStillOpen) {
    using namespace std::string_literals;
    // What an earlier vekcrypt keyed them with: a tab as it stood, and bytes
    // that are no UTF-8 as U+FFFD.
    for (const std::string& typed : {"ab\tc"s, "caf\xE9"s}) {
        SCOPED_TRACE(testing::PrintToString(typed));
        CommandRig earlier(PasswordBytes(typed));
        earlier.Run(FolderCommand::Encrypt, Dir.Path());
        WriteFileBytes(PasswordFile, typed + "\n");
        EXPECT_EQ(RunVekcrypt(Args("encrypt")).Status, 2);
        for (const char* command : {"test", "decrypt"}) {
            const Result r = RunVekcrypt(Args(command));
            EXPECT_EQ(r.Status, 0) << command << r.Out << r.Err;
            EXPECT_NE(r.Err.find("vekcrypt: the password from the file " + PasswordFile +
                                 " is taken as it is, for containers made under it before; "
                                 "encrypt refuses it: a password "),
                      std::string::npos)
                << r.Err;
        }
        EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), PatternBytes(70000, 1));
    }
}

TEST_F(Vekcrypt, WrongPasswordIsExitOneAndChangesNothing) {
    EXPECT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);
    const std::string container = ReadFileBytes(Dir.Join("sub/a"));
    for (const char* command : {"test", "decrypt"}) {
        const Result r =
            RunVekcrypt({command, Dir.Path(), "--password-fd", "0", "--quiet"}, "From a file\n");
        EXPECT_EQ(r.Status, 1) << command;
        EXPECT_EQ(r.Out, Lines({"Wrong password for the file - " + Dir.Join("sub/a")})) << command;
    }
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), container);
    EXPECT_FALSE(fs::exists(Dir.Join("sub/a.0")));
}

TEST_F(Vekcrypt, QuietKeepsExactlyTheLinesThatCount) {
    WriteFileBytes(Dir.Join("b"), "plain");
    EXPECT_EQ(RunVekcrypt({"encrypt", Dir.Path(), "--password-file", PasswordFile, "--quiet"}).Out,
              "");
    WriteFileBytes(Dir.Join("c"), "plain, not a container");
    Result r = RunVekcrypt({"decrypt", Dir.Path(), "--quiet", "--password-file", PasswordFile});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "") << "a file that is no container is no error";
    // A file that another program holds is one.
    RunVekcrypt(Args("encrypt"));
    {
        const HeldFile held(Dir.Join("b"));
        r = RunVekcrypt({"test", Dir.Path(), "--quiet", "--password-file", PasswordFile});
    }
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, Lines({"File open error - " + Dir.Join("b")}));
}

TEST_F(Vekcrypt, WhatIsNeverOpenedByDesignIsNoError) {
    // A symbolic link, a FIFO and a socket: each gets its line, none counts.
    ASSERT_EQ(symlink("sub/a", Dir.Join("link").c_str()), 0);
    ASSERT_EQ(mkfifo(Dir.Join("fifo").c_str(), 0600), 0);
    for (const char* command : {"encrypt", "test", "decrypt"}) {
        SCOPED_TRACE(command);
        const Result r = RunVekcrypt(Args(command));
        EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
        EXPECT_NE(r.Out.find("File open error - " + Dir.Join("link") + "\n"), std::string::npos);
        EXPECT_NE(r.Out.find("File open error - " + Dir.Join("fifo") + "\n"), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), PatternBytes(70000, 1));
}

TEST_F(Vekcrypt, ANameIsOneLineThatReadsAsItsBytes) {
    // Characters that would break a line, reorder it or hide in it, each in
    // a name of its own, and how the line shows them.
    const std::vector<std::pair<std::string, std::string>> characters = {
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},          // line separator
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},          // paragraph separator
        {"\xc2\x85", "\\xc2\\x85"},                   // next line
        {"\xd8\x9c", "\\xd8\\x9c"},                   // Arabic letter mark
        {"\xe2\x80\xae", "\\xe2\\x80\\xae"},          // right-to-left override
        {"\xe2\x81\xa7", "\\xe2\\x81\\xa7"},          // right-to-left isolate
        {"\xe2\x80\x8b", "\\xe2\\x80\\x8b"},          // zero width space
        {"\xe2\x80\x8d", "\\xe2\\x80\\x8d"},          // zero width joiner
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},          // zero width no-break space
        {"\xc2\xad", "\\xc2\\xad"},                   // soft hyphen
        {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"}, // language tag
    };
    std::vector<std::string> expected = {Encrypted(Dir.Join("sub/a"))};
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string stem = "name" + std::to_string(i) + "-";
        WriteFileBytes(Dir.Join(stem + characters[i].first + "-end"), "plain");
        expected.push_back(Encrypted(Dir.Join(stem + characters[i].second + "-end")));
    }

    const Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = r.Out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(r.Out.substr(start, end - start));
    }
    EXPECT_EQ(start, r.Out.size()) << "the output ends with its last line";
    EXPECT_EQ(SortedRun(lines), ExpectedRun("Encrypting folder - " + Dir.Path(), expected));
    for (const auto& [raw, shown] : characters) {
        EXPECT_EQ(r.Out.find(raw), std::string::npos) << shown << " is in the output as it is";
    }
}

TEST_F(Vekcrypt, EncryptSaysOnStandardErrorWhatItLeftInTheClearAndWhy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user who cannot write a file";
    }
    constexpr uid_t Nobody = 65534;
    WriteFileBytes(Dir.Join("read-only"), "mode 0444");
    WriteFileBytes(Dir.Join("held"), "another program has it");
    ASSERT_EQ(symlink("sub/a", Dir.Join("link").c_str()), 0);
    for (const std::string& path : {Dir.Path(), Dir.Join("sub"), Dir.Join("sub/a"),
                                    Dir.Join("read-only"), Dir.Join("held")}) {
        ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
    }
    ASSERT_EQ(chmod(Dir.Join("read-only").c_str(), 0444), 0);
    ASSERT_EQ(chmod(Elsewhere.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(PasswordFile.c_str(), 0644), 0);
    std::optional<HeldFile> held(std::in_place, Dir.Join("held"));
    const Result r = RunVekcrypt(Args("encrypt"), "", RLIM_INFINITY, [] {
        if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
            _exit(126);
        }
    });
    held.reset();
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "vekcrypt: 3 files were left unencrypted: 1 read-only, "
                     "1 held by another program, 1 never opened (links and special files)\n");
    // The log is as it always was.
    for (const char* name : {"read-only", "held", "link"}) {
        EXPECT_NE(r.Out.find("File open error - " + Dir.Join(name) + "\n"), std::string::npos)
            << r.Out;
    }
    EXPECT_NE(r.Out.find("File is encrypted - " + Dir.Join("sub/a")), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("read-only")), "mode 0444");

    // Nothing left in the clear: nothing said.
    const Result again = RunVekcrypt({"encrypt", Dir.Join("sub"), "--password-file", PasswordFile});
    EXPECT_EQ(again.Status, 0);
    EXPECT_EQ(again.Err, "");
}

TEST_F(Vekcrypt, UsageAndFolderErrorsAreExitTwo) {
    struct Case {
        std::vector<std::string> Arguments;
        std::string Input;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {{"test", Dir.Join("missing"), "--password-fd", "0"}, "pw\n", "no such folder"},
        {{"shred", Dir.Path()}, "", "unknown command"},
        {{"test"}, "", "expected a command and a folder"},
        {{"test", Dir.Path(), "--password"}, "", "unknown option"},
        {{"test", Dir.Path(), "--password-fd", "0"}, "\n", "empty password"},
        {{"test", Dir.Path()}, "", "no terminal"},
        {{"test", Dir.Path(), "--password-file", Dir.Join("none")}, "", "cannot read"},
        // Read no further than the key schedule uses: /dev/zero must not fill the memory.
        {{"test", Dir.Path(), "--password-fd", "0"}, std::string(300000, 'x'), "longer than"},
    };
    for (const Case& c : cases) {
        const Result r = RunVekcrypt(c.Arguments, c.Input);
        EXPECT_EQ(r.Status, 2) << c.Message;
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "") << c.Message;
    }
    const Result help = RunVekcrypt({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("Usage: vekcrypt COMMAND FOLDER"), std::string::npos);
}

TEST_F(Vekcrypt, FileErrorIsExitTwoNamingTheFileAndTheReason) {
    fs::remove(Dir.Join("sub/a"));
    const std::string container = Dir.Join("sub/report.txt");
    WriteFileBytes(container, PatternBytes(5000, 2));
    ASSERT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);
    const std::string before = ReadFileBytes(container);
    // The record of the container cannot be written: no file may grow that far.
    const Result r = RunVekcrypt(Args("decrypt"), "", 1000);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Out, Lines({"Decrypting folder - " + Dir.Path(),
                            "Command is failed - " + Dir.Path(), ""}));
    EXPECT_NE(r.Err.find("read or write error"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("File: " + container), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(std::string("write failed: ") + std::strerror(EFBIG)), std::string::npos)
        << r.Err;
    EXPECT_EQ(ReadFileBytes(container), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Join("sub")), fs::directory_iterator()), 1)
        << "no record is left behind";
}

TEST_F(Vekcrypt, FilesMoveBetweenTheWindowsCommandsAndVekcrypt) {
    // The window keys with NFC bytes of what was typed; vekcrypt gets the
    // decomposed spelling and must arrive at the same bytes.
    const std::string composed = "p\xc3\xa4ss";
    WriteFileBytes(PasswordFile, "pa\xcc\x88ss\n");
    CommandRig window(PasswordBytes(composed));
    window.Run(FolderCommand::Encrypt, Dir.Path());
    Result r = RunVekcrypt(Args("decrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), PatternBytes(70000, 1));

    ASSERT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);
    EXPECT_EQ(window.Run(FolderCommand::Decrypt, Dir.Path()),
              (std::vector<std::string>{"Decrypting folder - " + Dir.Path(),
                                        "File is decrypted - " + Dir.Join("sub/a"), ""}));
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), PatternBytes(70000, 1));
}

TEST_F(Vekcrypt, AsksTwiceOnTheTerminalWithoutEcho) {
    // Types typed at both prompts of an encrypt; what the terminal showed,
    // and the exit status.
    const auto encryptAtTerminal = [&](const std::string& typed) {
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            execl(VEKCRYPT_PATH, VEKCRYPT_PATH, "encrypt", Dir.Path().c_str(), nullptr);
            _exit(127);
        }
        std::string seen;
        const auto readUntil = [&](const std::string& text) {
            char buffer[256];
            while (seen.find(text) == std::string::npos) {
                pollfd ready{terminal, POLLIN, 0};
                if (poll(&ready, 1, 10000) <= 0) {
                    return false;
                }
                const ssize_t count = read(terminal, buffer, sizeof buffer);
                if (count <= 0) {
                    return false;
                }
                seen.append(buffer, static_cast<std::size_t>(count));
            }
            return true;
        };
        const std::string line = typed + "\n";
        EXPECT_TRUE(readUntil("Enter Password: ")) << seen;
        (void)!write(terminal, line.data(), line.size());
        EXPECT_TRUE(readUntil("Verify Password: ")) << seen;
        (void)!write(terminal, line.data(), line.size());
        readUntil(std::string(1, '\0')); // never printed: reads all, to its end
        int status = 0;
        waitpid(child, &status, 0);
        close(terminal);
        return std::make_pair(seen, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    };

    const auto [seen, status] = encryptAtTerminal("typed secret");
    EXPECT_EQ(status, 0);
    EXPECT_NE(seen.find("File is encrypted - " + Dir.Join("sub/a")), std::string::npos) << seen;
    EXPECT_EQ(seen.find("typed secret"), std::string::npos) << "the password was echoed";
    WriteFileBytes(PasswordFile, "typed secret\n");
    EXPECT_EQ(RunVekcrypt(Args("test")).Status, 0);
    ASSERT_EQ(RunVekcrypt(Args("decrypt")).Status, 0);

    // A tab goes into the line as typed, and Encrypt refuses it.
    const auto [refusal, refusedStatus] = encryptAtTerminal("typed\tsecret");
    EXPECT_EQ(refusedStatus, 2);
    EXPECT_NE(refusal.find("vekcrypt: the password from the terminal is refused: a password "
                           "cannot hold a tab"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), PatternBytes(70000, 1));
}

namespace {

class VekcryptInterrupted : public Vekcrypt {
protected:
    void SetUp() override {
        if (ReducedTests()) {
            GTEST_SKIP() << "the same on every machine; left to the native run";
        }
        Vekcrypt::SetUp();
        // The root's big file comes first; the sub-folder's files after it.
        if (Big.empty()) {
            Big = PatternBytes(48 << 20, 77);
        }
        WriteFileBytes(Dir.Join("big"), Big);
        for (int i = 0; i < 20; ++i) {
            WriteFileBytes(Dir.Join("sub/small" + std::to_string(i)), PatternBytes(3000, i));
        }
    }
    // Every file is its plaintext again after a decrypt, and nothing else is left.
    void ExpectAllRestored() {
        const Result r = RunVekcrypt(Args("decrypt"));
        EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
        EXPECT_EQ(ReadFileBytes(Dir.Join("big")), Big);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(ReadFileBytes(Dir.Join("sub/small" + std::to_string(i))),
                      PatternBytes(3000, i));
        }
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(Dir.Path())) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 22u) << "a record or a side file was left";
    }
    std::string Big;
};

} // namespace

TEST_F(VekcryptInterrupted, StopsAfterTheFileInProgressOnASignal) {

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        SetUp();
        TempDir outputs;
        Background run(Args("encrypt"), outputs.Path());
        ASSERT_TRUE(WaitForRecord(Dir.Path()));
        run.Signal(signal);
        EXPECT_EQ(run.Wait(), 128 + signal) << run.Err();
        EXPECT_NE(run.Err().find(strsignal(signal)), std::string::npos) << run.Err();
        EXPECT_EQ(run.Err().rfind("vekcrypt: stopping after the file in progress", 0), 0u)
            << run.Err();
        // The file in progress is committed, the walk stopped, the closing
        // lines are there.
        const std::string out = run.Out();
        EXPECT_NE(out.find("File is encrypted - " + Dir.Join("big") + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Command is stopped - " + Dir.Path() + "\n\n"), std::string::npos)
            << out;
        EXPECT_EQ(ReadFileBytes(Dir.Join("sub/small0")), PatternBytes(3000, 0));
        ExpectAllRestored();
    }
}

TEST_F(VekcryptInterrupted, AKilledEncryptLosesNothing) {

    // Killed at several moments of the big file's change: while its record
    // is written or flushed, and once the rewrite in place has begun.
    const std::string signature("VEK Encrypt 1.0\0", 16);
    for (const int delayMs : {0, 20, 60, -1}) {
        SCOPED_TRACE(delayMs);
        SetUp();
        TempDir outputs;
        Background run(Args("encrypt"), outputs.Path());
        ASSERT_TRUE(WaitForRecord(Dir.Path()));
        if (delayMs >= 0) {
            usleep(static_cast<useconds_t>(delayMs) * 1000);
        } else {
            const int big = open(Dir.Join("big").c_str(), O_RDONLY);
            char head[16] = {};
            while (pread(big, head, sizeof head, 0) == 16 && signature.compare(0, 16, head, 16) != 0) {
            }
            close(big);
        }
        run.Signal(SIGKILL);
        run.Wait();
        ExpectAllRestored();
    }
}

namespace {

// One command of this process and one vekcrypt run on the same tree at the
// same time: the other program's run comes in the middle of every call of
// this one in turn.
class TwoCommandsAtOnce : public Vekcrypt {
protected:

    void MakeTree() {
        fs::remove_all(Dir.Path());
        fs::create_directories(Dir.Join("sub"));
        for (const auto& [name, mode] : Modes) {
            WriteFileBytes(Dir.Join(name), PatternBytes(5000 + name.size(), 3));
        }
        Rig.Run(FolderCommand::Encrypt, Dir.Path());
        for (const auto& [name, mode] : Modes) {
            chmod(Dir.Join(name).c_str(), mode);
        }
    }

    // Runs ours, with vekcrypt's whole run at ours' call n; false once ours
    // ended before call n.
    bool Interleave(FolderCommand ours, const char* theirs, int n) {
        FaultyFileSystem seam;
        int calls = 0;
        bool reached = false;
        seam.OnCall = [&](FsOp) {
            if (++calls == n) {
                reached = true;
                const Result r = RunVekcrypt(Args(theirs));
                EXPECT_LE(r.Status, 1) << r.Err;
            }
        };
        ScopedPlatform scoped(seam);
        Rig.Run(ours, Dir.Path());
        return reached;
    }

    void ExpectEveryFileWhole(const std::string& context) {
        Rig.Run(FolderCommand::Decrypt, Dir.Path());
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(Dir.Path())) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, Modes.size()) << "a stray file after " << context;
        for (const auto& [name, mode] : Modes) {
            EXPECT_EQ(ReadFileBytes(Dir.Join(name)), PatternBytes(5000 + name.size(), 3))
                << name << " after " << context;
            struct stat info {};
            stat(Dir.Join(name).c_str(), &info);
            EXPECT_EQ(info.st_mode & 07777, mode) << name << " after " << context;
        }
    }

    CommandRig Rig{PasswordBytes("from a file")};
    const std::map<std::string, mode_t> Modes = {
        {"report.txt", 0640}, {"report.doc", 0600}, {"sub/notes", 0444}, {"sub/data.0", 0604}};
};

} // namespace

TEST_F(TwoCommandsAtOnce, NothingIsLostOrDamaged) {
    if (ReducedTests()) {
        GTEST_SKIP() << "the same on every machine; left to the native run";
    }

    const struct {
        FolderCommand Ours;
        const char* Theirs;
    } pairs[] = {
        {FolderCommand::Decrypt, "decrypt"},
        {FolderCommand::Encrypt, "decrypt"},
        {FolderCommand::Decrypt, "encrypt"},
    };
    for (const auto& pair : pairs) {
        for (int n = 1;; ++n) {
            MakeTree();
            if (pair.Ours == FolderCommand::Encrypt) {
                Rig.Run(FolderCommand::Decrypt, Dir.Path());
            }
            const std::string context = std::string("ours ") +
                                        (pair.Ours == FolderCommand::Encrypt ? "encrypt" : "decrypt") +
                                        ", theirs " + pair.Theirs + " at call " + std::to_string(n);
            const bool reached = Interleave(pair.Ours, pair.Theirs, n);
            ExpectEveryFileWhole(context);
            if (!reached || HasFailure()) {
                break;
            }
        }
    }
}

TEST_F(Vekcrypt, AnErrorWhileSettingThePasswordIsExitTwo) {
    // Under the emulator vekcrypt runs with the emulator's own library path.
    if (ReducedTests()) {
        GTEST_SKIP() << "the same on every machine; left to the native run";
    }
    // ICU's file name on a library without its functions: composing a
    // password beyond ASCII fails with an exception.
    const std::string libraries = Elsewhere.Join("lib");
    fs::create_directories(libraries);
    fs::copy_file(FAKE_ICU_PATH, libraries + "/libicuuc.so." U_ICU_VERSION_SHORT);
    WriteFileBytes(PasswordFile, "p\xc3\xa4ss\n");
    const Result r = RunVekcrypt(Args("test"), "", RLIM_INFINITY,
                                 [&] { setenv("LD_LIBRARY_PATH", libraries.c_str(), 1); });
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Err.find("cannot set the password: Unicode support lacks"), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Out, "");
}

TEST_F(Vekcrypt, ALostLogStopsTheCommandWithExitTwo) {
    // Enough files that their lines overflow the output buffer well before
    // the end, so the failed write shows during the walk, and few open
    // files allowed, which makes batches of about 140 files: the first
    // batch's lines come out once the second is committed, before the last
    // file.
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(
            Dir.Join("a file whose name fills much of its log line " + std::to_string(i)));
        WriteFileBytes(files.back(), "plain " + std::to_string(i) + std::string(20000, '.'));
    }
    const std::map<std::string, std::function<void()>> outputs = {
        {"a full disk", [] { dup2(open("/dev/full", O_WRONLY), 1); }},
        {"a pipe its reader closed",
         [] {
             int ends[2];
             (void)!pipe(ends);
             close(ends[0]);
             dup2(ends[1], 1);
         }},
        {"a closed descriptor", [] { close(1); }},
    };
    for (const auto& [name, redirect] : outputs) {
        const auto fewOpenFiles = [redirect = redirect] {
            const rlimit limit{700, 700};
            setrlimit(RLIMIT_NOFILE, &limit);
            redirect();
        };
        const Result r = RunVekcrypt(Args("encrypt"), "", RLIM_INFINITY, fewOpenFiles);
        EXPECT_EQ(r.Status, 2) << name;
        EXPECT_NE(r.Err.find("cannot write to standard output"), std::string::npos)
            << name << ": " << r.Err;
        const auto plain = std::count_if(files.begin(), files.end(), [](const std::string& file) {
            return ReadFileBytes(file).rfind("plain ", 0) == 0;
        });
        EXPECT_GT(plain, 0) << name << ": the command went on without its log";
        // What was lost is said as it is, and the files never reached are
        // counted, not guessed: the fixture's own file among them.
        const std::string left =
            std::to_string(plain + (ReadFileBytes(Dir.Join("sub/a")).rfind(SignatureBytes, 0) == 0
                                        ? 0
                                        : 1));
        EXPECT_NE(r.Err.find(left + " files were left unencrypted: " + left +
                             " not reached: the command was stopped"),
                  std::string::npos)
            << name << ": " << r.Err;
        EXPECT_EQ(r.Err.find("not touched"), std::string::npos) << name << ": " << r.Err;
        ASSERT_EQ(RunVekcrypt(Args("decrypt")).Status, 0) << name;
    }
    const Result help =
        RunVekcrypt({"--help"}, "", RLIM_INFINITY, [] { dup2(open("/dev/full", O_WRONLY), 1); });
    EXPECT_EQ(help.Status, 2);
}

TEST_F(Vekcrypt, ASparseFileComesBackAsSparseAsItWas) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount an ext4 disk of its own";
    }
    // ext4 on a loop device of its own: the temporary folder's file system
    // may keep no holes, or count its blocks otherwise.
    const std::string image = Elsewhere.Join("disk.img");
    const std::string mountPoint = Elsewhere.Join("mnt");
    fs::create_directories(mountPoint);
    const auto shell = [](const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!shell("truncate -s 256M " + image + " && mkfs.ext4 -q -F -b 4096 " + image) ||
        !shell("mount -o loop " + image + " " + mountPoint)) {
        GTEST_SKIP() << "cannot mount an ext4 disk on a loop device here";
    }
    struct Unmount {
        std::function<void()> Run;
        ~Unmount() { Run(); }
    } unmount{[&] { shell("umount -d " + mountPoint); }};

    // 64 MiB with a few KiB of data at the start, across a block boundary
    // in the middle, and at the end; the rest holes.
    constexpr off_t Length = off_t{64} << 20;
    const std::string folder = mountPoint + "/data";
    const std::string path = folder + "/sparse";
    fs::create_directories(folder);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    for (const auto& [at, bytes] : std::vector<std::pair<off_t, std::string>>{
             {0, PatternBytes(3000, 1)},
             {Length / 2 - 1000, PatternBytes(5000, 2)},
             {Length - 2000, PatternBytes(2000, 3)}}) {
        ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), at),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(fsync(file), 0);
    close(file);
    const std::string plain = ReadFileBytes(path);
    const auto allocated = [&] {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return static_cast<long long>(info.st_blocks) * 512;
    };
    const long long before = allocated();

    Result r = RunVekcrypt({"encrypt", folder, "--password-file", PasswordFile});
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_GE(allocated(), Length) << "the container takes every block";
    r = RunVekcrypt({"decrypt", folder, "--password-file", PasswordFile});
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    // A block more at most for the file system's map of the blocks, which
    // the fully allocated container made deeper.
    EXPECT_LE(allocated(), before + 4096) << "allocated before: " << before;
    EXPECT_TRUE(ReadFileBytes(path) == plain) << "the bytes differ";
}
