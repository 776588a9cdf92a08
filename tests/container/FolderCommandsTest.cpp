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

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <new>
#include <set>

namespace {

namespace fs = std::filesystem;

const std::string Signature(Container::Signature, Container::SignatureLength);

std::string Encrypted(const std::string& path) {
    return "File is encrypted - " + path;
}

std::uint32_t Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every file below root with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[entry.path().string()] = ReadFileBytes(entry.path().string());
        }
    }
    return files;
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
        {"short-with-signature", Signature + std::string(32, 's')}, // 48 bytes
        {"sub/a.txt", PatternBytes(1000, 1)},
        {"sub/.hidden", PatternBytes(49, 2)},
        {"sub/deeper/cluster", PatternBytes(1 << 20, 3)},
        {"sub/deeper/cluster-plus", PatternBytes((1 << 20) + 1, 4)},
        {"sub/deeper/big", PatternBytes((3 << 20) + 12345, 5)},
        {".dotdir/inside", PatternBytes(100, 6)},
    };
    fs::create_directories(Dir.Join("sub/deeper"));
    fs::create_directories(Dir.Join(".dotdir"));
    fs::create_directories(Dir.Join("empty-folder"));
    std::vector<std::string> encryptedLines, decryptedLines;
    for (const auto& [name, bytes] : plain) {
        WriteFileBytes(Dir.Join(name), bytes);
        encryptedLines.push_back(Encrypted(Dir.Join(name)));
        decryptedLines.push_back("File is decrypted - " + Dir.Join(name));
    }
    chmod(Dir.Join("sub/a.txt").c_str(), 0640);

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(), encryptedLines));
    EXPECT_EQ(Rig.Chooser.Titles.back(), "Encrypt folder");
    for (const auto& [name, bytes] : plain) {
        const std::string container = ReadFileBytes(Dir.Join(name));
        EXPECT_EQ(container.size(), bytes.size() + 72) << name;
        EXPECT_EQ(container.substr(0, 16), Signature) << name;
        if (bytes.size() >= 64) {
            EXPECT_EQ(container.find(bytes.substr(0, 64)), std::string::npos)
                << "plaintext visible in " << name;
        }
    }

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(), decryptedLines));
    EXPECT_EQ(Snapshot(Dir.Path()).size(), plain.size()) << "a side file was left behind";
    for (const auto& [name, bytes] : plain) {
        EXPECT_EQ(ReadFileBytes(Dir.Join(name)), bytes) << name;
    }
    EXPECT_EQ(Mode(Dir.Join("sub/a.txt")), 0640u);
}

TEST_F(FolderCommands, SecondRunsLeaveFilesAsTheyAre) {
    fs::create_directories(Dir.Join("sub"));
    WriteFileBytes(Dir.Join("a"), PatternBytes(500, 1));
    WriteFileBytes(Dir.Join("sub/b"), "");
    const std::vector<std::string> names = {Dir.Join("a"), Dir.Join("sub/b")};
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    const auto containers = Snapshot(Dir.Path());

    CommandRig otherPassword("another password");
    EXPECT_EQ(SortedRun(otherPassword.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(),
                          {"File is already encrypted - " + names[0],
                           "File is already encrypted - " + names[1]}));
    EXPECT_EQ(Snapshot(Dir.Path()), containers);

    Rig.Run(FolderCommand::Decrypt, Dir.Path());
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(),
                          {"Not encrypted file - " + names[0], "Not encrypted file - " + names[1]}));
}

