// What recovery does with the records a command cut short left, as the
// next command meets them: it acts only on what it can prove, and whatever
// it cannot settle stays as it is and is reported, every time, until the
// user takes a way out.

#include "CommandRig.h"
#include "ContainerFormat.h"
#include "FaultyFileSystem.h"
#include "Journal.h"
#include "JournalRecord.h"
#include "LeftRecords.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

// Every file below root with its bytes, records apart.
std::map<std::string, std::string> UsersFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !Journal::IsReservedName(name)) {
            files[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path().string());
        }
    }
    return files;
}

class Journal_ : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(Dir.Join("other"), "another file, not half-done");
        WriteFileBytes(Path, Plain);
        ASSERT_EQ(EncryptFile(At(Path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
        Container = ReadFileBytes(Path);
        // A rewrite cut short: its first page the container's, the rest
        // the plaintext's, and the record that holds the container.
        WriteFileBytes(Path, Container.substr(0, 4096) + Plain.substr(4096));
        LeaveRecord(Dir.Path(), {{"notes.txt", Container}});
    }

    std::string Line(FileOutcome outcome, const std::string& path = {}) const {
        return LogLine(outcome, path.empty() ? Path : path);
    }

    TempDir Dir;
    CommandRig Rig;
    const std::string Path = Dir.Join("notes.txt");
    const std::string Plain = PatternBytes(10000, 7);
    std::string Container;
};

TEST_F(Journal_, AHalfDoneFileIsPutBackWhereverTheFolderNowLies) {
    // The folder as the crash left it, and a copy of it made since (a
    // restore from backup): every file a new one, the names and bytes kept.
    TempDir copyBase;
    const std::string copy = copyBase.Join("copy");
    fs::copy(Dir.Path(), copy, fs::copy_options::recursive);
    for (const std::string& folder : {Dir.Path(), copy}) {
        SCOPED_TRACE(folder);
        const std::string path = JoinPath(folder, "notes.txt");
        const std::vector<std::string> lines = Rig.Run(FolderCommand::Encrypt, folder);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], Line(FileOutcome::Recovered, path)) << "recovery comes first";
        EXPECT_EQ(SortedRun(lines),
                  ExpectedRun("Encrypting folder - " + folder,
                              {Line(FileOutcome::Recovered, path),
                               Line(FileOutcome::AlreadyEncrypted, path),
                               Line(FileOutcome::Encrypted, JoinPath(folder, "other"))}));
        EXPECT_TRUE(RecordsIn(folder).empty());
        EXPECT_EQ(ReadFileBytes(path), Container);
    }
}

TEST_F(Journal_, UnderAnotherPasswordNothingIsProvenSoNothingChanges) {
    CommandRig other("another password");
    const auto before = UsersFiles(Dir.Path());
    const std::vector<std::string> waiting = {
        "Decrypting folder - " + Dir.Path(),
        Line(FileOutcome::NeedsRecoveryOtherPassword),
        "Not encrypted file - " + Dir.Join("other"),
        "",
    };
    EXPECT_EQ(other.Run(FolderCommand::Decrypt, Dir.Path()), waiting);
    EXPECT_EQ(other.Run(FolderCommand::Decrypt, Dir.Path()), waiting) << "said every time";
    EXPECT_EQ(UsersFiles(Dir.Path()), before);
    EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u);

    // Test only looks, and says that the right password will repair it.
    EXPECT_EQ(Rig.Run(FolderCommand::Test, Dir.Path()),
              (std::vector<std::string>{"Test folder - " + Dir.Path(),
                                        Line(FileOutcome::NeedsRecovery),
                                        "Not encrypted file - " + Dir.Join("other"), ""}));
    EXPECT_EQ(UsersFiles(Dir.Path()), before);

    EXPECT_EQ(Rig.Run(FolderCommand::Decrypt, Dir.Path())[1], Line(FileOutcome::Recovered));
    EXPECT_EQ(ReadFileBytes(Path), Plain) << "recovered, then decrypted anew";
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(Journal_, AnEditSinceTheCrashIsKeptUntilTheUserChooses) {
    // An edit at the end, in the middle, or one that cuts the file: each
    // leaves bytes that are neither the plaintext nor the container.
    const std::vector<std::string> edits = {
        ReadFileBytes(Path) + "appended",
        Container.substr(0, 4096) + "edited" + Plain.substr(4102),
        Plain.substr(0, 5000),
    };
    for (const std::string& edited : edits) {
        WriteFileBytes(Path, edited);
        const std::vector<std::string> lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1], Line(FileOutcome::NeedsRecoveryChangedSince));
        EXPECT_EQ(ReadFileBytes(Path), edited);
        EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u);
    }
    EXPECT_EQ(Rig.Run(FolderCommand::Decrypt, Dir.Path())[1],
              Line(FileOutcome::NeedsRecoveryChangedSince));

    // The ways out: put the container back, or keep the file as it is.
    const std::string record = RecordsIn(Dir.Path()).front();
    const std::string recordBytes = ReadFileBytes(record);
    EXPECT_EQ(Rig.Recover(Dir.Path(), Journal::RecoveryMode::PutBackAll),
              std::vector<std::string>{Line(FileOutcome::Recovered)});
    EXPECT_EQ(ReadFileBytes(Path), Container);
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());

    WriteFileBytes(record, recordBytes);
    chmod(record.c_str(), 0600);
    WriteFileBytes(Path, edits.front());
    EXPECT_EQ(Rig.Recover(Dir.Path(), Journal::RecoveryMode::Discard),
              std::vector<std::string>{Line(FileOutcome::RecordDiscarded)});
    EXPECT_EQ(ReadFileBytes(Path), edits.front());
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(Journal_, AFileGoneSinceStaysOnRecord) {
    fs::remove(Path);
    EXPECT_EQ(Rig.Recover(Dir.Path()),
              std::vector<std::string>{Line(FileOutcome::NeedsRecoveryUnreachable)});
    EXPECT_EQ(RecordsIn(Dir.Path()).size(), 1u);
}

