/*
 * Checks the Encrypt, Decrypt and Test commands on whole folders, and the functions for single
 * files beneath them, by their log lines and by the bytes left on disk. A test writes files into a
 * temporary folder, runs a command through the rig and compares the lines, sorted where the order
 * of the listing is not fixed. To count calls or make one fail, it puts a FaultyFileSystem in
 * place with a ScopedPlatform, whose scope has to cover the run. To act in the middle of a walk,
 * it hangs a function on the rig's pump, which is called entry by entry.
 */
#include "CommandRig.h"
#include "ContainerFormat.h"
#include "FailingAllocations.h"
#include "FaultyFileSystem.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JournalRecord.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <new>
#include <set>

namespace {

namespace fs = std::filesystem;

const fs::perms Writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

// On Windows the read-only attribute.
void MakeReadOnly(const std::string& path) {
    // Takes the three write bits away and leaves the others, so a file of 0640 becomes 0440. The
    // matching IsReadOnly is true only when none of the three is set.
    fs::permissions(LibraryPath(path), Writable, fs::perm_options::remove);
}

bool IsReadOnly(const std::string& path) {
    return (fs::status(LibraryPath(path)).permissions() & Writable) == fs::perms::none;
}

class FolderCommands : public ::testing::Test {
protected:
    TempDir Dir;
    CommandRig Rig;
};

} // namespace

TEST_F(FolderCommands, EncryptThenDecryptRestoresATree) {
    // Sizes around the short-file rule, the cluster size and the three-cluster cache.
    const std::map<std::string, std::string> plain = {
        {"empty", ""},
        {"one", "x"},
        {"short-with-signature", SignatureBytes + std::string(32, 's')}, // 48 bytes
        {"sub/a.txt", PatternBytes(1000, 1)},
        {"sub/.hidden", PatternBytes(49, 2)},
        {"sub/deeper/cluster", PatternBytes(1 << 20, 3)},
        {"sub/deeper/cluster-plus", PatternBytes((1 << 20) + 1, 4)},
        {"sub/deeper/big", PatternBytes((3 << 20) + 12345, 5)},
        {".dotdir/inside", PatternBytes(100, 6)},
    };
    // The folders are made before the loop writes files into them. "empty-folder" holds nothing,
    // and the expected lines have none for it: a folder that can be read is not reported by
    // itself.
    fs::create_directories(Dir.Join("sub/deeper"));
    fs::create_directories(Dir.Join(".dotdir"));
    fs::create_directories(Dir.Join("empty-folder"));
    std::vector<std::string> encryptedLines, decryptedLines;
    for (const auto& [name, bytes] : plain) {
        WriteFileBytes(Dir.Join(name), bytes);
        encryptedLines.push_back(Encrypted(Dir.Join(name)));
        decryptedLines.push_back("File is decrypted - " + Dir.Join(name));
    }
    // Permissions that are no default, which the round trip keeps.
    const fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read;
    fs::permissions(LibraryPath(Dir.Join("sub/a.txt")), permissions);
    // The permissions are read back and not taken from the constant, as a system may store fewer
    // distinctions than were asked for. The round trip is measured against what was really set.
    const fs::perms before = fs::status(LibraryPath(Dir.Join("sub/a.txt"))).permissions();

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(), encryptedLines));
    EXPECT_EQ(Rig.Chooser.Titles.back(), "Encrypt folder");
    for (const auto& [name, bytes] : plain) {
        const std::string container = ReadFileBytes(Dir.Join(name));
        // The signature of 16 bytes and 56 more come before the data, so the empty file becomes 72
        // bytes and the one of a single byte 73. An empty file is therefore a container like the
        // others.
        EXPECT_EQ(container.size(), bytes.size() + 72) << name;
        EXPECT_EQ(container.substr(0, 16), SignatureBytes) << name;
        // Short contents are left out as they prove nothing: an empty text is found everywhere, a
        // single "x" may turn up by chance, and the file of 48 bytes starts with the signature,
        // which the container shows openly.
        if (bytes.size() >= 64) {
            EXPECT_EQ(container.find(bytes.substr(0, 64)), std::string::npos)
                << "plaintext visible in " << name;
        }
    }

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(), decryptedLines));
    EXPECT_EQ(FilesBelow(Dir.Path()).size(), plain.size()) << "a side file was left behind";
    for (const auto& [name, bytes] : plain) {
        EXPECT_EQ(ReadFileBytes(Dir.Join(name)), bytes) << name;
    }
    EXPECT_EQ(fs::status(LibraryPath(Dir.Join("sub/a.txt"))).permissions(), before);
}