TEST_F(FolderCommands, SignatureRulesForShortFiles) {
    // 1 to 48 bytes: encrypted even when they start with the signature;
    // 49 to 71 with the signature: already encrypted, yet no container.
    WriteFileBytes(Dir.Join("sig16"), Signature);
    WriteFileBytes(Dir.Join("sig49"), Signature + std::string(33, 'q'));
    WriteFileBytes(Dir.Join("sig71"), Signature + std::string(55, 'q'));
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
    WriteFileBytes(Dir.Join("plain"), "not a container at all");
    chmod(Dir.Join("a").c_str(), 0444);
    const auto before = Snapshot(Dir.Path());
    struct stat statBefore {};
    stat(Dir.Join("a").c_str(), &statBefore);

    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Test, Dir.Path())),
              ExpectedRun("Test folder - " + Dir.Path(),
                          {"Test successful - " + Dir.Join("a"),
                           "Test successful - " + Dir.Join("empty"),
                           "Not encrypted file - " + Dir.Join("plain")}));
    EXPECT_EQ(Rig.Chooser.Titles.back(), "Test folder");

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

    EXPECT_EQ(Snapshot(Dir.Path()), before);
    struct stat statAfter {};
    stat(Dir.Join("a").c_str(), &statAfter);
    EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
    EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
    EXPECT_EQ(Mode(Dir.Join("a")), 0444u);
}

TEST_F(FolderCommands, AnyChangedByteReadsAsAWrongPassword) {
    const std::string path = Dir.Join("a");
    WriteFileBytes(path, PatternBytes(200, 9));
    Rig.Run(FolderCommand::Encrypt, Dir.Path());
    const std::string container = ReadFileBytes(path);
    // The digest, the time stamp, the counter, the filler, the plaintext.
    for (std::size_t offset : {16u, 47u, 50u, 60u, 69u, 72u, 271u}) {
        std::string damaged = container;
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

    std::string a = ReadFileBytes(Dir.Join("a")).substr(16);
    std::string b = ReadFileBytes(Dir.Join("b")).substr(16);
    int same = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        same += a[i] == b[i];
    }
    EXPECT_LT(same, 10) << "the blocks should differ almost everywhere";

    Rig.PasswordCrypt.Decrypt(reinterpret_cast<std::uint8_t*>(a.data()),
                              static_cast<std::int32_t>(a.size()), 1);
    Rig.PasswordCrypt.Decrypt(reinterpret_cast<std::uint8_t*>(b.data()),
                              static_cast<std::int32_t>(b.size()), 1);
    EXPECT_EQ(a.substr(56), plain);
    EXPECT_EQ(a.substr(0, 32), b.substr(0, 32)) << "same plaintext, same digest";
    EXPECT_NE(a.substr(50, 6), b.substr(50, 6)) << "the filler is random";
    double stamp = 0;
    std::memcpy(&stamp, a.data() + 32, sizeof stamp);
    EXPECT_NEAR(stamp, Platform().Now(), 1.0 / 24) << "the time stamp is now";
}

TEST_F(FolderCommands, FrameLogsNothingWithoutAFolder) {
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

TEST_F(FolderCommands, LinksAndSpecialFilesAreNeverTouched) {
    TempDir outside;
    WriteFileBytes(outside.Join("target"), "outside the folder");
    fs::create_directories(outside.Join("folder"));
    WriteFileBytes(outside.Join("folder/inner"), "also outside");
    ASSERT_EQ(symlink(outside.Join("target").c_str(), Dir.Join("link").c_str()), 0);
    ASSERT_EQ(symlink(outside.Join("folder").c_str(), Dir.Join("folder-link").c_str()), 0);
    mkfifo(Dir.Join("fifo").c_str(), 0600);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Dir.Join("sock");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    for (FolderCommand command : {FolderCommand::Encrypt, FolderCommand::Decrypt}) {
        const auto lines = SortedRun(Rig.Run(command, Dir.Path()));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
                  (std::vector<std::string>{"File open error - " + Dir.Join("fifo"),
                                            "File open error - " + Dir.Join("folder-link"),
                                            "File open error - " + Dir.Join("link"),
                                            "File open error - " + Dir.Join("sock")}));
    }
    close(sock);
    EXPECT_EQ(ReadFileBytes(outside.Join("target")), "outside the folder");
    EXPECT_EQ(ReadFileBytes(outside.Join("folder/inner")), "also outside");
    EXPECT_TRUE(fs::is_symlink(Dir.Join("link")));
}

