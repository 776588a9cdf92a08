/*
 * Checks the POSIX file system behind Platform() against real files, links, locks and processes in
 * a temporary folder. A test prepares the disk with plain system calls, runs the layer, then
 * compares results, errno and the bytes read back without the layer. A handle belongs to the test
 * until Close or CloseAll, and a file held by one cannot be opened again, so content is mostly
 * read after closing. Where a file system lacks a feature, the test checks how the call was
 * refused and skips the rest.
 */
#include "FileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class PosixFileSystemTest : public ::testing::Test {
protected:
    std::string MakeFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir.Join(name);
        WriteFileBytes(path, bytes);
        return path;
    }

    TempDir dir;
    FileSystem& fs = Platform();
};

// A listening-capable socket bound to a path, closed at the end of the test.
class BoundSocket {
public:
    // The address starts zeroed and strncpy copies at most one byte less than fits, so the path
    // stays null-terminated. The constructor cannot report failure itself; the caller has to check
    // Bound().
    explicit BoundSocket(const std::string& path) : descriptor_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = descriptor_ >= 0 && bind(descriptor_, reinterpret_cast<const sockaddr*>(&address),
                                          sizeof address) == 0;
    }
    // Closing the descriptor leaves the socket's name in the folder.
    ~BoundSocket() { close(descriptor_); }
    bool Bound() const { return bound_; }

private:
    int descriptor_;
    bool bound_ = false;
};

TEST_F(PosixFileSystemTest, OpenRefusesEverythingButARegularFileWithoutBlocking) {
    MakeFile("target", "payload");
    ASSERT_EQ(symlink("target", dir.Join("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.Join("folder").c_str(), 0755), 0);
    // Opening a FIFO without a writer would block: the open must never get that far.
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0644), 0);
    const BoundSocket socket(dir.Join("socket"));
    ASSERT_TRUE(socket.Bound());

    for (const std::string& path :
         {dir.Join("link"), dir.Join("folder"), dir.Join("fifo"), dir.Join("socket"),
          std::string("/dev/null"), dir.Join("missing")}) {
        // Both accesses matter: the system refuses a folder for writing by itself but would open
        // it for reading, so the read-only round needs the layer's own check that the file is a
        // regular one.
        for (const OpenAccess access : {OpenAccess::ReadOnly, OpenAccess::ReadWrite}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(fs.OpenExisting(WorkingFolder, path, access), InvalidHandle);
            EXPECT_NE(errno, 0);
        }
    }
    EXPECT_EQ(ReadFileBytes(dir.Join("target")), "payload");
}

TEST_F(PosixFileSystemTest, AHeldFileCannotBeOpenedOrCreatedAgain) {
    const std::string path = MakeFile("held", "original");
    const FileHandle first = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(first, InvalidHandle);

    // Even a second reader in the same process is refused, and EWOULDBLOCK tells "held" apart from
    // a missing file or a lack of permission.
    EXPECT_EQ(fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly), InvalidHandle);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(fs.Create(WorkingFolder, path), InvalidHandle);
    EXPECT_EQ(ReadFileBytes(path), "original") << "a failed create must not truncate";

    fs.Close(first);
    const FileHandle again = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly);
    EXPECT_NE(again, InvalidHandle);
    fs.Close(again);
}

// Another program holding the file with one kind of lock, until destroyed.
class LockHolder {
public:
    enum Kind { Flock, Lockf, FcntlRead };