TEST_F(FolderCommands, SecondRunsLeaveFilesAsTheyAre) {
    fs::create_directories(Dir.Join("sub"));
    WriteFileBytes(Dir.Join("a"), PatternBytes(500, 1));
    WriteFileBytes(Dir.Join("sub/b"), "");
    const std::vector<std::string> names = {Dir.Join("a"), Dir.Join("sub/b")};
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    const auto containers = FilesBelow(Dir.Path());

    // Encrypt goes by the signature and not by the password, so a rig with another one also
    // reports the files as already encrypted. The comparison of all bytes then shows that no
    // container was wrapped in a second one.
    CommandRig otherPassword("another password");
    EXPECT_EQ(SortedRun(otherPassword.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(),
                          {"File is already encrypted - " + names[0],
                           "File is already encrypted - " + names[1]}));
    EXPECT_EQ(FilesBelow(Dir.Path()), containers);

    // The first Decrypt turns both files into plaintext. The second one finds no signature in
    // them, also not in the empty file, and must say so without an error.
    Rig.Run(FolderCommand::Decrypt, Dir.Path());
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(),
                          {"Not encrypted file - " + names[0], "Not encrypted file - " + names[1]}));
}

TEST_F(FolderCommands, SignatureRulesForShortFiles) {
    // 1 to 48 bytes: encrypted even when they start with the signature;
    // 49 to 71 with the signature: already encrypted, yet no container.
    WriteFileBytes(Dir.Join("sig16"), SignatureBytes);
    // 16 + 33 = 49 is the shortest length at which the signature counts, and 16 + 55 = 71 is one
    // byte short of the smallest container. Encrypt leaves both alone, and Test afterwards finds
    // no container in them.
    WriteFileBytes(Dir.Join("sig49"), SignatureBytes + std::string(33, 'q'));
    WriteFileBytes(Dir.Join("sig71"), SignatureBytes + std::string(55, 'q'));
    WriteFileBytes(Dir.Join("nearly"), "VEK Encrypt 1.0 " + std::string(100, 'q'));
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(),
                          {Encrypted(Dir.Join("sig16")),
                           "File is already encrypted - " + Dir.Join("sig49"),
                           "File is already encrypted - " + Dir.Join("sig71"),
                           Encrypted(Dir.Join("nearly"))}));
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Test, Dir.Path())),
              ExpectedRun("Test folder - " + Dir.Path(),
                          {"Test successful - " + Dir.Join("sig16"),
                           "Not encrypted file - " + Dir.Join("sig49"),
                           "Not encrypted file - " + Dir.Join("sig71"),
                           "Test successful - " + Dir.Join("nearly")}));
}

TEST_F(FolderCommands, TestChangesNothingAndTellsTheWrongPassword) {
    WriteFileBytes(Dir.Join("a"), PatternBytes(3000, 1));
    WriteFileBytes(Dir.Join("empty"), "");
    WriteFileBytes(Dir.Join("plain"), "");
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    // Written after the Encrypt run, so that this one file lacks the signature while the other two
    // are containers. MakeReadOnly also has to wait for Encrypt, and the snapshot of bytes and
    // times for both.
    WriteFileBytes(Dir.Join("plain"), "not a container at all");
    MakeReadOnly(Dir.Join("a"));
    const auto before = FilesBelow(Dir.Path());
    const fs::file_time_type modifiedBefore = fs::last_write_time(LibraryPath(Dir.Join("a")));

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Test, Dir.Path())),
              ExpectedRun("Test folder - " + Dir.Path(),
                          {"Test successful - " + Dir.Join("a"),
                           "Test successful - " + Dir.Join("empty"),
                           "Not encrypted file - " + Dir.Join("plain")}));
    EXPECT_EQ(Rig.Chooser.Titles.back(), "Test folder");

    // Only the password differs from the first rig's. Test and Decrypt both have to notice it
    // before they write, for the empty file too, and the file without a signature must not be
    // blamed on the password.
    CommandRig wrong("Correct horse");
    EXPECT_EQ(SortedRun(wrong.Run(FolderCommand::Test, Dir.Path())),
              ExpectedRun("Test folder - " + Dir.Path(),
                          {"Wrong password for the file - " + Dir.Join("a"),
                           "Wrong password for the file - " + Dir.Join("empty"),
                           "Not encrypted file - " + Dir.Join("plain")}));
    EXPECT_EQ(SortedRun(wrong.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(),
                          {"Wrong password for the file - " + Dir.Join("a"),
                           "Wrong password for the file - " + Dir.Join("empty"),
                           "Not encrypted file - " + Dir.Join("plain")}));

    // Compared once after three runs: Test with each password and Decrypt with the wrong one. The
    // time stamp and the read-only state are checked as well, since a file rewritten with the same
    // bytes would pass the first comparison.
    EXPECT_EQ(FilesBelow(Dir.Path()), before);
    EXPECT_EQ(fs::last_write_time(LibraryPath(Dir.Join("a"))), modifiedBefore);
    EXPECT_TRUE(IsReadOnly(Dir.Join("a")));
}