TEST_F(FolderCommands, OpenFailuresAreLoggedAndTheWalkGoesOn) {
    WriteFileBytes(Dir.Join("a"), "alpha");
    WriteFileBytes(Dir.Join("b"), "beta");
    FaultyFileSystem faulty;
    ScopedPlatform scoped(faulty);
    faulty.FailAt(FsOp::OpenExisting, 1, EACCES);
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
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
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Decrypt, Dir.Path())),
              ExpectedRun("Decrypting folder - " + Dir.Path(), decrypted));
}

TEST_F(FolderCommands, AFolderThatCannotBeReadIsALineOfItsOwn) {
    fs::create_directories(Dir.Join("locked"));
    WriteFileBytes(Dir.Join("locked/inside"), "stays");
    WriteFileBytes(Dir.Join("top"), "top");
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
    EXPECT_EQ(Rig.Run(FolderCommand::Encrypt, Dir.Path()),
              (std::vector<std::string>{"Encrypting folder - " + Dir.Path(),
                                        Encrypted(Dir.Join("top")),
                                        "File open error - " + Dir.Join("locked/"), ""}));
    EXPECT_EQ(failures.Paths, std::vector<std::string>{Dir.Join("locked/")});
    EXPECT_EQ(ReadFileBytes(Dir.Join("locked/inside")), "stays");
}

TEST_F(FolderCommands, TheWalkNeverFollowsAFolderSwappedForALink) {
    // Outside the chosen folder, where a link will point.
    TempDir outside;
    WriteFileBytes(outside.Join("victim"), "not yours");
    fs::create_directories(Dir.Join("sub"));
    // The swap comes once the root's entries are all read, so "sub" has been
    // queued as a folder and is about to be opened.
    Rig.Pump.OnPump = [&](int call) {
        if (call == 3) {
            fs::rename(Dir.Join("sub"), Dir.Join("moved"));
            fs::create_directory_symlink(outside.Path(), Dir.Join("sub"));
        }
    };
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    EXPECT_EQ(ReadFileBytes(outside.Join("victim")), "not yours");
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("victim"), std::string::npos) << line;
    }
}

