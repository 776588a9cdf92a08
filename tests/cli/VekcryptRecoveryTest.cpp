// What a crash leaves, met by real vekcrypt runs as hostile and unlucky
// users meet it: records another user planted, a disk back under another
// device number, a copied folder, an edit after the crash, a file another
// program appends to, a folder where no record can be made; and the ways a
// run ends on a signal.

#include "CommandRig.h"
#include "JournalRecord.h"
#include "LeftRecords.h"
#include "PasswordBytes.h"
#include "VekcryptRun.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <termios.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

// In a forked child: runs work as another user, and waits for it.
void AsNobody(const std::function<void()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
            _exit(126);
        }
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as another user";
}

class VekcryptRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(Dir.Join("notes.txt"), Plain);
        WriteFileBytes(Dir.Join("other"), "another file");
        WriteFileBytes(PasswordFile, "from a file\n");
    }

    std::vector<std::string> Args(const char* command, const std::string& folder = {}) const {
        return {command, folder.empty() ? Dir.Path() : folder, "--password-file", PasswordFile};
    }

    // What Encrypt cut short leaves of notes.txt in folder: its first page
    // rewritten, and the record that holds its container.
    void LeaveHalfDone(const std::string& folder) {
        const std::string path = folder + "/notes.txt";
        ASSERT_EQ(EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
        Container = ReadFileBytes(path);
        WriteFileBytes(path, Container.substr(0, 4096) + Plain.substr(4096));
        LeaveRecord(folder, {{"notes.txt", Container}});
    }

    TempDir Dir;
    TempDir Elsewhere;
    const std::string PasswordFile = Elsewhere.Join("password");
    CommandRig Rig{PasswordBytes("from a file")};
    const std::string Plain = PatternBytes(100000, 9);
    std::string Container;
};

} // namespace

TEST_F(VekcryptRecovery, RecordsPlantedByAnotherUserAreReportedAndNeverActedOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a second user";
    }
    // A shared folder that everyone may write, sticky like /tmp.
    ASSERT_EQ(chmod(Dir.Path().c_str(), 01777), 0);
    WriteFileBytes(Dir.Join("run.sh"), "#!/bin/sh\necho mine\n");
    const std::string attackers = "#!/bin/sh\necho the attacker's\n";
    // The layout is documented and the checksum no secret: the record is
    // as genuine as one of ours, but another user wrote it.
    AsNobody([&] { LeaveRecord(Dir.Path(), {{"notes.txt", ""}, {"run.sh", attackers}}); });
    const std::vector<std::string> records = RecordsIn(Dir.Path());
    ASSERT_EQ(records.size(), 1u);
    const std::string recordBytes = ReadFileBytes(records.front());

    for (const char* command : {"encrypt", "test", "decrypt"}) {
        SCOPED_TRACE(command);
        const Result r = RunVekcrypt(Args(command));
        EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
        EXPECT_NE(r.Out.find("Record is not trusted - " + records.front() + "\n"),
                  std::string::npos)
            << r.Out;
    }
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Plain);
    EXPECT_EQ(ReadFileBytes(Dir.Join("run.sh")), "#!/bin/sh\necho mine\n");
    EXPECT_EQ(ReadFileBytes(records.front()), recordBytes) << "never changed";
    struct stat info {};
    ASSERT_EQ(stat(records.front().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, Nobody);
}