TEST_F(FolderCommands, AnyChangedByteReadsAsAWrongPassword) {
    const std::string path = Dir.Join("a");
    WriteFileBytes(path, PatternBytes(200, 9));
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    const std::string container = ReadFileBytes(path);
    // The digest, the time stamp, the counter, the filler, the plaintext.
    for (std::size_t offset : {16u, 47u, 50u, 60u, 69u, 72u, 271u}) {
        std::string damaged = container;
        // Flips the lowest bit of one byte in a fresh copy, so no two changes add up. The
        // container has 72 + 200 = 272 bytes, which makes 16 and 47 the ends of the digest and 72
        // and 271 the ends of the data. Offsets below 16 are left out, as they belong to the
        // signature.
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        WriteFileBytes(path, damaged);
        EXPECT_EQ(TestFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt), FileOutcome::WrongPassword)
            << "byte " << offset;
    }
}

TEST_F(FolderCommands, TheSaltMakesEveryContainerDifferent) {
    const std::string plain = PatternBytes(100, 3);
    WriteFileBytes(Dir.Join("a"), plain);
    WriteFileBytes(Dir.Join("b"), plain);
    FaultyFileSystem counting;
    ScopedPlatform scoped(counting);
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    // Each file's filler, and the name of the folder's record.
    EXPECT_EQ(counting.Count(FsOp::RandomBytes), 3) << "the filler comes from the random source";

    // Cuts off the signature, which is the same in both files and not encrypted. What remains is
    // the encrypted block of 56 + 100 = 156 bytes.
    std::string a = ReadFileBytes(Dir.Join("a")).substr(16);
    std::string b = ReadFileBytes(Dir.Join("b")).substr(16);
    int same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        same += a[i] == b[i];
    }
    // Two unrelated byte strings agree at about one place in 256, so less than one match is
    // expected among 156 bytes. Ten leaves ample room for chance, while blocks that differ only at
    // the front would fail.
    EXPECT_LT(same, 10) << "the blocks should differ almost everywhere";

    Rig.PasswordCrypt.Decrypt(reinterpret_cast<std::uint8_t*>(a.data()),
                              static_cast<std::int32_t>(a.size()), 1);
    Rig.PasswordCrypt.Decrypt(reinterpret_cast<std::uint8_t*>(b.data()),
                              static_cast<std::int32_t>(b.size()), 1);
    // In the decrypted block the digest takes bytes 0 to 31, the time stamp 32 to 39, the filler
    // 50 to 55, and the plaintext starts at 56. Both files hold the same text, so their digests
    // agree and the filler is what sets them apart.
    EXPECT_EQ(a.substr(56), plain);
    EXPECT_EQ(a.substr(0, 32), b.substr(0, 32)) << "same plaintext, same digest";
    EXPECT_NE(a.substr(50, 6), b.substr(50, 6)) << "the filler is random";
    double stamp = 0;
    // Copied and not read through a cast pointer, as the string's bytes need not be aligned for a
    // double.
    std::memcpy(&stamp, a.data() + 32, sizeof stamp);
    EXPECT_NEAR(stamp, Platform().Now(), 1.0 / 24) << "the time stamp is now";
}

TEST_F(FolderCommands, FrameLogsNothingWithoutAFolder) {
    // An empty answer stands for a user who picks no folder. The chooser is still asked, which its
    // title proves, but nothing may reach the log. A path that is missing or names a file gives no
    // heading either.
    Rig.Chooser.Answer.reset();
    RunFolderCommand(FolderCommand::Decrypt, Rig.Environment);
    EXPECT_EQ(Rig.Chooser.Titles, (std::vector<std::string>{"Decrypt folder"}));
    EXPECT_TRUE(Rig.Log.Lines.empty());
    EXPECT_TRUE(Rig.Run(FolderCommand::Encrypt, Dir.Join("missing")).empty());
    WriteFileBytes(Dir.Join("file"), "x");
    EXPECT_TRUE(Rig.Run(FolderCommand::Encrypt, Dir.Join("file")).empty());
    EXPECT_EQ(ReadFileBytes(Dir.Join("file")), "x");
}

TEST_F(FolderCommands, EmptyFolderLogsHeadingAndEmptyLine) {
    fs::create_directories(Dir.Join("only/folders"));
    EXPECT_EQ(Rig.Run(FolderCommand::Test, Dir.Path()),
              (std::vector<std::string>{"Test folder - " + Dir.Path(), ""}));
    // The pump runs before every entry, folders and "." and ".." included.
    EXPECT_GE(Rig.Pump.Calls, 4);
}