TEST_F(FolderCommands, TreesDeeperThanAnyPathAreWalkedWhole) {
    // Each level is created relative to the one above: the whole path is
    // longer than the system takes in one call.
    const std::string level(200, 'd');
    constexpr int Depth = 25;
    std::vector<int> folders{open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY)};
    std::string deepPath = Dir.Path();
    for (int i = 0; i < Depth; ++i) {
        ASSERT_EQ(mkdirat(folders.back(), level.c_str(), 0755), 0);
        folders.push_back(openat(folders.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(folders.back(), 0);
        deepPath += "/" + level;
    }
    ASSERT_GT(deepPath.size(), 4096u);
    const auto writeDeep = [&](const std::string& bytes) {
        const int fd = openat(folders.back(), "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    };
    const auto readDeep = [&] {
        std::string bytes(1000, '\0');
        const int fd = openat(folders.back(), "f", O_RDONLY);
        const ssize_t got = read(fd, bytes.data(), bytes.size());
        close(fd);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    };
    writeDeep("deep plaintext");

    EXPECT_EQ(Rig.Run(FolderCommand::Encrypt, Dir.Path()),
              (std::vector<std::string>{"Encrypting folder - " + Dir.Path(),
                                        Encrypted(deepPath + "/f"), ""}));
    EXPECT_EQ(readDeep().substr(0, Signature.size()), Signature);
    Rig.Run(FolderCommand::Decrypt, Dir.Path());
    EXPECT_EQ(readDeep(), "deep plaintext");

    // Clean up from the bottom: the paths are too long for the temporary
    // folder's own removal.
    unlinkat(folders.back(), "f", 0);
    for (int i = Depth; i > 0; --i) {
        close(folders[static_cast<std::size_t>(i)]);
        unlinkat(folders[static_cast<std::size_t>(i) - 1], level.c_str(), AT_REMOVEDIR);
    }
    close(folders[0]);
}

TEST_F(FolderCommands, NamesCannotForgeLinesOrDriveTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"two\nFile is decrypted - passwd", "two\\x0aFile is decrypted - passwd"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"c1-\xc2\x9b-csi", "c1-\\xc2\\x9b-csi"},
        {"not-utf8-\xff\x9b", "not-utf8-\\xff\\x9b"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        // Bidirectional controls, which would show a line in another order:
        // U+202E, U+2066 and U+2069, U+200F.
        {"invoice\xe2\x80\xaetxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},
        {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8f",
         "a\\xe2\\x81\\xa6" "b\\xe2\\x81\\xa9" "c\\xe2\\x80\\x8f"},
        // Other format characters nearby stay as they are: U+200D, U+2060.
        {"zwj\xe2\x80\x8d\xe2\x81\xa0", "zwj\xe2\x80\x8d\xe2\x81\xa0"},
    };
    std::vector<std::string> expected;
    for (const auto& [name, shown] : cases) {
        WriteFileBytes(Dir.Join(name), "x");
        expected.push_back(Encrypted(Dir.Path() + "/" + shown));
    }
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(), expected));
}

TEST_F(FolderCommands, FilesTooLargeForOneBlockAreRefusedUnchanged) {
    // Sparse files: the size is what counts, and nothing is read past the probe.
    const std::string big = Dir.Join("big");
    WriteFileBytes(big, "head");
    ASSERT_EQ(truncate(big.c_str(), 2147483647LL - 55), 0);
    const std::string bigContainer = Dir.Join("big-container");
    WriteFileBytes(bigContainer, Signature);
    ASSERT_EQ(truncate(bigContainer.c_str(), 2147483647LL + 17), 0);

    EXPECT_EQ(EncryptFile(At(big), Rig.PasswordCrypt, SeedValueA()), FileOutcome::WrongSize);
    EXPECT_EQ(fs::file_size(big), 2147483647ull - 55);
    EXPECT_EQ(DecryptFile(At(bigContainer), Rig.PasswordCrypt, Rig.CheckCrypt),
              FileOutcome::WrongSize);
    EXPECT_EQ(TestFile(At(bigContainer), Rig.PasswordCrypt, Rig.CheckCrypt), FileOutcome::WrongSize);
    EXPECT_EQ(fs::file_size(bigContainer), 2147483647ull + 17);
}

TEST_F(FolderCommands, TheLongestNamesAreDecrypted) {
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
        if (call == 4) {
            Rig.PasswordCrypt.SetPassword("changed", 3, SeedValueA());
        }
    };
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    ASSERT_EQ(lines.size(), 6u);

    // Which files the listing gives before the fourth entry, read straight
    // from the directory.
    std::set<std::string> before;
    DIR* listing = opendir(Dir.Path().c_str());
    for (int entry = 0; entry < 3; ++entry) {
        const std::string name = readdir(listing)->d_name;
        if (name != "." && name != "..") {
            before.insert(Dir.Join(name));
        }
    }
    closedir(listing);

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
    Rig.Pump.Calls = 0;
    Rig.Pump.OnPump = [&](int call) {
        if (call == 1) {
            Rig.Chooser.Answer = other.Path();
            RunFolderCommand(FolderCommand::Test, Rig.Environment);
        }
    };
    Rig.Log.Lines.clear();
    Rig.Chooser.Answer = Dir.Path();
    RunFolderCommand(FolderCommand::Encrypt, Rig.Environment);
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
    EXPECT_EQ(successful, encryptedBefore);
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
    void SetUp() override {
        WriteFileBytes(Path, Plain);
        chmod(Path.c_str(), 0640);
        ASSERT_EQ(EncryptFile(At(Path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
        chmod(Path.c_str(), 0440);
        Container = ReadFileBytes(Path);
    }

    FileOutcome Decrypt() {
        ScopedPlatform scoped(Faulty);
        return DecryptFile(At(Path), Rig.PasswordCrypt, Rig.CheckCrypt);
    }

    const std::string Path = Dir.Join("report.txt");
    const std::string Plain = PatternBytes(5000, 11);
    std::string Container;
    FaultyFileSystem Faulty;
};

} // namespace

TEST_F(OneContainer, DecryptRewritesTheFileItselfInPlace) {
    // Another user's file, linked twice, with an extended attribute: all of
    // it stays, as the file itself is rewritten.
    const std::string link = Dir.Join("second-name");
    ASSERT_EQ(::link(Path.c_str(), link.c_str()), 0);
    const bool attribute = setxattr(Path.c_str(), "user.note", "kept", 4, 0) == 0;
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(Path.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(Path.c_str(), &before), 0);

    EXPECT_EQ(Decrypt(), FileOutcome::Decrypted);
    EXPECT_EQ(ReadFileBytes(Path), Plain);
    EXPECT_EQ(ReadFileBytes(link), Plain) << "the hard link is the same file";
    struct stat after {};
    ASSERT_EQ(stat(Path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Mode(Path), 0440u) << "a read-only container gives a read-only plaintext";
    if (attribute) {
        char value[8] = {};
        EXPECT_EQ(getxattr(Path.c_str(), "user.note", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(Snapshot(Dir.Path()).size(), 2u) << "nothing beside the file and its link";
}

TEST_F(OneContainer, FailedSyncEndsWithTheContainerIntact) {
    Faulty.FailAt(FsOp::SyncAll, 1);
    EXPECT_THROW(Decrypt(), FileError);
    EXPECT_EQ(ReadFileBytes(Path), Container);
    EXPECT_EQ(Snapshot(Dir.Path()).size(), 1u) << "neither a side file nor a record is left";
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
    const std::string data = PatternBytes(3000, 5);
    for (const Case& c : {Case{"dense", 0, FsOp::Write}, Case{"sparse", 1 << 20, FsOp::Reserve}}) {
        SCOPED_TRACE(c.Name);
        const std::string path = Dir.Join(c.Name);
        WriteFileBytes(path, data);
        fs::resize_file(path, data.size() + static_cast<std::size_t>(c.Hole));
        const std::string plain = ReadFileBytes(path);
        FaultyFileSystem faulty;
        ScopedPlatform scoped(faulty);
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
            const auto firstWrite = std::find_if(look, calls.end(), [&](const FsCall& call) {
                return call.Op == FsOp::Seek && call.Origin == SeekOrigin::Begin &&
                       call.Handle == look->Handle;
            });
            ASSERT_NE(firstWrite, calls.end());
            EXPECT_EQ(firstWrite->Argument, static_cast<std::int64_t>(plain.size()))
                << "the first write goes past the end";
        }
        EXPECT_EQ(ReadFileBytes(path), plain);
        fs::remove(path);
        EXPECT_TRUE(Snapshot(Dir.Path()).empty()) << "no record is left";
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
            if (!armed && op == FsOp::Seek && faulty.Calls().back().Origin == SeekOrigin::Hole) {
                c.Arm(faulty);
                armed = true;
            }
        };
        {
            ScopedPlatform scoped(faulty);
            EXPECT_THROW(EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA()), FileError);
        }
        EXPECT_TRUE(faulty.FaultReached());
        // Its record holds the whole container, which goes in its place.
        EXPECT_EQ(TestFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt),
                  FileOutcome::TestSuccessful);
        EXPECT_EQ(DecryptFile(At(path), Rig.PasswordCrypt, Rig.CheckCrypt), FileOutcome::Decrypted);
        EXPECT_EQ(ReadFileBytes(path), plain);
        EXPECT_EQ(Snapshot(Dir.Path()).size(), 1u) << "no record is left";
    }
}

TEST_F(OneContainer, OutOfMemoryAtAnyPointLeavesTheContainerOrThePlaintext) {
    // One allocation after another fails, until Decrypt gets through: every
    // time the file is the container or the plaintext, and no record is
    // left beside it.
    for (long nth = 1;; ++nth) {
        SetUp();
        FileOutcome outcome = FileOutcome::OpenError;
        bool reached = false;
        {
            const FailingAllocations outOfMemory(nth);
            try {
                outcome = DecryptFile(At(Path), Rig.PasswordCrypt, Rig.CheckCrypt);
            } catch (const std::bad_alloc&) {
            }
            reached = FailingAllocations::Reached();
        }
        const std::string now = ReadFileBytes(Path);
        EXPECT_TRUE(now == Container || now == Plain) << "allocation " << nth;
        EXPECT_EQ(Snapshot(Dir.Path()).size(), 1u) << "a record is left, allocation " << nth;
        if (!reached) {
            EXPECT_EQ(outcome, FileOutcome::Decrypted);
            break;
        }
    }
}

// A small file system of its own, so that it can be filled: tmpfs, or ext4
// on a loop device, which keeps what a failed allocation took.
class NearlyFullDisk : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string type = GetParam();
        const int mounted =
            type == "tmpfs"
                ? mount("tmpfs", MountPoint.Path().c_str(), "tmpfs", 0, "size=8m")
                : std::system(("truncate -s 8M " + Image.Join("disk") + " && mkfs.ext4 -q -F " +
                               Image.Join("disk") + " >/dev/null 2>&1 && mount -o loop " +
                               Image.Join("disk") + " " + MountPoint.Path() + " 2>/dev/null")
                                  .c_str());
        if (mounted != 0) {
            GTEST_SKIP() << "cannot mount a small " << type << " here";
        }
        Mounted = true;
    }
    void TearDown() override {
        if (Mounted) {
            umount2(MountPoint.Path().c_str(), MNT_DETACH);
        }
    }
    long long Available() const {
        struct statvfs space {};
        EXPECT_EQ(statvfs(MountPoint.Path().c_str(), &space), 0);
        return static_cast<long long>(space.f_bavail) * space.f_frsize;
    }

    TempDir Image;
    TempDir MountPoint;
    bool Mounted = false;
};