TEST_F(VekcryptRecovery, ADiskBackUnderAnotherDeviceNumberIsRecovered) {
    if (geteuid() != 0 || ReducedTests()) {
        GTEST_SKIP() << "needs root and loop devices";
    }
    // A small ext4 disk, attached, then attached again while its first
    // device is taken: as a USB disk plugged into another port.
    const std::string image = Elsewhere.Join("disk.img");
    const std::string holder = Elsewhere.Join("holder.img");
    const std::string mountPoint = Elsewhere.Join("mnt");
    fs::create_directories(mountPoint);
    const auto shell = [](const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!shell("truncate -s 32M " + image + " && mkfs.ext4 -q -F " + image) ||
        !shell("truncate -s 1M " + holder) ||
        !shell("mount -o loop " + image + " " + mountPoint)) {
        GTEST_SKIP() << "cannot mount a loop device here";
    }
    struct stat first {};
    stat(mountPoint.c_str(), &first);
    const std::string folder = mountPoint + "/data";
    fs::create_directories(folder);
    WriteFileBytes(folder + "/notes.txt", Plain);
    LeaveHalfDone(folder);
    ASSERT_TRUE(shell("umount -d " + mountPoint));
    // Take the device it had, so that it comes back on another.
    const std::string loopName = "/dev/loop" + std::to_string(minor(first.st_dev));
    const bool held = shell("losetup " + loopName + " " + holder);
    ASSERT_TRUE(shell("mount -o loop " + image + " " + mountPoint));
    struct stat second {};
    stat(mountPoint.c_str(), &second);
    const Result tested = RunVekcrypt(Args("test", folder));
    const Result encrypted = RunVekcrypt(Args("encrypt", folder));
    const Result decrypted = RunVekcrypt(Args("decrypt", folder));
    const std::string restored = ReadFileBytes(folder + "/notes.txt");
    const std::size_t left = RecordsIn(folder).size();
    shell("umount -d " + mountPoint);
    if (held) {
        shell("losetup -d " + loopName);
    }
    EXPECT_NE(second.st_dev, first.st_dev) << "the disk came back on the same device";
    EXPECT_EQ(tested.Status, 1);
    EXPECT_NE(tested.Out.find("File needs recovery - " + folder + "/notes.txt"), std::string::npos)
        << tested.Out;
    EXPECT_EQ(encrypted.Status, 0) << encrypted.Out << encrypted.Err;
    EXPECT_NE(encrypted.Out.find("File is recovered - " + folder + "/notes.txt"), std::string::npos)
        << encrypted.Out;
    EXPECT_EQ(decrypted.Status, 0) << decrypted.Out << decrypted.Err;
    EXPECT_EQ(restored, Plain);
    EXPECT_EQ(left, 0u);
}

TEST_F(VekcryptRecovery, AFolderCopiedAfterACrashIsRecovered) {
    LeaveHalfDone(Dir.Path());
    TempDir copyBase;
    const std::string copy = copyBase.Join("copy");
    ASSERT_EQ(std::system(("cp -a " + Dir.Path() + " " + copy).c_str()), 0);
    const Result r = RunVekcrypt(Args("encrypt", copy));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is recovered - " + copy + "/notes.txt\n"), std::string::npos)
        << r.Out;
    EXPECT_EQ(RunVekcrypt(Args("decrypt", copy)).Status, 0);
    EXPECT_EQ(ReadFileBytes(copy + "/notes.txt"), Plain);
    EXPECT_TRUE(RecordsIn(copy).empty());
}

TEST_F(VekcryptRecovery, AnEditAfterACrashIsKeptUntilTheUserChooses) {
    LeaveHalfDone(Dir.Path());
    const std::string edited = "the user's new text\n" + Plain;
    WriteFileBytes(Dir.Join("notes.txt"), edited);
    const std::string line =
        "File needs recovery, it was changed since - " + Dir.Join("notes.txt") + "\n";
    for (const char* command : {"encrypt", "test", "decrypt"}) {
        SCOPED_TRACE(command);
        const Result r = RunVekcrypt(Args(command));
        EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
        EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
        EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), edited);
    }
    EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u);

    // Asked first, and nothing happens without a yes.
    EXPECT_EQ(RunVekcrypt({"resolve", Dir.Path(), "--discard"}).Status, 2) << "no terminal";
    EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u);
    const Result resolved = RunVekcrypt({"resolve", Dir.Path(), "--discard", "--yes"});
    EXPECT_EQ(resolved.Status, 0) << resolved.Err;
    EXPECT_EQ(resolved.Out, Lines({"Discarding records - " + Dir.Path(),
                                   "Record is discarded, file kept as it is - " +
                                       Dir.Join("notes.txt"),
                                   ""}));
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
    EXPECT_EQ(RunVekcrypt(Args("encrypt")).Status, 0);
    EXPECT_EQ(RunVekcrypt(Args("decrypt")).Status, 0);
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), edited);
}

TEST_F(VekcryptRecovery, PuttingTheContainerBackIsTheOtherWayOut) {
    LeaveHalfDone(Dir.Path());
    WriteFileBytes(Dir.Join("notes.txt"), "edited");
    const Result r = RunVekcrypt({"resolve", Dir.Path(), "--put-back", "--yes"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, Lines({"Putting containers back - " + Dir.Path(),
                            "File is recovered - " + Dir.Join("notes.txt"), ""}));
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Container);
    EXPECT_EQ(RunVekcrypt({"resolve", Dir.Path(), "--put-back"}).Out,
              "No file below " + Dir.Path() + " is on record.\n");
}