    // Forks a child that opens the file, takes the lock and sends '1' or '0' through a pipe. The
    // parent waits for that byte, so once the constructor returns the lock is held or Locked() is
    // false. If the pipe cannot be made, child_ stays -1 and nothing has to be undone.
    LockHolder(const std::string& path, Kind kind) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            // A shared lock needs only read access, whereas lockf needs a descriptor open for
            // writing.
            const int fd = open(path.c_str(), kind == FcntlRead ? O_RDONLY : O_RDWR);
            // Start and length stay zero, and a length of zero means up to the end of the file
            // however far it grows, so the whole file is locked.
            struct flock shared {};
            shared.l_type = F_RDLCK;
            shared.l_whence = SEEK_SET;
            const bool locked = kind == Flock   ? flock(fd, LOCK_EX) == 0
                                : kind == Lockf ? lockf(fd, F_TLOCK, 0) == 0
                                                : fcntl(fd, F_SETLK, &shared) == 0;
            const char answer = locked ? '1' : '0';
            (void)!write(ready[1], &answer, 1);
            // The locks would go away with the process, so the child sleeps here until the
            // destructor kills it.
            pause();
            _exit(0);
        }
        // Starts as '0', so a read that brings nothing counts as not locked.
        char answer = '0';
        (void)!read(ready[0], &answer, 1);
        locked_ = answer == '1';
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder() {
        // The test for a real child matters: kill with -1 would signal every process this user may
        // signal.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            // Waits until the child is gone, and its descriptors and locks with it, so the file is
            // free when the destructor returns.
            waitpid(child_, nullptr, 0);
        }
    }
    bool Locked() const { return locked_; }

private:
    pid_t child_ = -1;
    bool locked_ = false;
};