TEST_F(FolderCommands, OpenFailuresAreLoggedAndTheWalkGoesOn) {
    WriteFileBytes(Dir.Join("a"), "alpha");
    WriteFileBytes(Dir.Join("b"), "beta");
    FaultyFileSystem faulty;
    ScopedPlatform scoped(faulty);
    // Strikes whichever file is opened first. The order of the listing is not fixed, so the test
    // takes the path of the refused file from the log line and expects its old bytes there.
    faulty.FailAt(FsOp::OpenExisting, 1, EACCES);
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    // The heading, one line for each of the two files and the empty line at the end. A walk that
    // stopped at the first failure would give fewer.
    ASSERT_EQ(lines.size(), 4u);
    const bool firstFailed = lines[1].rfind("File open error - ", 0) == 0;
    EXPECT_TRUE(firstFailed) << lines[1];
    EXPECT_EQ(lines[2].rfind("File is encrypted - ", 0), 0u) << lines[2];
    const std::string untouched = lines[1].substr(std::string("File open error - ").size());
    EXPECT_EQ(ReadFileBytes(untouched), untouched == Dir.Join("a") ? "alpha" : "beta");
}

TEST_F(FolderCommands, ARestoredFileIsNeverMetTwice) {
    const std::vector<std::string> names = {"a", "b.txt", "c"};
    std::vector<std::string> decrypted;
    for (const std::string& name : names) {
        WriteFileBytes(Dir.Join(name), name);
        decrypted.push_back("File is decrypted - " + Dir.Join(name));
    }
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    FaultyFileSystem faulty;
    faulty.ListAddedEntries();
    ScopedPlatform scoped(faulty);
    // Exactly three lines are expected. A file met again after it was restored would no longer
    // carry the signature and would add a "Not encrypted file" line.
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(), decrypted));
}

TEST_F(FolderCommands, AFolderThatCannotBeReadIsALineOfItsOwn) {
    fs::create_directories(Dir.Join("locked"));
    WriteFileBytes(Dir.Join("locked/inside"), "stays");
    WriteFileBytes(Dir.Join("top"), "top");
    // Collects only the paths reported with a failure. The command must tell the observer the same
    // folder path that it logs, with its slash at the end.
    struct Failures : FileObserver {
        std::vector<std::string> Paths;
        void FileDone(FileOutcome outcome, const std::string& path) override {
            if (IsFailure(outcome)) {
                Paths.push_back(path);
            }
        }
    } failures;
    Rig.Environment.Observer = &failures;
    FaultyFileSystem faulty;
    faulty.FailNamed(FsOp::OpenSubfolder, "locked");
    ScopedPlatform scoped(faulty);
    // The lines are compared unsorted, as their order is fixed here: the root's one file is
    // handled first, and the subfolder is opened only once the root's entries are done. The
    // failure costs only that folder.
    EXPECT_EQ(Rig.Run(FolderCommand::Encrypt, Dir.Path()),
              (std::vector<std::string>{"Encrypting folder - " + Dir.Path(),
                                        Encrypted(Dir.Join("top")),
                                        "File open error - " + Dir.Join("locked/"), ""}));
    EXPECT_EQ(failures.Paths, std::vector<std::string>{Dir.Join("locked/")});
    EXPECT_EQ(ReadFileBytes(Dir.Join("locked/inside")), "stays");
}

TEST_F(FolderCommands, FilesTooLargeForOneBlockAreRefusedUnchanged) {
    // Sparse files: the size is what counts, and nothing is read past the probe.
    const std::string big = Dir.Join("big");
    WriteFileBytes(big, "head");
    // One byte past the largest plaintext a container holds.
    fs::resize_file(LibraryPath(big), Container::MaxPlaintextLength + 1);
    const std::string bigContainer = Dir.Join("big-container");
    WriteFileBytes(bigContainer, SignatureBytes);
    fs::resize_file(LibraryPath(bigContainer), 2147483647LL + 17);

    // The largest plaintext is 2147483647 - 56 = 2147483591 bytes, because the 56 bytes before it
    // belong to the same block, whose length has to fit a signed number of 32 bits. The file is
    // one byte past that.
    EXPECT_EQ(EncryptFile(At(big), Rig.PasswordCrypt, SeedValueA()),
              FileOutcome::TooLargeForContainer);
    EXPECT_EQ(fs::file_size(LibraryPath(big)), 2147483647ull - 55);
    // Without the signature of 16 bytes the block would be 2147483648 long, one more than a signed
    // number of 32 bits holds. Decrypt and Test both have to refuse it by its size, and the size
    // must stay as it was.
    EXPECT_EQ(DecryptFile(At(bigContainer), Rig.PasswordCrypt, Rig.CheckCrypt),
              FileOutcome::WrongSize);
    EXPECT_EQ(TestFile(At(bigContainer), Rig.PasswordCrypt, Rig.CheckCrypt), FileOutcome::WrongSize);
    EXPECT_EQ(fs::file_size(LibraryPath(bigContainer)), 2147483647ull + 17);
}

TEST_F(FolderCommands, TheLongestNamesAreDecrypted) {
    // 255 is the usual limit for one name, so a side file named after this one with anything added
    // could not be created. The second file shows that the walk goes on afterwards.
    const std::string name(255, 'n');
    WriteFileBytes(Dir.Join(name), "plain");
    WriteFileBytes(Dir.Join("after"), "more");
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(),
                          {"File is decrypted - " + Dir.Join(name),
                           "File is decrypted - " + Dir.Join("after")}));
    EXPECT_EQ(ReadFileBytes(Dir.Join(name)), "plain");
}