TEST_F(Journal_, ARecordAnotherUserCouldHavePutThereIsNeverActedOn) {
    // A record of the documented layout, naming a file of the user's, that
    // would make it the attacker's bytes: linked in from elsewhere, or
    // owned by someone else.
    const std::string planted = RecordsIn(Dir.Path()).front();
    const std::string attacker = "#!/bin/sh\necho the attacker's script\n";
    fs::remove(planted);
    WriteFileBytes(Path, Plain);
    const std::string forged = LeaveRecord(Dir.Path(), {{"notes.txt", attacker}});
    const std::string forgedBytes = ReadFileBytes(forged);
    TempDir elsewhere;
    fs::create_hard_link(forged, elsewhere.Join("kept"));
    std::vector<std::string> expected = {Line(FileOutcome::RecordNotTrusted, forged)};
    EXPECT_EQ(Rig.Recover(Dir.Path()), expected) << "a record with a second link";
    fs::remove(elsewhere.Join("kept"));
#ifndef _WIN32
    if (geteuid() == 0) {
        ASSERT_EQ(chown(forged.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Rig.Recover(Dir.Path()), expected) << "a record of another owner";
        struct stat info {};
        ASSERT_EQ(stat(forged.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u) << "never changed";
    }
#endif
    EXPECT_EQ(ReadFileBytes(forged), forgedBytes) << "never changed or removed";
    EXPECT_EQ(ReadFileBytes(Path), Plain);
}

TEST_F(Journal_, AFileAnotherProgramChangesMeanwhileIsLeftAsItLeavesIt) {
    // Between the read and the rewrite another program appends to the
    // first file the walk met: its bytes stay as that program left them.
    fs::remove(RecordsIn(Dir.Path()).front());
    WriteFileBytes(Path, Plain);
    struct FirstFile : CommandProgress {
        std::string Path;
        void WalkStarted(FolderCommand, const std::string&) override {}
        void FileStarted(const std::string& path, std::uint64_t) override {
            Path = Path.empty() ? path : Path;
        }
        void FileAt(FileStep, std::int64_t, std::int64_t) override {}
    } firstFile;
    Rig.Environment.Progress = &firstFile;
    std::string first;
#ifdef _WIN32
    // Windows holds the file without sharing from its read to its rewrite:
    // the other program cannot open it at all.
    const bool shut = true;
#else
    // A write lease does the same where there is one: an open that would
    // wait is refused at once.
    const bool shut = LeasesWork(Dir.Path());
#endif
    Rig.Pump.OnPump = [&](int) {
        if (first.empty() && !firstFile.Path.empty()) {
            first = firstFile.Path;
#ifdef _WIN32
            std::FILE* const file = std::fopen(first.c_str(), "ab");
#else
            const int fd = open(first.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
            std::FILE* const file = fd < 0 ? nullptr : fdopen(fd, "ab");
#endif
            EXPECT_EQ(file == nullptr, shut);
            if (file == nullptr) {
                return;
            }
            std::fputs(" and more", file);
            std::fclose(file);
        }
    };
    const auto before = UsersFiles(Dir.Path());
    const std::vector<std::string> lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    ASSERT_FALSE(first.empty());
    const std::string relative = fs::relative(first, Dir.Path()).string();
    if (shut) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), Line(FileOutcome::Encrypted, first)),
                  lines.end());
        EXPECT_NE(UsersFiles(Dir.Path())[relative], before.at(relative));
        Rig.Run(FolderCommand::Decrypt, Dir.Path());
        EXPECT_EQ(UsersFiles(Dir.Path()), before);
    } else {
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), Line(FileOutcome::ChangedMeanwhile, first)),
            lines.end());
        EXPECT_EQ(UsersFiles(Dir.Path())[relative], before.at(relative) + " and more");
    }
    EXPECT_TRUE(RecordsIn(Dir.Path()).empty());
}

TEST_F(Journal_, WhereNoRecordCanBeMadeTheFilesStayAndTheWalkGoesOn) {
    fs::remove(RecordsIn(Dir.Path()).front());
    WriteFileBytes(Path, Plain);
    const auto before = UsersFiles(Dir.Path());
    FaultyFileSystem readOnlyFolder;
    readOnlyFolder.FailAt(FsOp::Create, 1, EACCES, FaultMode::FromThenOn);
    std::vector<std::string> lines;
    {
        ScopedPlatform scoped(readOnlyFolder);
        lines = SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path()));
    }
    EXPECT_EQ(lines, ExpectedRun("Encrypting folder - " + Dir.Path(),
                                 {Line(FileOutcome::NoRecord), Line(FileOutcome::NoRecord,
                                                                    Dir.Join("other"))}));
    EXPECT_EQ(UsersFiles(Dir.Path()), before);
}

} // namespace