TEST_F(VekcryptRecovery, AFailureDuringRecoveryNamesTheFile) {
    LeaveHalfDone(Dir.Path());
    // A disk that refuses to let the file grow back to its container.
    const Result refused = RunVekcrypt(Args("encrypt"), "", 50000);
    EXPECT_EQ(refused.Status, 2) << refused.Out;
    EXPECT_NE(refused.Err.find(Dir.Join("notes.txt")), std::string::npos) << refused.Err;
    const Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Container);
}

TEST_F(VekcryptRecovery, AFileMadeSinceUnderAFreedInodeIsNotTakenForAnother) {
    // Decrypt cut short at its first flush: the container untouched, its
    // record whole. Then the user makes an unrelated file, which may well
    // get an inode number just freed.
    ASSERT_EQ(EncryptFile(At(Dir.Join("notes.txt")), Rig.PasswordCrypt, SeedValueA()),
              FileOutcome::Encrypted);
    Container = ReadFileBytes(Dir.Join("notes.txt"));
    LeaveRecord(Dir.Path(), {{"notes.txt", Container}});
    WriteFileBytes(Dir.Join("notes.0"), "unrelated");
    const Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Container);
    EXPECT_EQ(RunVekcrypt(Args("decrypt")).Status, 0);
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Plain);
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.0")), "unrelated");
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(VekcryptRecovery, AFileAnotherProgramAppendsToKeepsEveryByte) {
    if (ReducedTests()) {
        GTEST_SKIP() << "the same on every machine; left to the native run";
    }
    const std::string big = Dir.Join("big.log");
    const std::string start = PatternBytes(32 << 20, 5);
    WriteFileBytes(big, start);
    // Appends numbered lines until it is stopped, ignoring any lock.
    const pid_t appender = fork();
    if (appender == 0) {
        const int fd = open(big.c_str(), O_WRONLY | O_APPEND);
        for (unsigned long n = 0;; ++n) {
            const std::string line = "line " + std::to_string(n) + "\n";
            (void)!write(fd, line.data(), line.size());
            usleep(200);
        }
    }
    const Result r = RunVekcrypt(Args("encrypt"));
    kill(appender, SIGKILL);
    waitpid(appender, nullptr, 0);
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    // The appender has it open: no lease can be had, and the file is held.
    // Without leases the change is seen before the rewrite.
    const std::string line = LeasesWork(Dir.Path()) ? "File open error - "
                                                    : "File is left as another program changed it - ";
    EXPECT_NE(r.Out.find(line + big + "\n"), std::string::npos) << r.Out;
    const std::string now = ReadFileBytes(big);
    ASSERT_GT(now.size(), start.size());
    EXPECT_TRUE(now.compare(0, start.size(), start) == 0) << "the file was cut or rewritten";
    std::string expected;
    for (unsigned long n = 0; start.size() + expected.size() < now.size(); ++n) {
        expected += "line " + std::to_string(n) + "\n";
    }
    EXPECT_TRUE(now.compare(start.size(), std::string::npos, expected) == 0)
        << "appended lines were lost";
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(VekcryptRecovery, AFolderWhereNoRecordCanBeMadeIsALineAndTheWalkGoesOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a second user";
    }
    // The user's folder, with a sub-folder the user may not write in,
    // holding a file the user may write.
    fs::create_directories(Dir.Join("sub"));
    WriteFileBytes(Dir.Join("sub/a"), "in a read-only folder");
    for (const std::string& path : {Dir.Path(), Dir.Join("notes.txt"), Dir.Join("other"),
                                    Dir.Join("sub/a")}) {
        ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
    }
    const Result r = RunVekcrypt({"encrypt", Dir.Path(), "--password-fd", "0"}, "secret\n",
                                 RLIM_INFINITY, [] {
                                     if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 ||
                                         setuid(Nobody) != 0) {
                                         _exit(126);
                                     }
                                 });
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is left as it is, no record can be made - " + Dir.Join("sub/a")),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("File is encrypted - " + Dir.Join("notes.txt")), std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("sub/a")), "in a read-only folder");
}