TEST_F(FolderCommands, ReentrantPasswordChangeAppliesToLaterFiles) {
    for (const char* name : {"a", "b", "c", "d"}) {
        WriteFileBytes(Dir.Join(name), std::string(100, *name));
    }
    // Change the password just before the fourth entry of the listing.
    Rig.Pump.OnPump = [&](int call) {
        // The pump is called before each entry, so at call 4 three entries are done with the old
        // password. The change must not reach back to these files, and the fourth entry must
        // already use the new one.
        if (call == 4) {
            Rig.PasswordCrypt.SetPassword("changed", 3, SeedValueA());
        }
    };
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    ASSERT_EQ(lines.size(), 6u);

    // Which files the listing gives before the fourth entry, read straight
    // from the directory.
    std::set<std::string> before;
    const std::vector<std::string> listed = ListedNames(Dir.Path());
    // The listing holds six entries, as "." and ".." count for the pump too. They are no files, so
    // between one and three names end up in the set, depending on the order the directory gives.
    for (std::size_t entry = 0; entry < 3; ++entry) {
        if (listed[entry] != "." && listed[entry] != "..") {
            before.insert(Dir.Join(listed[entry]));
        }
    }

    // Two more rigs serve as judges, one with the first password and one with the changed one.
    // Each file must pass Test with the one that applied when the walk came to it, so the check
    // holds for any order of the listing.
    CommandRig original;
    CommandRig changed("changed");
    for (const char* name : {"a", "b", "c", "d"}) {
        const std::string path = Dir.Join(name);
        CommandRig& expected = before.count(path) != 0 ? original : changed;
        EXPECT_EQ(TestFile(At(path), expected.PasswordCrypt, expected.CheckCrypt),
                  FileOutcome::TestSuccessful)
            << path << (before.count(path) != 0 ? " before" : " after") << " the change";
    }
}

TEST_F(FolderCommands, NestedCommandLogsBetweenTheOuterLines) {
    TempDir other;
    WriteFileBytes(Dir.Join("outer"), "outer file");
    WriteFileBytes(other.Join("inner"), "inner file");
    Rig.Run(FolderCommand::Encrypt, other.Path());
    // The Encrypt run on the other folder has already moved the counter. It goes back to 0 so that
    // call 1 is the first entry of the outer command.
    Rig.Pump.Calls = 0;
    Rig.Pump.OnPump = [&](int call) {
        if (call == 1) {
            // The outer command has its folder by now, so a new answer only affects the nested
            // one. The nested run calls the pump as well, but with higher numbers, so it does not
            // start a third command.
            Rig.Chooser.Answer = other.Path();
            RunFolderCommand(FolderCommand::Test, Rig.Environment);
        }
    };
    Rig.Log.Lines.clear();
    Rig.Chooser.Answer = Dir.Path();
    RunFolderCommand(FolderCommand::Encrypt, Rig.Environment);
    // The nested command writes its heading, its line and its empty line as one piece. The outer
    // file comes after it, because the pump ran before the outer command had handled any entry.
    EXPECT_EQ(Rig.Log.Lines, (std::vector<std::string>{
                                 "Encrypting folder - " + Dir.Path(),
                                 "Test folder - " + other.Path(),
                                 "Test successful - " + other.Join("inner"),
                                 "",
                                 Encrypted(Dir.Join("outer")),
                                 "",
                             }));
}

TEST_F(FolderCommands, ManyFilesShareAFewFlushes) {
    constexpr int Files = 300;
    for (int i = 0; i < Files; ++i) {
        WriteFileBytes(Dir.Join("f" + std::to_string(i)), PatternBytes(4096, i));
    }
    for (const FolderCommand command : {FolderCommand::Encrypt, FolderCommand::Decrypt}) {
        FaultyFileSystem counting;
        ScopedPlatform scoped(counting);
        const auto lines = Rig.Run(command, Dir.Path());
        EXPECT_EQ(lines.size(), Files + 2u);
        // Two flushes per batch of up to 128 files, none per file.
        EXPECT_GE(counting.Count(FsOp::SyncAll), 2);
        // 300 files in batches of at most 128 make three, of 128, 128 and 44, and two flushes for
        // each give 6. One flush per file would give 300 or more.
        EXPECT_LE(counting.Count(FsOp::SyncAll), 6);
        EXPECT_EQ(counting.Count(FsOp::Sync), 0);
    }
    EXPECT_EQ(ReadFileBytes(Dir.Join("f7")), PatternBytes(4096, 7));
}

