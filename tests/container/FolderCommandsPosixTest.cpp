// The folder commands on what only POSIX systems have: links, FIFOs and
// sockets, names that are no UTF-8, paths past PATH_MAX, owners, hard links
// and extended attributes, and small file systems mounted to be filled.

#include "CommandRig.h"
#include "FaultyFileSystem.h"
#include "ContainerFormat.h"
#include "FileSystem.h"
#include "FolderChoice.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Asks lstat, so a symbolic link is described itself and not its target. The mask keeps the
// permission bits with set-user-ID, set-group-ID and the sticky bit and drops the file type: a
// regular file whose st_mode is 0100440 gives 0440. A failed call counts as a test failure and
// gives 0, as info starts zeroed.
std::uint32_t Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Google Test builds a new fixture for each test, so a hook set on the rig, a replaced environment
// function or a file left in the folder ends with the test that made it.
class PosixFolderCommands : public ::testing::Test {
protected:
    TempDir Dir;
    CommandRig Rig;
};

} // namespace

// The link targets lie in a second temporary folder. A command that went through a link would
// change bytes there, and these are read back at the end, since the log alone could not show it.
TEST_F(PosixFolderCommands, LinksAndSpecialFilesAreNeverTouched) {
    TempDir outside;
    WriteFileBytes(outside.Join("target"), "outside the folder");
    fs::create_directories(outside.Join("folder"));
    WriteFileBytes(outside.Join("folder/inner"), "also outside");
    ASSERT_EQ(symlink(outside.Join("target").c_str(), Dir.Join("link").c_str()), 0);
    ASSERT_EQ(symlink(outside.Join("folder").c_str(), Dir.Join("folder-link").c_str()), 0);
    // Nobody holds the other end of the FIFO. A blocking open for reading would wait for a writer
    // without end, so a walk that opened it that way would hang here and not merely log a wrong
    // line.
    mkfifo(Dir.Join("fifo").c_str(), 0600);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Dir.Join("sock");
    // sun_path is a fixed array inside the address. The size must be strictly smaller, because
    // strcpy also stores the terminating zero; a temporary path that is too long ends the test
    // before the copy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    for (FolderCommand command : {FolderCommand::Encrypt, FolderCommand::Decrypt}) {
        const auto lines = SortedRun(Rig.Run(command, Dir.Path()));
        // The heading and the closing empty line are cut off, which leaves one line for each of
        // the four entries, sorted by name. Both commands must refuse the same four, so neither
        // the link to a file nor the link to a folder is taken for what it points to.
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

TEST_F(PosixFolderCommands, TheWalkNeverFollowsAFolderSwappedForALink) {
    // Outside the chosen folder, where a link will point.
    TempDir outside;
    WriteFileBytes(outside.Join("victim"), "not yours");
    fs::create_directories(Dir.Join("sub"));
    // The swap comes once the root's entries are all read, so "sub" has been
    // queued as a folder and is about to be opened.
    Rig.Pump.OnPump = [&](int call) {
        // The root lists three names, ".", ".." and "sub", and the pump is called once per entry,
        // so call 3 belongs to the last of them. Another entry in the root would need another
        // number here.
        if (call == 3) {
            // The rename has to come first: it frees the name "sub", which the link then takes.
            // The real folder lives on as "moved", so a walk that kept hold of the folder and one
            // that goes by its name again end up in different places.
            fs::rename(Dir.Join("sub"), Dir.Join("moved"));
            fs::create_directory_symlink(outside.Path(), Dir.Join("sub"));
        }
    };
    const auto lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
    EXPECT_EQ(ReadFileBytes(outside.Join("victim")), "not yours");
    // Unchanged bytes are not enough. A walk that went through the link and then failed on the
    // file would still have logged a path with "victim" in it, so no line may name it.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("victim"), std::string::npos) << line;
    }
}