TEST_F(VekcryptRecovery, EchoComesBackWhenThePromptIsInterrupted) {
    for (const char* key : {"\x03", "\x1c"}) { // Ctrl-C, Ctrl-backslash
        SCOPED_TRACE(static_cast<int>(key[0]));
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            ExecVekcrypt({"encrypt", Dir.Path()});
        }
        std::string seen;
        char buffer[256];
        while (seen.find("Enter Password: ") == std::string::npos) {
            pollfd ready{terminal, POLLIN, 0};
            ASSERT_GT(poll(&ready, 1, 10000), 0) << seen;
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            ASSERT_GT(count, 0);
            seen.append(buffer, static_cast<std::size_t>(count));
        }
        (void)!write(terminal, key, 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        termios now{};
        ASSERT_EQ(tcgetattr(terminal, &now), 0);
        EXPECT_NE(now.c_lflag & ECHO, 0u) << "the terminal was left without echo";
        close(terminal);
    }
}

namespace {

class VekcryptSignals : public VekcryptRecovery {
protected:
    void SetUp() override {
        if (ReducedTests()) {
            GTEST_SKIP() << "the same on every machine; left to the native run";
        }
        VekcryptRecovery::SetUp();
        WriteFileBytes(Dir.Join("big"), PatternBytes(24 << 20, 3));
        fs::create_directories(Dir.Join("sub"));
        for (int i = 0; i < 50; ++i) {
            WriteFileBytes(Dir.Join("sub/small" + std::to_string(i)), PatternBytes(3000, i));
        }
    }
};

} // namespace

TEST_F(VekcryptSignals, ASecondSignalOfAnyKindEndsTheRunAtOnce) {
    TempDir outputs;
    Background run(Args("encrypt"), outputs.Path());
    ASSERT_TRUE(WaitForRecord(Dir.Path()));
    run.Signal(SIGTERM);
    usleep(1000);
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 128 + SIGINT) << "killed by the second signal";
    EXPECT_EQ(RunVekcrypt(Args("decrypt")).Status, 0);
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Plain);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(VekcryptSignals, EveryStopStatusComesWithTheStopLine) {
    // Signals at moments spread over a whole run, recovery and the last
    // commit included: status and log always agree.
    std::mt19937 random(17);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int round = 0; round < 12; ++round) {
        const int signal = signals[round % 3];
        const auto delay = std::uniform_int_distribution<int>(0, 400)(random);
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay) + " ms");
        TempDir outputs;
        Background run(Args(round % 2 == 0 ? "encrypt" : "decrypt"), outputs.Path());
        usleep(static_cast<useconds_t>(delay) * 1000);
        run.Signal(signal);
        const int status = run.Wait();
        const bool stopLine = run.Out().find("Command is stopped - " + Dir.Path() + "\n\n") !=
                              std::string::npos;
        if (run.Killed) {
            // Only before its handlers were in place, when it had done nothing.
            EXPECT_EQ(run.Out(), "");
            continue;
        }
        EXPECT_EQ(status == 128 + signal, stopLine) << status << "\n" << run.Out() << run.Err();
        EXPECT_LE(status, 128 + signal);
    }
}

namespace {

// Two users who share a group-writable folder: a victim whose command was
// cut short, and an attacker who may create and rename in the folder.
constexpr uid_t Victim = 4001;
constexpr uid_t Attacker = 4002;
constexpr gid_t Shared = 4000;

void AsUser(uid_t user, const std::function<void()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        const gid_t groups[] = {Shared};
        if (setgroups(1, groups) != 0 || setgid(Shared) != 0 || setuid(user) != 0) {
            _exit(126);
        }
        umask(002);
        work();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as user " << user;
}

// vekcrypt run as user.
Result RunAs(uid_t user, const std::vector<std::string>& arguments) {
    return RunVekcrypt(arguments, "", RLIM_INFINITY, [user] {
        const gid_t groups[] = {Shared};
        if (setgroups(1, groups) != 0 || setgid(Shared) != 0 || setuid(user) != 0) {
            _exit(126);
        }
    });
}

class SharedFolderRecovery : public VekcryptRecovery {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run as two users";
        }
        VekcryptRecovery::SetUp();
        // The victim's half-done file in a folder the group may write.
        LeaveHalfDone(Dir.Path());
        fs::remove(RecordsIn(Dir.Path()).front());
        for (const std::string& path : {Dir.Path(), Dir.Join("notes.txt"), Dir.Join("other")}) {
            ASSERT_EQ(chown(path.c_str(), Victim, Shared), 0);
        }
        ASSERT_EQ(chmod(Dir.Path().c_str(), 02775), 0);
        ASSERT_EQ(chmod(Elsewhere.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(PasswordFile.c_str(), 0644), 0);
    }
    // The attacker puts a file of their own where the victim's was.
    void SwapInTheAttackersFile() {
        AsUser(Attacker, [&] {
            fs::rename(Dir.Join("notes.txt"), Dir.Join("moved away"));
            WriteFileBytes(Dir.Join("notes.txt"), Attackers);
            chmod(Dir.Join("notes.txt").c_str(), 0666);
        });
    }
    void ExpectTheAttackersFileAsItWas() {
        EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Attackers);
        struct stat info {};
        ASSERT_EQ(stat(Dir.Join("notes.txt").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, Attacker);
    }
    const std::string Attackers = "the attacker's own file";
    const std::string NotYours = "File needs recovery, it is not yours - ";
};

} // namespace