TEST_F(PosixFileSystemTest, AFileAnotherProgramLocksIsNeverOpened) {
    const std::string path = MakeFile("held", "original");
    // The kinds are separate: on Linux flock locks do not meet fcntl locks, while lockf is built
    // on the latter. The last one is a shared lock, and even that has to keep a read-only open
    // out.
    for (const LockHolder::Kind kind :
         {LockHolder::Flock, LockHolder::Lockf, LockHolder::FcntlRead}) {
        SCOPED_TRACE(kind);
        const LockHolder holder(path, kind);
        ASSERT_TRUE(holder.Locked());
        for (const OpenAccess access : {OpenAccess::ReadOnly, OpenAccess::ReadWrite}) {
            EXPECT_EQ(fs.OpenExisting(WorkingFolder, path, access), InvalidHandle);
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
    }
    const FileHandle free = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    EXPECT_NE(free, InvalidHandle) << "every holder is gone";
    fs.Close(free);
    EXPECT_EQ(ReadFileBytes(path), "original");
}

TEST_F(PosixFileSystemTest, HandleIsNeverZeroEvenForDescriptorZero) {
    const std::string path = MakeFile("data", "abc");
    // Keeps a copy of standard input, since descriptor 0 is about to be given away.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0); // the next open gets descriptor 0

    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly);
    char bytes[3] = {};
    // No ASSERT may stand between closing descriptor 0 and restoring it: an early return would
    // leave the whole test program without its standard input. Results are therefore collected
    // here and checked after dup2.
    const std::int32_t got = handle > 0 ? fs.Read(handle, bytes, 3) : -1;
    if (handle > 0) {
        fs.Close(handle);
    }
    dup2(savedStdin, 0);
    close(savedStdin);

    EXPECT_GT(handle, 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
}

TEST_F(PosixFileSystemTest, TransfersReportTheCountOfOneCall) {
    const std::string path = MakeFile("ten", "0123456789");
    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);

    EXPECT_EQ(fs.Seek(handle, 0, SeekOrigin::End), 10);
    EXPECT_EQ(fs.Seek(handle, 4, SeekOrigin::Begin), 4);
    char bytes[100];
    // The file ends six bytes after offset 4, so a request for 100 returns 6 and is no error.
    EXPECT_EQ(fs.Read(handle, bytes, 100), 6);
    EXPECT_EQ(std::string(bytes, 6), "456789");
    // Seeking past the end is allowed. The two bytes written at 12 make the file 14 long, and
    // bytes 10 and 11 read as zeros.
    EXPECT_EQ(fs.Seek(handle, 12, SeekOrigin::Begin), 12);
    EXPECT_EQ(fs.Write(handle, "xy", 2), 2);
    EXPECT_EQ(fs.Seek(handle, -1, SeekOrigin::Begin), -1);
    EXPECT_EQ(errno, EINVAL);
    // At an offset, wherever the position is.
    EXPECT_EQ(fs.WriteAt(handle, 1, "AB", 2), 2);
    EXPECT_EQ(fs.ReadAt(handle, 8, bytes, 100), 6);
    // The length is given because the expected bytes contain nulls, at which a plain literal would
    // end. Offsets 8 to 13 hold "89", two zeros and "xy".
    EXPECT_EQ(std::string(bytes, 6), std::string("89\0\0xy", 6));
    EXPECT_EQ(fs.ReadAt(handle, -1, bytes, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // With no hole to find, the search reports the end of the file; the two-byte gap at 10 is too
    // small to count as one.
    EXPECT_EQ(fs.Seek(handle, 0, SeekOrigin::Hole), 14) << "no hole before the end";
    fs.Close(handle);

    EXPECT_EQ(fs.Read(handle, bytes, 1), -1) << "closed handle";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ReadFileBytes(path), std::string("0AB3456789\0\0xy", 14));
}

TEST_F(PosixFileSystemTest, DirectWritesLandAtTheirOffsetAndLeaveTheHandleAsItWas) {
    const std::string path = MakeFile("file", "0123456789");
    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    const std::string pages = PatternBytes(2 * DirectAlignment, 1);
    // aligned_alloc wants a size that is a multiple of the alignment, which two units are. The
    // unique_ptr below frees the block on each way out, the skip included.
    void* const memory = std::aligned_alloc(DirectAlignment, pages.size());
    ASSERT_NE(memory, nullptr);
    const std::unique_ptr<void, void (*)(void*)> aligned(memory, std::free);
    std::memcpy(memory, pages.data(), pages.size());
    // An odd position away from the direct write's offset, so that a position moved by WriteDirect
    // would show.
    ASSERT_EQ(fs.Seek(handle, 3, SeekOrigin::Begin), 3);

    if (!fs.WriteDirect(handle, DirectAlignment, memory, 2 * DirectAlignment)) {
        ASSERT_EQ(errno, EINVAL);
        GTEST_SKIP() << "this file system takes no direct writes";
    }
    // The position stays, and the next write needs no alignment.
    EXPECT_EQ(fs.Write(handle, "abc", 3), 3);
    fs.Close(handle);
    // "abc" lands at 3, where the seek left the position. The ten bytes are followed by zeros up
    // to DirectAlignment, where the direct pages begin.
    std::string expected = "012abc6789";
    expected.resize(DirectAlignment, '\0');
    EXPECT_TRUE(ReadFileBytes(path) == expected + pages);
}

TEST_F(PosixFileSystemTest, APunchedHoleReadsAsZerosAndGivesItsRoomBack) {
    const std::string pages = PatternBytes(4 * DirectAlignment, 2);
    const std::string path = MakeFile("file", pages);
    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    // File systems may put off allocating blocks until data is flushed. Without the sync the block
    // count taken next could be too low to compare with.
    ASSERT_TRUE(fs.Sync(handle));
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    if (!fs.PunchHole(handle, DirectAlignment, 2 * DirectAlignment)) {
        ASSERT_EQ(errno, EOPNOTSUPP);
        fs.Close(handle);
        EXPECT_EQ(ReadFileBytes(path), pages) << "a refused hole changes nothing";
        GTEST_SKIP() << "this file system keeps no holes";
    }
    // The first hole starts exactly where it was punched: the unit before it still holds data.
    EXPECT_EQ(fs.Seek(handle, 0, SeekOrigin::Hole), DirectAlignment);
    fs.Close(handle);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // st_blocks counts units of 512 bytes. At least the two punched units must have been given
    // back; a file system may free more.
    EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 - 2 * DirectAlignment);
    std::string expected = pages;
    expected.replace(DirectAlignment, 2 * DirectAlignment, 2 * DirectAlignment, '\0');
    EXPECT_TRUE(ReadFileBytes(path) == expected) << "the length stays, the hole reads as zeros";
}