TEST_F(FolderCommands, ACommandHoldsNoFileOnceItEnds) {
    // Enough files that their handles are closed together, perhaps after
    // the batch has let them go.
    for (int i = 0; i < 40; ++i) {
        WriteFileBytes(Dir.Join("f" + std::to_string(i)), PatternBytes(100, i));
    }
    FaultyFileSystem closingLate;
    closingLate.DeferClosing();
    ScopedPlatform scoped(closingLate);
    // Counted once the files are written and the layer is in place, so the later counts differ
    // from it only by what a command leaves open.
    const std::size_t before = OpenDescriptors();
    for (const FolderCommand command : {FolderCommand::Encrypt, FolderCommand::Decrypt}) {
        EXPECT_EQ(Rig.Run(command, Dir.Path()).size(), 42u);
        EXPECT_EQ(OpenDescriptors(), before) << "a file is still held after the command";
    }
}

TEST_F(FolderCommands, ANestedCommandFirstCommitsTheRunningOne) {
    for (const char* name : {"a", "b", "c", "d"}) {
        WriteFileBytes(Dir.Join(name), name);
    }
    // The outer command's files may still be closing when it lets them go.
    FaultyFileSystem closingLate;
    closingLate.DeferClosing();
    ScopedPlatform scoped(closingLate);
    std::vector<std::string> nested;
    // The folder has six entries, and the pump runs before each one. At call 6 five are done, of
    // which at most two are "." and "..", so at least three files have been handled but not yet
    // committed.
    Rig.Pump.OnPump = [&](int call) {
        // Three files are pending in the outer command's batch by now.
        if (call == 6) {
            nested = Rig.Run(FolderCommand::Test, Dir.Path());
        }
    };
    Rig.Log.Lines.clear();
    Rig.Chooser.Answer = Dir.Path();
    RunFolderCommand(FolderCommand::Encrypt, Rig.Environment);
    // The outer lines of the files done come before the nested heading, and
    // the nested Test finds those files complete.
    const auto& lines = Rig.Log.Lines;
    const auto heading = std::find(lines.begin(), lines.end(), "Test folder - " + Dir.Path());
    ASSERT_NE(heading, lines.end());
    const auto encryptedBefore = std::count_if(lines.begin(), heading, [](const std::string& l) {
        return l.rfind("File is encrypted - ", 0) == 0;
    });
    const auto successful = std::count_if(heading, lines.end(), [](const std::string& l) {
        return l.rfind("Test successful - ", 0) == 0;
    });
    EXPECT_GE(encryptedBefore, 1);
    // The nested Test counts as successful just the files that the outer command had already
    // reported. More would mean that a file was done before its line was logged, fewer that a
    // reported file was not yet complete on disk.
    EXPECT_EQ(successful, encryptedBefore);
    // A file still held open by the outer command could show up as an open error, and one whose
    // record was not cleared as needing recovery. Neither may appear from the nested heading on.
    EXPECT_EQ(std::count_if(heading, lines.end(),
                            [](const std::string& l) {
                                return l.rfind("File open error - ", 0) == 0 ||
                                       l.rfind("File needs recovery - ", 0) == 0;
                            }),
              0);
}