TEST_P(NearlyFullDisk, ASparseFileIsEncryptedOrLeftAsItWasNeverLost) {
    const std::string folder = MountPoint.Join("data");
    fs::create_directories(folder);
    // 64 KiB of data, then a hole up to 3 MiB.
    const std::string sparse = folder + "/sparse";
    const std::string head = PatternBytes(64 << 10, 4);
    WriteFileBytes(sparse, head);
    ASSERT_EQ(truncate(sparse.c_str(), 3 << 20), 0);
    const std::string original = ReadFileBytes(sparse);
    CommandRig rig;
    // Free space for the record but not for the record and the hole both;
    // then less and less.
    for (const int freeKiB : {4500, 3500, 2000, 500}) {
        SCOPED_TRACE(freeKiB);
        const std::string filler = MountPoint.Join("filler");
        fs::remove(filler);
        WriteFileBytes(filler, std::string(static_cast<std::size_t>(std::max(
                                               0LL, Available() - freeKiB * 1024LL)),
                                           'f'));
        const long long before = Available();
        std::vector<std::string> lines;
        try {
            lines = rig.Run(FolderCommand::Encrypt, folder);
        } catch (const FileError& error) {
            EXPECT_EQ(error.SystemError, ENOSPC);
        }
        const std::string now = ReadFileBytes(sparse);
        if (now == original) {
            // Refused: whatever room it took, it gave back.
            EXPECT_GE(Available(), before - 64 * 1024) << "the room of a refused file stays taken";
        }
        fs::remove(filler);
        if (now != original) {
            // Then it is a whole container, and it decrypts.
            EXPECT_EQ(rig.Run(FolderCommand::Decrypt, folder),
                      (std::vector<std::string>{"Decrypting folder - " + folder,
                                                "File is decrypted - " + sparse, ""}));
            EXPECT_EQ(ReadFileBytes(sparse), original);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << "no record is left";
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, NearlyFullDisk, ::testing::Values("tmpfs", "ext4"),
                         [](const auto& info) { return std::string(info.param); });