TEST_F(PosixFolderCommands, TreesDeeperThanAnyPathAreWalkedWhole) {
    // Each level is created relative to the one above: the whole path is
    // longer than the system takes in one call.
    const std::string level(200, 'd');
    // Each level adds a slash and 200 characters, so 25 levels add 25 * 201 = 5025 and the whole
    // path passes the 4096 asserted below, whatever the temporary folder is called. One name of
    // 200 still fits the usual limit of 255 for a single name.
    constexpr int Depth = 25;
    // folders[0] is the scratch folder and folders[i] the one at level i. All of them stay open
    // until the clean-up, because each is the only handle through which the level below can be
    // made, reached or removed without a path that is too long.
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
    // The buffer of 1000 bytes holds either state of the file: 14 bytes of plaintext, or 14 + 72 =
    // 86 bytes of container. The string is cut to what was read, and a failed read gives an empty
    // one, which the comparisons then report.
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
    EXPECT_EQ(readDeep().substr(0, SignatureBytes.size()), SignatureBytes);
    Rig.Run(FolderCommand::Decrypt, Dir.Path());
    EXPECT_EQ(readDeep(), "deep plaintext");

    // Clean up from the bottom: the paths are too long for the temporary
    // folder's own removal.
    unlinkat(folders.back(), "f", 0);
    // Level i is removed through its parent, folders[i - 1]. A folder can only be removed when it
    // is empty, so the loop has to go from the innermost level outwards; afterwards folders[0] is
    // the one descriptor still open.
    for (int i = Depth; i > 0; --i) {
        close(folders[static_cast<std::size_t>(i)]);
        unlinkat(folders[static_cast<std::size_t>(i) - 1], level.c_str(), AT_REMOVEDIR);
    }
    close(folders[0]);
}

// A line of the log must stay one line and show the name without ambiguity. Bytes that could end
// the line, start a terminal sequence, reorder the text or stay invisible are shown as \x and two
// hex digits, while other valid UTF-8 passes through as it is.
TEST_F(PosixFolderCommands, NamesCannotForgeLinesOrDriveTheTerminal) {
    // The first of each pair is the name on disk, the second what the log must show. The backslash
    // is doubled, as a file really named with the characters \x0a would otherwise read like one
    // with a newline. Some literals are split because a hex escape in C++ takes every hex digit
    // that follows: "\xa6b" would be one escape.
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
        // Invisible format characters, which would hide a difference
        // between two names: U+200D, U+2060.
        {"zwj\xe2\x80\x8d\xe2\x81\xa0", "zwj\\xe2\\x80\\x8d\\xe2\\x81\\xa0"},
    };
    std::vector<std::string> expected;
    for (const auto& [name, shown] : cases) {
        WriteFileBytes(Dir.Join(name), "x");
        expected.push_back(Encrypted(Dir.Path() + "/" + shown));
    }
    EXPECT_EQ(SortedRun(Rig.Run(FolderCommand::Encrypt, Dir.Path())),
              ExpectedRun("Encrypting folder - " + Dir.Path(), expected));
}