namespace {

// One container in a folder of its own, with a faulty layer ready for it.
class OneContainer : public FolderCommands {
protected:
    // Again for every try: a read-only container, which Decrypt restores.
    void SetUp() override {
        // On a second call the container from the last round may still be there without its write
        // bits, and WriteFileBytes could not replace it. The very first call finds no file.
        if (fs::exists(LibraryPath(Path))) {
            fs::permissions(LibraryPath(Path), fs::perms::owner_write, fs::perm_options::add);
        }
        WriteFileBytes(Path, Plain);
        ASSERT_EQ(EncryptFile(At(Path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
        // The order matters: EncryptFile needs a file it can write, and the bytes are taken last,
        // as the exact state to which a failed Decrypt has to return.
        MakeReadOnly(Path);
        Container = ReadFileBytes(Path);
    }

    // The layer is in place only while this runs. Faults armed before the call strike inside
    // DecryptFile, and the test's own reads afterwards go to the normal platform again.
    FileOutcome Decrypt() {
        ScopedPlatform scoped(Faulty);
        return DecryptFile(At(Path), Rig.PasswordCrypt, Rig.CheckCrypt);
    }

    // Dir belongs to the base class and is built before the members here, so its path can be used
    // in this initializer.
    const std::string Path = Dir.Join("report.txt");
    const std::string Plain = PatternBytes(5000, 11);
    std::string Container;
    FaultyFileSystem Faulty;
};

} // namespace

TEST_F(OneContainer, FailedSyncEndsWithTheContainerIntact) {
    // The first flush comes before the file itself is overwritten, so a failure there must leave
    // the container byte for byte and take away whatever was stored beside it.
    Faulty.FailAt(FsOp::SyncAll, 1);
    EXPECT_THROW(Decrypt(), FileError);
    EXPECT_EQ(ReadFileBytes(Path), Container);
    EXPECT_EQ(FilesBelow(Dir.Path()).size(), 1u) << "neither a side file nor a record is left";
}

TEST_F(FolderCommands, EncryptNeedsRoomBeforeItWrites) {
    // A file without holes takes the room it needs by writing what goes
    // past its end first; a sparse one has its room reserved outright.
    // Either way a full disk shows before any byte is overwritten.
    struct Case {
        const char* Name;
        std::int64_t Hole; // bytes of hole after the data
        FsOp Failing;
    };
    std::vector<Case> cases{{"dense", 0, FsOp::Write}};
#ifndef _WIN32
    // Grown past its end, a file has a hole here; on Windows only a file
    // marked sparse has, and Wine marks none.
    cases.push_back({"sparse", 1 << 20, FsOp::Reserve});
#endif
    const std::string data = PatternBytes(3000, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Dir.Join(c.Name);
        WriteFileBytes(path, data);
        // Grows the file by a hole of 1 MiB in the sparse case, from 3000 to 1051576 bytes. With a
        // Hole of 0 the size stays 3000 and nothing changes.
        fs::resize_file(LibraryPath(path), data.size() + static_cast<std::size_t>(c.Hole));
        const std::string plain = ReadFileBytes(path);
        FaultyFileSystem faulty;
        ScopedPlatform scoped(faulty);
        // The fault is armed only when the code looks for holes, just before it makes room in the
        // file. Armed from the start, it would strike an earlier write, such as one to the record,
        // and the step meant here would not be reached.
        faulty.OnCall = [&](FsOp op) {
            if (op == FsOp::Seek && faulty.Calls().back().Origin == SeekOrigin::Hole) {
                faulty.FailAt(c.Failing, 1, ENOSPC);
            }
        };
        try {
            EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA());
            ADD_FAILURE() << "no file error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.SystemError, ENOSPC);
        }
        if (c.Failing == FsOp::Write) {
            const auto& calls = faulty.Calls();
            const auto look = std::find_if(calls.begin(), calls.end(), [](const FsCall& call) {
                return call.Origin == SeekOrigin::Hole;
            });
            ASSERT_NE(look, calls.end());
            // Takes the first seek from the beginning that follows the look for holes on the same
            // handle; its argument is where the writing starts. It must be the old size, 3000: a
            // lower offset would overwrite plaintext before the room is certain.
            const auto firstWrite = std::find_if(look, calls.end(), [&](const FsCall& call) {
                return call.Op == FsOp::Seek && call.Origin == SeekOrigin::Begin &&
                       call.Handle == look->Handle;
            });
            ASSERT_NE(firstWrite, calls.end());
            EXPECT_EQ(firstWrite->Argument, static_cast<std::int64_t>(plain.size()))
                << "the first write goes past the end";
        }
        EXPECT_EQ(ReadFileBytes(path), plain);
        fs::remove(LibraryPath(path));
        // With the file itself removed, anything still in the folder would be a record that the
        // refused command left. The removal also clears the folder for the next case.
        EXPECT_TRUE(FilesBelow(Dir.Path()).empty()) << "no record is left";
    }
}

TEST_F(FolderCommands, AFailedRewriteIsMadeWholeFromItsRecord) {
    // Once the rewrite has its room, it stores the part past the end and
    // then fails: halfway through the cache, or in one go past it. Then the
    // one repair puts the container from the record in place.
    struct Case {
        const char* Name;
        std::size_t Size;
        std::function<void(FaultyFileSystem&)> Arm;
    };
    const std::vector<Case> cases = {
        {"through the page cache", 512 << 10,
         [](FaultyFileSystem& faulty) {
             // Counted from the look for holes on: the first write stores the part past the end,
             // the second gets only 128 KiB of the file down and the third fails. The file is then
             // part container and part plaintext.
             faulty.ShortAt(FsOp::Write, 2, 128 << 10);
             faulty.FailAt(FsOp::Write, 3, EIO);
         }},
        {"past the page cache", 2 << 20,
         [](FaultyFileSystem& faulty) { faulty.FailAt(FsOp::WriteDirect, 1, EIO); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Dir.Join("a");
        const std::string plain = PatternBytes(c.Size, 6);
        WriteFileBytes(path, plain);
        FaultyFileSystem faulty;
        bool armed = false;
        faulty.OnCall = [&](FsOp op) {
            // The guard on armed keeps a later look for holes from arming the faults a second
            // time, for instance while the file is being repaired.
            if (!armed && op == FsOp::Seek && faulty.Calls().back().Origin == SeekOrigin::Hole) {
                c.Arm(faulty);
                armed = true;
            }
        };
        {
            ScopedPlatform scoped(faulty);
            EXPECT_THROW(EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA()), FileError);
        }
        // Proves that the planned failure really struck. Without it the test could pass on an
        // error from some other place.
        EXPECT_TRUE(faulty.FaultReached());
        // Its record holds the whole container, which goes in its place.
        EXPECT_EQ(TestFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt),
                  FileOutcome::TestSuccessful);
        EXPECT_EQ(DecryptFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt), FileOutcome::Decrypted);
        EXPECT_EQ(ReadFileBytes(path), plain);
        EXPECT_EQ(FilesBelow(Dir.Path()).size(), 1u) << "no record is left";
    }
}

TEST_F(FolderCommands, DecryptLeavesEachRunOfAlignedZeroBlocksAsAHole) {
    // A block of data, a run of three zero blocks, a block zero but for its
    // last byte, one zero block, and zeros short of a whole block at the end.
    constexpr std::int64_t Block = DirectAlignment;
    // In blocks: 0 is data, 1 to 3 are zeros, 4 is zeros with an "x" as its last byte, 5 is zeros,
    // and 100 zero bytes follow. The "x" separates the two runs and shows that a block must be
    // zero to its very end to count.
    const std::string plain = PatternBytes(Block, 7) + std::string(3 * Block, '\0') +
                              std::string(Block - 1, '\0') + "x" + std::string(Block, '\0') +
                              std::string(100, '\0');
    const std::string path = Dir.Join("sparse");
    // Where the file system keeps no holes, the zeros are written instead.
    for (const bool holesKept : {true, false}) {
        SCOPED_TRACE(holesKept ? "holes kept" : "no holes kept");
        WriteFileBytes(path, plain);
        ASSERT_EQ(EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
        FaultyFileSystem faulty;
        // Refuses this and each later request for a hole with the error of a file system that has
        // none. Decrypt must still succeed and the zeros must still read back.
        if (!holesKept) {
            faulty.FailAt(FsOp::PunchHole, 1, EOPNOTSUPP, FaultMode::FromThenOn);
        }
        {
            ScopedPlatform scoped(faulty);
            EXPECT_EQ(DecryptFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt),
                      FileOutcome::Decrypted);
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> holes;
        for (const FsCall& call : faulty.Calls()) {
            if (call.Op == FsOp::PunchHole) {
                holes.emplace_back(call.Argument, call.Length);
            }
        }
        // Blocks 1 to 3 come as one request and block 5 as another; the last 100 bytes are no
        // whole block and get none. Refused requests are listed as well, so the same two are
        // expected in both rounds.
        EXPECT_EQ(holes, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                             {Block, 3 * Block}, {5 * Block, Block}}));
        EXPECT_TRUE(ReadFileBytes(path) == plain);
        EXPECT_EQ(FilesBelow(Dir.Path()).size(), 1u) << "no record is left";
    }
}