TEST_F(PosixFileSystemTest, EveryHandleGivenToCloseAllIsClosedOnceClosingIsFinished) {
    // The number of open descriptors is the measure, as a handle left open by either set would
    // raise it.
    const std::size_t before = OpenDescriptors();
    // Two sets, the second given while the first may still be closing;
    // enough handles to be closed side by side, half of them of deleted
    // files, which closing frees.
    for (int set = 0; set < 2; ++set) {
        std::vector<FileHandle> handles;
        for (int i = 0; i < 40; ++i) {
            const std::string path = MakeFile("f" + std::to_string(set) + "-" + std::to_string(i), "x");
            handles.push_back(fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite));
            ASSERT_NE(handles.back(), InvalidHandle);
            if (i % 2 == 0) {
                // The name goes while the handle stays open, so the file's space is freed by the
                // last close and not by this call.
                ASSERT_TRUE(fs.Delete(WorkingFolder, path));
            }
        }
        fs.CloseAll(handles);
    }
    // CloseAll may return with closes still under way. Counting before this call could find
    // descriptors that are about to close.
    fs.FinishClosing();
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PosixFileSystemTest, CreateIsExclusiveAndNeverFollowsALink) {
    // A file that took the name first is never truncated or reused.
    const std::string path = MakeFile("existing", "old content");
    EXPECT_EQ(fs.Create(WorkingFolder, path), InvalidHandle);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileBytes(path), "old content");

    const FileHandle fresh = fs.Create(WorkingFolder, dir.Join("fresh"));
    ASSERT_NE(fresh, InvalidHandle);
    fs.Close(fresh);
    // A new file is readable and writable by its owner alone.
    EXPECT_EQ(fs.GetAttributes(WorkingFolder, dir.Join("fresh")), 0600u);

    MakeFile("target", "keep");
    ASSERT_EQ(symlink("target", dir.Join("link").c_str()), 0);
    // The target does not exist, so a create that followed the link would succeed and make
    // "nowhere". The check at the end of the test shows that it was not made.
    ASSERT_EQ(symlink("nowhere", dir.Join("dangling").c_str()), 0);
    for (const char* name : {"link", "dangling"}) {
        EXPECT_EQ(fs.Create(WorkingFolder, dir.Join(name)), InvalidHandle) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(ReadFileBytes(dir.Join("target")), "keep");
    FileIdentity nowhere;
    EXPECT_FALSE(fs.Identify(WorkingFolder, dir.Join("nowhere"), nowhere));
}