TEST_F(SharedFolderRecovery, AFileSwappedInByAnotherUserNeverGetsTheContainer) {
    AsUser(Victim, [&] { LeaveRecord(Dir.Path(), {{"notes.txt", Container}}); });
    SwapInTheAttackersFile();
    for (const char* command : {"decrypt", "encrypt"}) {
        const Result r = RunAs(Victim, Args(command));
        EXPECT_EQ(r.Status, 1) << command << r.Out << r.Err;
        EXPECT_NE(r.Out.find(NotYours + Dir.Join("notes.txt") + "\n"), std::string::npos) << r.Out;
    }
    const Result putBack = RunAs(Victim, {"resolve", Dir.Path(), "--put-back", "--yes"});
    EXPECT_EQ(putBack.Status, 1) << putBack.Out << putBack.Err;
    EXPECT_NE(putBack.Out.find(NotYours + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << putBack.Out;
    ExpectTheAttackersFileAsItWas();
    ASSERT_EQ(RecordsIn(Dir.Path()).size(), 1u) << "the record stays for the user to decide";

    // Only discarding lets the record go, and it leaves the file alone.
    const Result discarded = RunAs(Victim, {"resolve", Dir.Path(), "--discard", "--yes"});
    EXPECT_EQ(discarded.Status, 0) << discarded.Out << discarded.Err;
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
    ExpectTheAttackersFileAsItWas();
}

TEST_F(SharedFolderRecovery, RootPutsBackOnlyIntoTheFileOfTheOwnerOnRecord) {
    // Root's command on the victim's folder was cut short: the record is
    // root's and names the victim as the file's owner.
    LeaveRecord(Dir.Path(), {{"notes.txt", Container}}, Victim);
    const std::string record = RecordsIn(Dir.Path()).front();
    const std::string halfDone = ReadFileBytes(Dir.Join("notes.txt"));
    SwapInTheAttackersFile();
    Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(NotYours + Dir.Join("notes.txt") + "\n"), std::string::npos) << r.Out;
    ExpectTheAttackersFileAsItWas();

    // The victim's own file back under its name: recovered as ever.
    fs::rename(Dir.Join("notes.txt"), Dir.Join("the attacker's"));
    fs::rename(Dir.Join("moved away"), Dir.Join("notes.txt"));
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), halfDone);
    r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is recovered - " + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << r.Out;
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(VekcryptRecovery, AFileSettledIsNoLongerBoundByItsRecord) {
    // Three files of one record: one half-done, one whose rewrite ended, one
    // edited since the crash.
    LeaveHalfDone(Dir.Path());
    fs::remove(RecordsIn(Dir.Path()).front());
    WriteFileBytes(Dir.Join("done"), "finished before the crash");
    WriteFileBytes(Dir.Join("edited"), "edited before");
    ASSERT_EQ(EncryptFile(At(Dir.Join("done")), Rig.PasswordCrypt, SeedValueA()),
              FileOutcome::Encrypted);
    ASSERT_EQ(EncryptFile(At(Dir.Join("edited")), Rig.PasswordCrypt, SeedValueA()),
              FileOutcome::Encrypted);
    const std::string editedContainer = ReadFileBytes(Dir.Join("edited"));
    LeaveRecord(Dir.Path(), {{"notes.txt", Container},
                             {"done", ReadFileBytes(Dir.Join("done"))},
                             {"edited", editedContainer}});
    WriteFileBytes(Dir.Join("edited"), "the user's edit since");

    Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is recovered - " + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << r.Out;
    // Settled once: a later run finds them bound no more.
    r = RunVekcrypt(Args("decrypt"));
    EXPECT_EQ(r.Out.find("File is recovered"), std::string::npos) << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Plain);
    EXPECT_EQ(ReadFileBytes(Dir.Join("done")), "finished before the crash");
    WriteFileBytes(Dir.Join("done"), "a later edit");

    // The way out for the edited file reaches no other.
    r = RunVekcrypt({"resolve", Dir.Path(), "--put-back", "--yes"});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, Lines({"Putting containers back - " + Dir.Path(),
                            "File is recovered - " + Dir.Join("edited"), ""}));
    EXPECT_EQ(ReadFileBytes(Dir.Join("edited")), editedContainer);
    EXPECT_EQ(ReadFileBytes(Dir.Join("done")), "a later edit");
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Plain);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(VekcryptRecovery, ResolveReportsWhatItMayNotTrustAndNoWalkEntersIt) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a record as another user";
    }
    ASSERT_EQ(chmod(Dir.Path().c_str(), 01777), 0);
    AsNobody([&] { LeaveRecord(Dir.Path(), {{"notes.txt", ""}}); });
    const std::string planted = RecordsIn(Dir.Path()).front();
    // A folder under a record's name, with a file inside.
    const std::string folder = Dir.Join(Journal::RecordName(0x1234567890abull));
    fs::create_directories(folder);
    WriteFileBytes(folder + "/inside", "stays as it is");

    for (const char* way : {"--put-back", "--discard"}) {
        const Result r = RunVekcrypt({"resolve", Dir.Path(), way, "--yes"});
        EXPECT_EQ(r.Status, 1) << way << r.Out << r.Err;
        for (const std::string& untrusted : {planted, folder}) {
            EXPECT_NE(r.Out.find("Record is not trusted - " + untrusted + "\n"), std::string::npos)
                << way << r.Out;
        }
    }
    const Result encrypted = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(encrypted.Status, 1);
    EXPECT_NE(encrypted.Out.find("Record is not trusted - " + folder + "\n"), std::string::npos)
        << encrypted.Out;
    EXPECT_EQ(ReadFileBytes(folder + "/inside"), "stays as it is");
}