TEST_F(OneContainer, OutOfMemoryAtAnyPointLeavesTheContainerOrThePlaintext) {
    // One allocation after another fails, until Decrypt gets through: every
    // time the file is the container or the plaintext, and no record is
    // left beside it.
    const std::size_t descriptors = OpenDescriptors();
    // The loop needs no upper limit, as Decrypt makes only so many allocations: once nth is beyond
    // them, nothing fails and the loop ends. SetUp gives every round a fresh container, whatever
    // the last one left.
    for (long nth = 1;; ++nth) {
        SetUp();
        FileOutcome outcome = FileOutcome::OpenError;
        bool reached = false;
        {
            // The inner scope ends the failing before the checks run, as these allocate memory
            // themselves. Whether the nth allocation was reached has to be asked before that,
            // while the object still lives.
            const FailingAllocations outOfMemory(nth);
            try {
                // A bad_alloc is expected and swallowed. It is also fine if Decrypt copes and
                // returns an outcome, since what counts is the state on disk. Any other exception
                // leaves the test and fails it.
                outcome = DecryptFile(At(Path), Rig.PasswordCrypt, Rig.CheckCrypt);
            } catch (const std::bad_alloc&) {
            }
            reached = FailingAllocations::Reached();
        }
        // An exception in the middle of the work must not leave a file open. The count is compared
        // in every round, so the message names the allocation at which a descriptor was lost.
        EXPECT_EQ(OpenDescriptors(), descriptors) << "allocation " << nth;
        std::string now;
        try { now = ReadFileBytes(Path); } catch (const std::exception& e) { ADD_FAILURE() << "allocation " << nth << " " << e.what() << " exists " << fs::exists(LibraryPath(Path)); for (auto& x : fs::directory_iterator(LibraryPath(Dir.Path()))) ADD_FAILURE() << x.path().u8string(); break; }
        EXPECT_TRUE(now == Container || now == Plain) << "allocation " << nth;
        EXPECT_EQ(FilesBelow(Dir.Path()).size(), 1u) << "a record is left, allocation " << nth;
        // Decrypt got through with fewer than nth allocations, so nothing stood in its way and it
        // must report success. In the rounds before, the outcome is not checked.
        if (!reached) {
            EXPECT_EQ(outcome, FileOutcome::Decrypted);
            break;
        }
    }
}