TEST_F(PosixFileSystemTest, AttributesAreThePermissionBits) {
    const std::string path = MakeFile("file", "x");
    // 04755 shows that the set-user-ID bit passes through along with the nine permission bits.
    // Going on from 0444 works because changing a mode takes ownership, not write permission.
    for (const std::uint32_t mode : {0444u, 0640u, 04755u}) {
        EXPECT_TRUE(fs.SetAttributes(WorkingFolder, path, mode));
        EXPECT_EQ(fs.GetAttributes(WorkingFolder, path), mode);
    }
    EXPECT_EQ(fs.GetAttributes(WorkingFolder, dir.Join("missing")), AttributesFailure);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_TRUE(fs.Delete(WorkingFolder, path));
    // The second delete finds the name gone, which shows that the first one really removed it.
    EXPECT_FALSE(fs.Delete(WorkingFolder, path));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PosixFileSystemTest, DirectoryExistsFollowsALinkToAFolder) {
    MakeFile("file", "x");
    ASSERT_EQ(mkdir(dir.Join("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("folder", dir.Join("link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.Join("dangling").c_str()), 0);

    struct Case {
        const char* name;
        bool directoryExists;
    };
    // The chosen folder may be a link the user picked.
    for (const Case& c : std::vector<Case>{{"file", false},
                                           {"folder", true},
                                           {"link-to-folder", true},
                                           {"dangling", false},
                                           {"missing", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs.DirectoryExists(dir.Join(c.name)), c.directoryExists);
    }
}

// Runs a whole listing: open the folder, FindFirst, FindNext until it returns false, FindClose,
// then close the folder. The result is keyed by name because a folder has no fixed order, and a
// name that comes twice fails the test.
std::map<std::string, std::uint32_t> ListAll(FileSystem& fs, const std::string& folder,
                                             const std::string& mask, bool details = true) {
    std::map<std::string, std::uint32_t> entries;
    const FolderHandle handle = fs.OpenFolder(folder);
    EXPECT_GT(handle, 0) << folder;
    TSearchRec rec;
    // Has to be set before FindFirst, which fills the record for the first entry already.
    rec.Details = details;
    for (bool found = fs.FindFirst(handle, mask, rec); found; found = fs.FindNext(rec)) {
        EXPECT_TRUE(entries.emplace(rec.Name, rec.Attr).second) << "listed twice: " << rec.Name;
    }
    // False from FindNext can mean the end or a failure, and errno tells which. It is checked
    // before FindClose, which could change it.
    EXPECT_EQ(errno, 0) << "the end of a listing is no error";
    fs.FindClose(rec);
    fs.CloseFolder(handle);
    EXPECT_EQ(rec.FindHandle, nullptr);
    return entries;
}

TEST_F(PosixFileSystemTest, FindListsEveryEntryWithItsAttributes) {
    MakeFile("plain.txt", "x");
    chmod(MakeFile("readonly", "x").c_str(), 0444);
    MakeFile(".hidden", "x");
    MakeFile("\xff\xfe name", "x"); // not UTF-8
    ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", dir.Join("link-to-sub").c_str()), 0);

    // A leading dot makes an entry hidden, "." and ".." included. The link to a folder carries no
    // directory bit, so a caller walking the tree does not go through it. The name with odd bytes
    // has to come back unchanged.
    const std::map<std::string, std::uint32_t> expected = {
        {".", faDirectory | faHidden},
        {"..", faDirectory | faHidden},
        {"plain.txt", 0},
        {"readonly", faReadOnly},
        {".hidden", faHidden},
        {"\xff\xfe name", 0},
        {"sub", faDirectory},
        {"link-to-sub", 0},
    };
    // "*.*" matches names without a dot too, such as "readonly" and "sub", and gives the same list
    // as "*". A slash after the folder makes no difference.
    EXPECT_EQ(ListAll(fs, dir.Path(), "*.*"), expected);
    EXPECT_EQ(ListAll(fs, dir.Path(), "*"), expected);
    EXPECT_EQ(ListAll(fs, dir.Path() + "/", "*.*"), expected);
    EXPECT_EQ(ListAll(fs, dir.Path(), "*.txt"),
              (std::map<std::string, std::uint32_t>{{"plain.txt", 0}}));

    // Without details the read-only bit may go unknown, never a folder or a link.
    auto typesOnly = ListAll(fs, dir.Path(), "*.*", false);
    // Adding the bit here makes both permitted answers equal, so the comparison stays strict about
    // everything else.
    typesOnly["readonly"] |= faReadOnly;
    EXPECT_EQ(typesOnly, expected);
}

TEST_F(PosixFileSystemTest, FindThatFindsNothingLeavesNoListingOpen) {
    const FolderHandle folder = fs.OpenFolder(dir.Path());
    TSearchRec rec;
    EXPECT_FALSE(fs.FindFirst(folder, "*.none", rec));
    // A search without a match cleans up after itself: the caller has no FindClose to make.
    EXPECT_EQ(rec.FindHandle, nullptr);
    fs.CloseFolder(folder);
    EXPECT_EQ(fs.OpenFolder(dir.Join("missing")), InvalidHandle);
    EXPECT_EQ(errno, ENOENT);
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
public:
    // The old value is copied into a string because setenv may invalidate what getenv returned.
    // tzset makes the C library take up the new zone at once.
    explicit ScopedTimeZone(const char* zone) {
        const char* const old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        old_ = hadOld_ ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        // An unset variable has to be unset again: an empty TZ is not the same as none, which
        // selects the system's own zone.
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld_;
    std::string old_;
};

TEST_F(PosixFileSystemTest, NowCountsLocalDaysSince1899) {
    // 1970-01-01 is day 25569: 70 years of 365 days, 17 leap days
    // (1904 to 1968) and the last 2 days of 1899.
    constexpr double UnixEpochDay = 25569;
    constexpr double OneSecond = 1.0 / 86400;
    struct Case {
        const char* zone;
        double hoursAheadOfUtc;
    };
    // POSIX writes these offsets with the sign turned round: "<+05>-5" is five hours ahead of UTC,
    // and "<-0930>9:30" nine and a half behind. None has a summer-time rule, so the offset is the
    // same on any day.
    for (const Case& c : std::vector<Case>{{"UTC0", 0}, {"<+05>-5", 5}, {"<-0930>9:30", -9.5}}) {
        SCOPED_TRACE(c.zone);
        const ScopedTimeZone zone(c.zone);
        // The clock Now reads: time() may read a coarser one that lags it.
        const auto seconds = [] {
            timespec clock{};
            clock_gettime(CLOCK_REALTIME, &clock);
            return static_cast<double>(clock.tv_sec);
        };
        // Both readings drop the fraction of a second. One second is added to the later reading,
        // so the true time lies between the two.
        const double before = seconds();
        const double now = fs.Now();
        const double after = seconds() + 1;
        // For the zone five hours ahead this is 25569 + 5/24, about 25569.208: the local day
        // number at the Unix epoch.
        const double offset = UnixEpochDay + c.hoursAheadOfUtc / 24;
        // 1e-9 of a day is about 0.09 milliseconds, room for the rounding of doubles.
        EXPECT_GE(now, offset + before * OneSecond - 1e-9);
        EXPECT_LE(now, offset + after * OneSecond + 1e-9);
        // Whole milliseconds of the day.
        const double millisecond = (now - std::floor(now)) * 86400000;
        // A double of this size can tell steps of less than a thousandth of a millisecond apart,
        // so the tolerance covers rounding but not a stray fraction.
        EXPECT_NEAR(millisecond, std::round(millisecond), 0.01);
    }
}

TEST_F(PosixFileSystemTest, ReserveAllocatesWithoutChangingLengthOrBytes) {
    const std::string original = PatternBytes(1000, 1);
    const std::string path = MakeFile("file", original);
    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);

    // 4 MiB, far more than the 1000 bytes of content, so the blocks counted below can only come
    // from the reservation.
    constexpr std::int64_t Reserved = 4 << 20;
    EXPECT_TRUE(fs.Reserve(handle, Reserved));
    EXPECT_TRUE(fs.Reserve(handle, 10)) << "already large enough";
    // The reserved room lies past the end and must not show in the length, or readers would see
    // zeros after the content.
    EXPECT_EQ(fs.Seek(handle, 0, SeekOrigin::End), 1000);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_GE(info.st_blocks * 512, Reserved);
    EXPECT_TRUE(fs.Sync(handle));
    fs.Close(handle);
    EXPECT_EQ(ReadFileBytes(path), original);
}

TEST_F(PosixFileSystemTest, TruncateSetsTheLength) {
    const std::string path = MakeFile("file", "0123456789");
    const FileHandle handle = fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite);
    ASSERT_NE(handle, InvalidHandle);
    EXPECT_TRUE(fs.Truncate(handle, 4));
    fs.Close(handle);
    EXPECT_EQ(ReadFileBytes(path), "0123");
}

TEST_F(PosixFileSystemTest, TruncateAllCutsEveryFileAndSaysWhereItStopped) {
    // Enough files to be shared between threads.
    std::vector<std::pair<FileHandle, std::int64_t>> files;
    for (int i = 0; i < 40; ++i) {
        const std::string path = MakeFile("f" + std::to_string(i), PatternBytes(100, i));
        // File i is to be cut from 100 bytes to i, so a length given to the wrong file would show.
        // The first is cut to nothing.
        files.emplace_back(fs.OpenExisting(WorkingFolder, path, OpenAccess::ReadWrite), i);
        ASSERT_NE(files.back().first, InvalidHandle);
    }
    EXPECT_EQ(fs.TruncateAll(files), files.size());
    // Through the handles: while they are open, another open of the files
    // would wait for their lease.
    for (int i = 0; i < 40; ++i) {
        FileIdentity cut;
        ASSERT_TRUE(fs.Identify(files[i].first, cut));
        EXPECT_EQ(cut.Size, i);
    }
    // One that cannot be cut: a handle open for reading only.
    const FileHandle reading = fs.OpenExisting(WorkingFolder, dir.Join("f39"), OpenAccess::ReadOnly);
    const FileHandle held = files[20].first;
    // Entry 20 now has a handle that cannot be cut, while the real one stays in held so that it
    // can still be closed.
    files[20].first = reading;
    for (auto& file : files) {
        file.second = 0;
    }
    // The result is the index of the first entry that failed, and equals the number of entries
    // when none did. Nothing is checked about the files after entry 20.
    EXPECT_EQ(fs.TruncateAll(files), 20u);
    EXPECT_NE(errno, 0);
    fs.Close(reading);
    fs.Close(held);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i != 20) {
            fs.Close(files[i].first);
        }
    }
}