TEST_F(PosixFolderCommands, DecryptRewritesTheFileItselfInPlace) {
    // Another user's file, linked twice, with an extended attribute: all of
    // it stays, as the file itself is rewritten.
    const std::string Path = Dir.Join("report.txt");
    const std::string Plain = PatternBytes(5000, 11);
    WriteFileBytes(Path, Plain);
    ASSERT_EQ(chmod(Path.c_str(), 0640), 0);
    ASSERT_EQ(EncryptFile(At(Path), Rig.PasswordCrypt, SeedValueA()), FileOutcome::Encrypted);
    // The write bits go only after the file has become a container, so Decrypt meets a read-only
    // file. It has to write to it all the same and to end with 0440, not with the 0640 set before
    // the encryption.
    ASSERT_EQ(chmod(Path.c_str(), 0440), 0);
    const std::string link = Dir.Join("second-name");
    // The leading :: is needed, as the local string link hides the system call of the same name.
    ASSERT_EQ(::link(Path.c_str(), link.c_str()), 0);
    // Setting the attribute may fail, for instance where the file system has no user attributes or
    // the user may not write the file. The result is kept, and the attribute is only checked later
    // if it was really set.
    const bool attribute = setxattr(Path.c_str(), "user.note", "kept", 4, 0) == 0;
    const bool root = geteuid() == 0;
    if (root) {
        // Only root can give a file away, so for other users the owner checks below compare the
        // user's own ids. The chown comes before the stat, which therefore holds the ids that
        // Decrypt has to preserve.
        ASSERT_EQ(chown(Path.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(Path.c_str(), &before), 0);

    // Both names lie inside the folder: the file is rewritten once.
    const std::vector<std::string> lines = Rig.Run(FolderCommand::Decrypt, Dir.Path());
    // The listing may give either name first, so the two counts are added: one name must be
    // reported as decrypted, no matter which. The other name then gets the line about its other
    // name, which the next check counts by its prefix.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "File is decrypted - " + Path) +
                  std::count(lines.begin(), lines.end(), "File is decrypted - " + link),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("File is handled with its other name - ", 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(ReadFileBytes(Path), Plain);
    EXPECT_EQ(ReadFileBytes(link), Plain) << "the hard link is the same file";
    struct stat after {};
    ASSERT_EQ(stat(Path.c_str(), &after), 0);
    // The same inode number shows that the file was written in place. A new file renamed over the
    // old name would have another inode, would leave "second-name" on the old container and would
    // bring the link count down to 1.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Mode(Path), 0440u) << "a read-only container gives a read-only plaintext";
    if (attribute) {
        // getxattr adds no terminating zero. The array starts zeroed and is longer than the four
        // bytes stored, so the comparison as a C string finds its end.
        char value[8] = {};
        EXPECT_EQ(getxattr(Path.c_str(), "user.note", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_EQ(FilesBelow(Dir.Path()).size(), 2u) << "nothing beside the file and its link";
}

// A small file system of its own, so that it can be filled: tmpfs, or ext4
// on a loop device, which keeps what a failed allocation took.
class NearlyFullDisk : public ::testing::TestWithParam<const char*> {
protected:
    // Yields 0 only if the whole chain worked: for ext4 the && stops at the first of truncate,
    // mkfs.ext4 and mount that fails. Mounting usually needs root, so a failure skips the test and
    // does not fail it.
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
        // Set only after a successful mount, as TearDown also runs after a skip and must not
        // unmount something this test did not mount.
        Mounted = true;
    }
    void TearDown() override {
        if (Mounted) {
            // Runs before the TempDir members are destroyed, so that their removal no longer finds
            // a mounted file system at this path. MNT_DETACH takes the mount out of the tree even
            // while something still holds it open.
            umount2(MountPoint.Path().c_str(), MNT_DETACH);
        }
    }
    // Counts the blocks open to ordinary users, without those reserved for root, in units of
    // f_frsize: 1024 blocks of 4096 bytes are 4 MiB. The result is signed, so a caller may
    // subtract more than is free and test for a negative value.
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
    // Growing the file by truncate stores nothing: the range from 64 KiB to 3 MiB is a hole that
    // reads as zeros. Encrypted bytes are not zeros, so the container needs room that the
    // plaintext never had.
    ASSERT_EQ(truncate(sparse.c_str(), 3 << 20), 0);
    const std::string original = ReadFileBytes(sparse);
    CommandRig rig;
    // Free space for the record but not for the record and the hole both;
    // then less and less.
    for (const int freeKiB : {4500, 3500, 2000, 500}) {
        SCOPED_TRACE(freeKiB);
        const std::string filler = MountPoint.Join("filler");
        fs::remove(filler);
        // The filler takes all but the wanted rest: with 7000 KiB available and 4500 to stay free
        // it gets 2500 KiB. If less than the wanted rest is available already, max makes it an
        // empty file and no negative size.
        WriteFileBytes(filler, std::string(static_cast<std::size_t>(std::max(
                                               0LL, Available() - freeKiB * 1024LL)),
                                           'f'));
        const long long before = Available();
        std::vector<std::string> lines;
        // Running out of room may end the run with a FileError, which must then carry ENOSPC, or
        // the run may return normally. Both are accepted here, as the bytes of the file decide
        // below which checks apply.
        try {
            lines = rig.Run(FolderCommand::Encrypt, folder);
        } catch (const FileError& error) {
            EXPECT_EQ(error.SystemError, ENOSPC);
        }
        const std::string now = ReadFileBytes(sparse);
        // The measure is the free space taken after the filler was written. The check allows a
        // difference of 64 KiB; a hole of almost 3 MiB left filled after a refusal would go far
        // past that.
        if (now == original) {
            // Refused: whatever room it took, it gave back.
            EXPECT_GE(Available(), before - 64 * 1024) << "the room of a refused file stays taken";
        }
        // The filler goes before Decrypt runs, as Decrypt needs room of its own. What is checked
        // next is whether the container is whole, not how Decrypt copes with a full disk.
        fs::remove(filler);
        if (now != original) {
            // Then it is a whole container, and it decrypts.
            EXPECT_EQ(rig.Run(FolderCommand::Decrypt, folder),
                      (std::vector<std::string>{"Decrypting folder - " + folder,
                                                "File is decrypted - " + sparse, ""}));
            EXPECT_EQ(ReadFileBytes(sparse), original);
        }
        // The filler lies beside the folder and not in it, so neither command handles it and it
        // does not count here. The sparse file must be the one entry left.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << "no record is left";
    }
}

// The lambda uses the parameter as the last part of the test's name, so a report tells tmpfs and
// ext4 apart by name and not by index.
INSTANTIATE_TEST_SUITE_P(FileSystems, NearlyFullDisk, ::testing::Values("tmpfs", "ext4"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(PosixFolderCommands, TheSystemsFoldersAreRefusedForEveryCommand) {
    // The system's list, named in a scratch tree: a refusal that failed
    // would change nothing of the system.
    const std::string system = Dir.Join("system");
    for (const char* folder : {"etc", "usr/lib", "home/someone", "run/media/someone/STICK"}) {
        fs::create_directories(JoinPath(system, folder));
        WriteFileBytes(JoinPath(system, std::string(folder) + "/file"), "plain");
    }
    // The link's own path lies outside the scratch system tree and only its target lies inside. It
    // is refused only if the folder is resolved before it is compared.
    fs::create_directory_symlink(JoinPath(system, "etc"), Dir.Join("settings"));
    Rig.Environment.IsRefusedFolder = [&](const std::string& folder) {
        return IsSystemFolderBelow(folder, system);
    };
    struct Case {
        std::string Folder;
        bool Refused;
    };
    // The refused ones include other spellings of the same folder: "home/someone/../../etc" climbs
    // two levels and comes back to "etc". "home" itself is refused, yet one user's folder below it
    // is allowed, and so is a medium mounted under "run/media".
    const Case cases[] = {
        {system, true},
        {system + "/", true},
        {JoinPath(system, "etc"), true},
        {system + "//etc/", true},
        {JoinPath(system, "home/someone/../../etc"), true},
        {Dir.Join("settings"), true},
        {JoinPath(system, "usr/lib"), true},
        {JoinPath(system, "home"), true},
        {JoinPath(system, "home/someone"), false},
        {JoinPath(system, "run/media/someone/STICK"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Folder);
        for (const FolderCommand command :
             {FolderCommand::Encrypt, FolderCommand::Decrypt, FolderCommand::Test}) {
            // The chooser's list grows with each refusal, so it is emptied before each run for the
            // count to be 0 or 1. A refused run logs nothing at all, not even its heading, while
            // an allowed one has at least that.
            Rig.Chooser.Refused.clear();
            const std::vector<std::string> lines = Rig.Run(command, c.Folder);
            EXPECT_EQ(Rig.Chooser.Refused.size(), c.Refused ? 1u : 0u);
            EXPECT_EQ(lines.empty(), c.Refused);
        }
        Rig.Chooser.Refused.clear();
        ResolveRecords(RecordChoice::PutBack, c.Folder, Rig.Environment);
        EXPECT_EQ(Rig.Chooser.Refused.size(), c.Refused ? 1u : 0u);
    }
    // Only files in refused folders are looked at. Those under "home/someone" and "run/media" were
    // allowed, so the commands did work on them.
    for (const char* folder : {"etc", "usr/lib"}) {
        EXPECT_EQ(ReadFileBytes(JoinPath(system, std::string(folder) + "/file")), "plain");
    }
}

TEST_F(PosixFolderCommands, AnotherProgramsChangeDuringTheRewriteLandsAfterIt) {
    if (!LeasesWork(Dir.Path())) {
        GTEST_SKIP() << "this file system gives no write leases";
    }
    // Another program opens the file while its rewrite is under way, as a
    // debugger holding the rewrite at its first write would let it: its
    // open waits until the file is let go, and its change comes on top.
    struct Change {
        const char* Name;
        int Flags;
        off_t At; // -1: where the file ends
        std::string Bytes;
    };
    const Change changes[] = {
        {"an append", O_WRONLY | O_APPEND, -1, "appended by another program\n"},
        {"a truncation", O_WRONLY | O_TRUNC, 0, "cut\n"},
        {"an overwrite", O_WRONLY, 100, "OVERWRITTEN"},
    };
    const std::string plain = PatternBytes(20 << 20, 4);
    // A container is 72 bytes longer than its plaintext: the signature of 16 and 56 more before
    // the data. For these 20 MiB that makes 20971520 + 72 = 20971592, the offset at which an
    // appended text must begin.
    const std::int64_t containerLength = static_cast<std::int64_t>(plain.size()) + 72;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.Name);
        const std::string path = Dir.Join("growing.log");
        WriteFileBytes(path, plain);
        FaultyFileSystem watching;
        bool flushed = false;
        pid_t other = -1;
        watching.OnCall = [&](FsOp op) {
            // The writes before the first SyncAll are not the ones wanted, so the hook waits for
            // that flush and takes the next write as the start of the rewrite. The check on other
            // makes it fork only once.
            flushed |= op == FsOp::SyncAll;
            if (flushed && other < 0 && (op == FsOp::Write || op == FsOp::WriteDirect)) {
                // The parent does not wait for the child here. The child's open is held up until
                // the command lets its lease go, so waiting inside the hook would leave each
                // process waiting for the other.
                other = fork();
                if (other == 0) {
                    // Another program has none of this one's files open.
                    closefrom(3);
                    const int fd = open(path.c_str(), change.Flags);
                    const off_t at = change.At < 0 ? lseek(fd, 0, SEEK_END) : change.At;
                    const bool written =
                        fd >= 0 && pwrite(fd, change.Bytes.data(), change.Bytes.size(), at) ==
                                       static_cast<ssize_t>(change.Bytes.size());
                    // _exit skips destructors and buffered output. A normal return would carry on
                    // with the test in the child as well, and its copy of Dir would remove the
                    // folder under the parent.
                    _exit(written ? 0 : 1);
                }
            }
        };
        std::vector<std::string> lines;
        {
            ScopedPlatform scoped(watching);
            lines = Rig.Run(FolderCommand::Encrypt, Dir.Path());
        }
        // Must hold before waitpid: with -1, the value when no child was started, that call would
        // wait for any child at all.
        ASSERT_GT(other, 0) << "the rewrite never wrote";
        int status = 0;
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"Encrypting folder - " + Dir.Path(),
                                                   Encrypted(path), ""}));
        const std::string now = ReadFileBytes(path);
        // An append leaves the whole container with the text behind it, a truncation leaves the
        // text alone, and an overwrite keeps the container's length. Any bytes of the rewrite that
        // landed after the change would break the size or the text.
        if (change.At < 0) {
            EXPECT_EQ(now.size(), containerLength + change.Bytes.size());
            EXPECT_EQ(now.substr(containerLength), change.Bytes);
        } else if ((change.Flags & O_TRUNC) != 0) {
            EXPECT_EQ(now, change.Bytes);
        } else {
            EXPECT_EQ(now.size(), containerLength);
            EXPECT_EQ(now.substr(change.At, change.Bytes.size()), change.Bytes);
        }
        if ((change.Flags & O_TRUNC) == 0) {
            EXPECT_EQ(now.rfind(SignatureBytes, 0), 0u) << "the container came after the change";
        }
        fs::remove(path);
    }
}

namespace {

// Gives up the right to take write leases on files of other owners, as
// every user but root lacks it.
bool DropLeaseCapability() {
    // Reads the current sets first, so that only one bit changes and root's other rights stay.
    // Version 3 spreads the capabilities over two words of 32 bits: CAP_LEASE is 28, so 28 / 32
    // picks word 0 and 28 % 32 its bit 28. The pid of 0 means the caller itself, and false means
    // that nothing was given up.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

TEST_F(PosixFolderCommands, WithoutALeaseAChangeByAnotherProgramIsKeptAndOnRecord) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to rewrite another user's file without a lease";
    }
    // Another program changes the file while the command, which may take
    // no lease on another user's file, is at a chosen step of its rewrite.
    enum class When { AtTheFirstWrite, BeforeTheLastFlush };
    struct Change {
        const char* What;
        FolderCommand Command;
        When At;
        int Flags;
        off_t Offset; // -1: where the file ends
        std::string Bytes;
    };
    const Change changes[] = {
        {"Encrypt, an append after the rewrite", FolderCommand::Encrypt, When::BeforeTheLastFlush,
         O_WRONLY | O_APPEND, -1, "appended by another program\n"},
        {"Encrypt, a truncation after the rewrite", FolderCommand::Encrypt,
         When::BeforeTheLastFlush, O_WRONLY | O_TRUNC, 0, "cut\n"},
        {"Encrypt, an overwrite after the rewrite", FolderCommand::Encrypt,
         When::BeforeTheLastFlush, O_WRONLY, 100, "OVERWRITTEN"},
        {"Decrypt, an overwrite after the rewrite", FolderCommand::Decrypt,
         When::BeforeTheLastFlush, O_WRONLY, 100, "OVERWRITTEN"},
        {"Decrypt, an append during the rewrite", FolderCommand::Decrypt, When::AtTheFirstWrite,
         O_WRONLY | O_APPEND, -1, "appended by another program\n"},
    };
    const std::string plain = PatternBytes(300000, 4);
    const std::string path = Dir.Join("shared.log");
    for (const Change& change : changes) {
        SCOPED_TRACE(change.What);
        WriteFileBytes(path, plain);
        if (change.Command == FolderCommand::Decrypt) {
            ASSERT_EQ(EncryptFile(At(path), Rig.PasswordCrypt, SeedValueA()),
                      FileOutcome::Encrypted);
        }
        const std::string before = ReadFileBytes(path);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        // The command runs in a child, so that the lease capability is lost there and the test
        // process keeps its own for the rounds and checks that follow. The child forks again for
        // the other program, which makes three processes.
        const pid_t command = fork();
        if (command == 0) {
            if (!DropLeaseCapability()) {
                // 125 marks a child that could not be prepared. The parent tells it from 1, which
                // means that an expectation failed in the child.
                _exit(125);
            }
            FaultyFileSystem watching;
            int flushes = 0;
            bool wrote = false;
            bool changed = false;
            watching.OnCall = [&](FsOp op) {
                // Each command flushes twice here. A write after the first flush is the start of
                // the rewrite; the second flush comes when the rewrite is done. The two values of
                // When pick one of these moments.
                flushes += op == FsOp::SyncAll ? 1 : 0;
                wrote |= flushes == 1 && (op == FsOp::Write || op == FsOp::WriteDirect);
                const bool now = change.At == When::AtTheFirstWrite
                                     ? wrote
                                     : flushes == 2 && op == FsOp::SyncAll;
                if (changed || !now) {
                    return;
                }
                changed = true;
                const pid_t other = fork();
                if (other == 0) {
                    closefrom(3);
                    // File times may be as coarse as a clock tick.
                    usleep(20000);
                    const int fd = open(path.c_str(), change.Flags);
                    const off_t at = change.Offset < 0 ? lseek(fd, 0, SEEK_END) : change.Offset;
                    _exit(fd >= 0 && pwrite(fd, change.Bytes.data(), change.Bytes.size(), at) ==
                                         static_cast<ssize_t>(change.Bytes.size())
                              ? 0
                              : 1);
                }
                int status = 0;
                // Unlike with a lease, nothing holds up the other program's open, so the hook can
                // wait. It must: the change has to be complete before the command goes on with its
                // step.
                waitpid(other, &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "the other program could not change the file";
            };
            std::vector<std::string> lines;
            {
                ScopedPlatform scoped(watching);
                lines = Rig.Run(change.Command, Dir.Path());
            }
            EXPECT_TRUE(changed) << "the command never reached the step";
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "File is left as another program changed it - " + path),
                      lines.end())
                << ::testing::PrintToString(lines);
            // Expectations that fail in the child are recorded only in the child's copy of Google
            // Test. The exit status is the way by which the parent learns of them.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        waitpid(command, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 125) << "cannot give up the lease capability";
        EXPECT_EQ(WEXITSTATUS(status), 0);

        // The other program's change is there, on what the rewrite left.
        const std::string now = ReadFileBytes(path);
        if (change.Offset < 0) {
            ASSERT_GE(now.size(), change.Bytes.size());
            EXPECT_EQ(now.substr(now.size() - change.Bytes.size()), change.Bytes);
            // Either way the size comes to 300100. An append after Encrypt's rewrite follows
            // 300000 + 72 bytes of container and adds 28; one during Decrypt's rewrite adds 28 to
            // the container of 300072, which must then not be cut to the plaintext's length.
            EXPECT_EQ(now.size(), (change.At == When::AtTheFirstWrite ? before.size()
                                   : change.Command == FolderCommand::Encrypt
                                       ? before.size() + Container::HeaderLength
                                       : plain.size()) +
                                      change.Bytes.size())
                << "cut, or written over";
        } else if ((change.Flags & O_TRUNC) != 0) {
            EXPECT_EQ(now, change.Bytes);
        } else {
            EXPECT_EQ(now.substr(static_cast<std::size_t>(change.Offset), change.Bytes.size()),
                      change.Bytes);
        }
        if (change.Command == FolderCommand::Decrypt) {
            // Only the first 100 bytes are compared, as the overwrite begins at offset 100. They
            // show that Decrypt had put the plaintext in the file and that it was not rolled back.
            EXPECT_EQ(now.compare(0, 100, plain, 0, 100), 0) << "not the plaintext";
        }
        // Its record stays for the user to choose: the container goes back
        // only when asked.
        const std::vector<std::string> lines = Rig.Run(FolderCommand::Test, Dir.Path());
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "File needs recovery, it was changed since - " + path),
                  lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_TRUE(ReadFileBytes(path) == now) << "a look changed the file";
        // The record holds the whole container whichever command was running, so after PutBack a
        // plain Decrypt gives the first plaintext in all five cases. The other program's change is
        // given up here, because the user asked for it.
        ResolveRecords(RecordChoice::PutBack, Dir.Path(), Rig.Environment);
        EXPECT_EQ(Rig.Run(FolderCommand::Decrypt, Dir.Path()),
                  (std::vector<std::string>{"Decrypting folder - " + Dir.Path(),
                                            "File is decrypted - " + path, ""}));
        EXPECT_TRUE(ReadFileBytes(path) == plain) << "the plaintext is lost";
        fs::remove(path);
    }
}