TEST_F(VekcryptRecovery, ARecordOfTheEarlierLayoutIsStillRecovered) {
    LeaveHalfDone(Dir.Path());
    fs::remove(RecordsIn(Dir.Path()).front());
    LeaveRecordOfLayout3(Dir.Path(), {{"notes.txt", Container}});
    const Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is recovered - " + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << r.Out;
    EXPECT_EQ(ReadFileBytes(Dir.Join("notes.txt")), Container);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

namespace {

#if defined(__x86_64__)
constexpr bool CanTrace = true;
// A system call as the tracer sees it when it returns.
struct SystemCall {
    long Number;
    unsigned long long Arguments[3];
    long long Result;
};
SystemCall CallOf(const user_regs_struct& registers) {
    return {static_cast<long>(registers.orig_rax),
            {registers.rdi, registers.rsi, registers.rdx},
            static_cast<long long>(registers.rax)};
}
#else
constexpr bool CanTrace = false;
struct SystemCall {
    long Number;
    unsigned long long Arguments[3];
    long long Result;
};
#endif

// What a tracer does with vekcrypt held at the return of a system call.
enum class Held { GoOn, Kill };

// vekcrypt with arguments, run as user, all of its threads traced as a
// debugger holds a program: at the return of each system call atReturn
// may act while it is held, and says whether it goes on. Returns whether
// it was killed; its output goes to output.
bool RunTraced(const std::vector<std::string>& arguments, uid_t user, const std::string& output,
               const std::function<Held(const SystemCall&)>& atReturn) {
#if defined(__x86_64__)
    const pid_t child = fork();
    if (child == 0) {
        const int none = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(none, 0);
        dup2(out, 1);
        dup2(out, 2);
        setsid();
        const gid_t groups[] = {Shared};
        if (setgroups(1, groups) != 0 || setgid(user == Nobody ? Nobody : Shared) != 0 ||
            setuid(user) != 0) {
            _exit(126);
        }
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        ExecVekcrypt(arguments);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    std::map<pid_t, bool> inCall;
    for (;;) {
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0 || (thread == child && (WIFEXITED(status) || WIFSIGNALED(status)))) {
            return false;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int signal = WSTOPSIG(status);
        int deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            bool& in = inCall[thread];
            in = !in;
            user_regs_struct registers{};
            if (!in && ptrace(PTRACE_GETREGS, thread, nullptr, &registers) == 0 &&
                atReturn(CallOf(registers)) == Held::Kill) {
                kill(child, SIGKILL);
                // Every thread is reaped here, the tracer, before the last.
                for (pid_t gone = 0; gone >= 0;) {
                    gone = waitpid(-1, &status, __WALL);
                    if (gone == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
                        break;
                    }
                }
                return true;
            }
        } else if (signal != SIGTRAP && signal != SIGSTOP) {
            deliver = signal; // the exec's trap and a new thread's stop are the tracer's own
        }
        ptrace(PTRACE_SYSCALL, thread, nullptr, deliver);
    }
#else
    (void)arguments;
    (void)user;
    (void)output;
    (void)atReturn;
    return false;
#endif
}

// Killed at the return of the first system call that lends the owner write
// permission.
bool KilledWhileWriteIsLent(const std::vector<std::string>& arguments, uid_t user,
                            const std::string& output) {
    return RunTraced(arguments, user, output, [](const SystemCall& call) {
        const bool lent =
            call.Number == SYS_fchmod && call.Result == 0 && (call.Arguments[1] & 0200) != 0;
        return lent ? Held::Kill : Held::GoOn;
    });
}

} // namespace

TEST_F(VekcryptRecovery, AKillWhileWritePermissionIsLentLeavesTheContainerReadOnlyAgain) {
    if (geteuid() != 0 || !CanTrace || ReducedTests()) {
        GTEST_SKIP() << "needs root, to run another user, and to trace on x86-64";
    }
    const std::string notes = Dir.Join("notes.txt");
    ASSERT_EQ(EncryptFile(At(notes), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
    const std::string container = ReadFileBytes(notes);
    for (const std::string& path : {Dir.Path(), notes, Dir.Join("other")}) {
        ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
    }
    ASSERT_EQ(chmod(notes.c_str(), 0440), 0);
    ASSERT_EQ(chmod(Elsewhere.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(PasswordFile.c_str(), 0644), 0);
    const auto mode = [&] {
        struct stat info {};
        EXPECT_EQ(stat(notes.c_str(), &info), 0);
        return info.st_mode & 07777;
    };

    // Killed between the two changes of its mode: just as it gained write
    // permission for the owner.
    const std::string output = Elsewhere.Join("output");
    ASSERT_TRUE(KilledWhileWriteIsLent(Args("decrypt"), Nobody, output))
        << "vekcrypt never lent write permission";
    EXPECT_EQ(mode(), 0640u) << "not killed while write permission was lent";
    EXPECT_EQ(ReadFileBytes(notes), container);
    EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u) << "no record to give the permission back";

    const auto asNobody = [](const std::vector<std::string>& arguments) {
        return RunVekcrypt(arguments, "", RLIM_INFINITY, [] {
            if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
                _exit(126);
            }
        });
    };
    Result r = asNobody({"resolve", Dir.Path(), "--put-back", "--yes"});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(mode(), 0440u) << "the permission lent is not taken back";
    EXPECT_EQ(ReadFileBytes(notes), container);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());

    // Killed again, and this time the next Decrypt finds it.
    ASSERT_TRUE(KilledWhileWriteIsLent(Args("decrypt"), Nobody, output));
    EXPECT_EQ(mode(), 0640u);
    r = asNobody(Args("decrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(ReadFileBytes(notes), Plain);
    EXPECT_EQ(mode(), 0440u) << "a read-only container gives a read-only plaintext";
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(VekcryptRecovery, SeventyTwoZerosAddedAfterACrashAreTakenForTheRewritesLostTail) {
    // Encrypt cut short before its first write reached the disk: the file
    // still its plaintext, its record whole. The user then adds exactly as
    // many zeros as a container is longer than its plaintext. That is byte
    // for byte what a crash leaves when it keeps the file's new length but
    // loses the container's tail written past the old end, which the next
    // command must finish: recovery cannot tell the two apart, and puts
    // the container back. The plaintext stays whole in it; the zeros go.
    ASSERT_EQ(EncryptFile(At(Dir.Join("notes.txt")), Rig.PasswordCrypt, SeedValueA()),
              FileOutcome::Encrypted);
    Container = ReadFileBytes(Dir.Join("notes.txt"));
    LeaveRecord(Dir.Path(), {{"notes.txt", Container}});
    ASSERT_EQ(Container.size(), Plain.size() + Container::HeaderLength);
    WriteFileBytes(Dir.Join("notes.txt"), Plain + std::string(Container::HeaderLength, '\0'));

    Result r = RunVekcrypt(Args("encrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("File is recovered - " + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << r.Out;
    EXPECT_TRUE(ReadFileBytes(Dir.Join("notes.txt")) == Container);
    r = RunVekcrypt(Args("decrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_TRUE(ReadFileBytes(Dir.Join("notes.txt")) == Plain) << "the plaintext is not whole";

    // One zero more or less is no state a crash leaves: the edit is kept.
    for (const std::size_t zeros : {Container::HeaderLength - 1, Container::HeaderLength + 1}) {
        SCOPED_TRACE(zeros);
        ASSERT_EQ(EncryptFile(At(Dir.Join("notes.txt")), Rig.PasswordCrypt, SeedValueA()),
                  FileOutcome::Encrypted);
        Container = ReadFileBytes(Dir.Join("notes.txt"));
        const std::string record = LeaveRecord(Dir.Path(), {{"notes.txt", Container}});
        const std::string edited = Plain + std::string(zeros, '\0');
        WriteFileBytes(Dir.Join("notes.txt"), edited);
        r = RunVekcrypt(Args("encrypt"));
        EXPECT_EQ(r.Status, 1) << r.Out << r.Err;
        EXPECT_NE(
            r.Out.find("File needs recovery, it was changed since - " + Dir.Join("notes.txt")),
            std::string::npos)
            << r.Out;
        EXPECT_TRUE(ReadFileBytes(Dir.Join("notes.txt")) == edited);
        fs::remove(record);
        WriteFileBytes(Dir.Join("notes.txt"), Plain);
    }
}

TEST_F(VekcryptRecovery, WithoutALeaseAnAppendDuringTheRunIsKeptAndReported) {
    if (geteuid() != 0 || !CanTrace || ReducedTests()) {
        GTEST_SKIP() << "needs root, to run other users, and to trace on x86-64";
    }
    // Another user's log that the group may write: the user may rewrite it,
    // but takes no lease on a file that is not theirs.
    const std::string log = Dir.Join("shared.log");
    WriteFileBytes(log, Plain);
    for (const std::string& path : {Dir.Path(), Dir.Join("notes.txt"), Dir.Join("other")}) {
        ASSERT_EQ(chown(path.c_str(), Victim, Shared), 0);
    }
    ASSERT_EQ(chown(log.c_str(), Nobody, Shared), 0);
    ASSERT_EQ(chmod(log.c_str(), 0664), 0);
    ASSERT_EQ(chmod(Dir.Path().c_str(), 02775), 0);
    ASSERT_EQ(chmod(Elsewhere.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(PasswordFile.c_str(), 0644), 0);

    // Held by the flush after the rewrite, the other program appends.
    const std::string appended = "a line the other program appends\n";
    int flushes = 0;
    bool appendedAt = false;
    const std::string output = Elsewhere.Join("output");
    RunTraced(Args("encrypt"), Victim, output, [&](const SystemCall& call) {
        if (call.Number == SYS_syncfs && ++flushes == 2) {
            // Without waiting: where a lease holds, it fails at once.
            const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
            appendedAt = fd >= 0 && write(fd, appended.data(), appended.size()) ==
                                        static_cast<ssize_t>(appended.size());
            if (fd >= 0) {
                close(fd);
            }
        }
        return Held::GoOn;
    });
    ASSERT_TRUE(appendedAt) << "the other program could not append";
    const std::string out = ReadFileBytes(output);
    EXPECT_NE(out.find("File is left as another program changed it - " + log + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("File is encrypted - " + Dir.Join("notes.txt") + "\n"), std::string::npos)
        << out;
    const std::string now = ReadFileBytes(log);
    EXPECT_EQ(now.size(), Plain.size() + Container::HeaderLength + appended.size());
    EXPECT_TRUE(now.compare(now.size() - appended.size(), appended.size(), appended) == 0)
        << "the appended line is lost";

    // Kept on record, and the user chooses: the container goes back, and
    // with it the plaintext.
    Result r = RunAs(Victim, Args("test"));
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find("File needs recovery, it was changed since - " + log + "\n"),
              std::string::npos)
        << r.Out;
    r = RunAs(Victim, {"resolve", Dir.Path(), "--put-back", "--yes"});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    r = RunAs(Victim, Args("decrypt"));
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_TRUE(ReadFileBytes(log) == Plain);
    EXPECT_TRUE(ReadFileBytes(Dir.Join("notes.txt")) == Plain);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}