TEST_F(PosixFileSystemTest, IdentityTellsTypeLinksOwnerAndChange) {
    const std::string path = MakeFile("file", "bytes");
    FileIdentity before;
    ASSERT_TRUE(fs.Identify(WorkingFolder, path, before));
    EXPECT_TRUE(before.Regular);
    EXPECT_EQ(before.Links, 1u);
    EXPECT_TRUE(before.OwnedByUser);
    EXPECT_EQ(before.Size, 5);
    // A hard link adds a second name to the same file, so the first path reports two links
    // although nothing was done through it.
    ASSERT_EQ(link(path.c_str(), dir.Join("second").c_str()), 0);
    FileIdentity linked;
    ASSERT_TRUE(fs.Identify(WorkingFolder, path, linked));
    EXPECT_EQ(linked.Links, 2u);
    EXPECT_NE(linked.Changed, before.Changed) << "a new link changes the file's status";
    FileIdentity folder;
    ASSERT_TRUE(fs.Identify(WorkingFolder, dir.Path(), folder));
    EXPECT_FALSE(folder.Regular);
    // Only root can give a file away, so the case of another owner is checked when the test has
    // that right.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        FileIdentity other;
        ASSERT_TRUE(fs.Identify(WorkingFolder, path, other));
        EXPECT_FALSE(other.OwnedByUser);
    }
}

TEST_F(PosixFileSystemTest, ARewriteOpensAReadOnlyFileOfItsOwnerAndKeepsItReadOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user whom permissions stop";
    }
    const std::string mine = MakeFile("mine", "read-only");
    const std::string theirs = MakeFile("theirs", "someone else's");
    // The folder goes to the other user too, so that the child can reach the files in it once it
    // has dropped root.
    ASSERT_EQ(chown(dir.Path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(mine.c_str(), 0444), 0);
    // Still owned by root and readable by others, so for the child only the permission to write is
    // missing.
    ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
    // Giving up root cannot be undone, so it happens in a child. A failed EXPECT there would not
    // reach the parent, so each step that can fail has its own exit code.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        FileSystem& layer = Platform();
        if (layer.OpenExisting(WorkingFolder, mine, OpenAccess::ReadWrite) != InvalidHandle) {
            _exit(11); // read-only stays read-only for a plain open
        }
        const FileHandle rewrite = layer.OpenExisting(WorkingFolder, mine, OpenAccess::Rewrite);
        if (rewrite == InvalidHandle || layer.Write(rewrite, "READ", 4) != 4) {
            _exit(12);
        }
        if (layer.OpenExisting(WorkingFolder, theirs, OpenAccess::Rewrite) != InvalidHandle) {
            _exit(13); // another user's file is never made writable
        }
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Four bytes were overwritten from the start, and the rest of the old content is still there.
    EXPECT_EQ(ReadFileBytes(mine), "READ-only");
    struct stat info {};
    ASSERT_EQ(stat(mine.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u) << "the permission lent is taken back";
    EXPECT_EQ(ReadFileBytes(theirs), "someone else's");
}

TEST_F(PosixFileSystemTest, CounterRunsForwardAndRandomBytesFillTheBuffer) {
    const std::uint64_t first = fs.Counter();
    const std::uint64_t second = fs.Counter();
    // Equal values are allowed, since two calls may fall within one tick.
    EXPECT_GE(second, first);

    // Filled with zeros, so that a stretch left unwritten can be recognised. The size is far past
    // the 256 bytes a single getentropy call may give, so code built on such a call has to repeat
    // it.
    std::vector<unsigned char> a(100000, 0);
    std::vector<unsigned char> b(100000, 0);
    ASSERT_TRUE(fs.RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(fs.RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every 1000-byte stretch was written, not only the start.
    for (std::size_t at = 0; at < a.size(); at += 1000) {
        // Random bytes have no real chance of giving 1000 zeros in a row, so a stretch of zeros
        // means it was not filled.
        EXPECT_NE(std::vector<unsigned char>(a.begin() + at, a.begin() + at + 1000),
                  std::vector<unsigned char>(1000, 0))
            << at;
    }
}

} // namespace
