#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

template <typename Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Sets errno for a failure that no system call reported and passes the
// failure value on.
template <typename T> T Refuse(int error, T failureValue) {
    errno = error;
    return failureValue;
}

// Handles are the descriptor plus one, so that descriptor 0 never looks like
// "no file attached".
int ToDescriptor(FileHandle handle) {
    return handle > 0 ? handle - 1 : -1;
}
FileHandle ToHandle(int descriptor) {
    return descriptor + 1;
}
int FolderDescriptor(FolderHandle folder) {
    return folder == WorkingFolder ? AT_FDCWD : ToDescriptor(folder);
}

// A name inside a held folder is one component; only the working folder
// takes whole paths.
bool IsPlainName(FolderHandle folder, const std::string& name) {
    return folder == WorkingFolder ||
           (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
}

// The error to report for an entry that is not a regular file.
int NotRegularError(mode_t mode) {
    if (S_ISLNK(mode)) {
        return ELOOP;
    }
    if (S_ISDIR(mode)) {
        return EISDIR;
    }
    return EINVAL;
}

FileHandle CloseAndFail(int descriptor, int error) {
    close(descriptor);
    return Refuse(error, InvalidHandle);
}

// Without sharing: another holder of either kind of lock makes the open
// fail at once. flock covers programs that use it; an open-file-description
// record lock conflicts with the POSIX record locks (fcntl, lockf) that many
// other programs take, and with our own other opens of the same file.
FileHandle LockOrClose(int descriptor, OpenAccess access) {
    if (RetryOnInterrupt([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) != 0) {
        return CloseAndFail(descriptor, errno);
    }
    struct flock whole {};
    whole.l_whence = SEEK_SET;
    whole.l_type = F_WRLCK;
    if (access == OpenAccess::ReadOnly) {
        // A read-only descriptor can only take a read lock, which other
        // readers' locks do not stop: ask first whether anyone holds any.
        if (fcntl(descriptor, F_OFD_GETLK, &whole) != 0) {
            return CloseAndFail(descriptor, errno);
        }
        if (whole.l_type != F_UNLCK) {
            return CloseAndFail(descriptor, EWOULDBLOCK);
        }
        whole = {};
        whole.l_whence = SEEK_SET;
        whole.l_type = F_RDLCK;
    }
    if (RetryOnInterrupt([&] { return fcntl(descriptor, F_OFD_SETLK, &whole); }) != 0) {
        return CloseAndFail(descriptor, errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno);
    }
    // A file to be rewritten also gets a write lease, which no lock
    // needs to be asked for: another program that opens it meanwhile waits
    // (or, not waiting, is refused) until it is closed, after its flush, so
    // that no change of theirs falls between the check of the file and the
    // rewrite's flush and is lost. One that has the file open already
    // refuses the lease, and the file counts as held. Where no lease can be
    // had (another owner's file, a network file system) the check before
    // the rewrite is all there is.
    if (access != OpenAccess::ReadOnly && fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0 &&
        errno == EAGAIN) {
        return CloseAndFail(descriptor, EWOULDBLOCK);
    }
    return ToHandle(descriptor);
}

// Confirms that the opened descriptor is a regular file, and the very entry
// that was checked before opening.
bool IsSameRegularFile(int descriptor, const struct stat& expected) {
    struct stat opened {};
    return fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
           opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
}

FileIdentity IdentityOf(const struct stat& info) {
    FileIdentity identity;
    identity.Device = info.st_dev;
    identity.Inode = info.st_ino;
    identity.Size = info.st_size;
    identity.Links = info.st_nlink;
    identity.Regular = S_ISREG(info.st_mode);
    identity.OwnedByUser = info.st_uid == geteuid();
    identity.Owner = info.st_uid;
    identity.Changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                       info.st_ctim.tv_nsec;
    identity.Attributes = info.st_mode & 07777;
    return identity;
}

// Opens for writing a regular file whose owner may not write it, where the
// program may change its permissions: they go back as they were as soon as
// the file is open, and the descriptor keeps its access.
int OpenLendingWrite(int at, const std::string& name, const struct stat& entry, int flags) {
    const int reading = RetryOnInterrupt([&] {
        return openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    });
    if (reading < 0) {
        return -1;
    }
    struct stat info {};
    const mode_t mode = entry.st_mode & 07777;
    if (fstat(reading, &info) != 0 || info.st_dev != entry.st_dev || info.st_ino != entry.st_ino ||
        (mode & S_IWUSR) != 0 || fchmod(reading, mode | S_IWUSR) != 0) {
        close(reading);
        errno = EACCES;
        return -1;
    }
    const int descriptor = RetryOnInterrupt([&] { return openat(at, name.c_str(), flags); });
    const int error = errno;
    fchmod(reading, mode);
    close(reading);
    errno = error;
    return descriptor;
}

// Calls work(i) for every i below count, on up to 16 threads when there is
// enough to share: calls that wait on the device then wait side by side.
template <typename Work> void SideBySide(std::size_t count, Work work) {
    constexpr std::size_t PerThread = 16;
    constexpr std::size_t MaxThreads = 16;
    const std::size_t threads = std::min(MaxThreads, count / PerThread);
    const auto every = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < count; i += step) {
            work(i);
        }
    };
    std::array<std::thread, MaxThreads> helpers;
    std::size_t started = 1;
    try {
        for (; started < threads; ++started) {
            helpers[started] = std::thread(every, started, threads);
        }
    } catch (...) {
        // No thread to be had: this one does what the others would have.
        for (std::size_t t = started; t < threads; ++t) {
            every(t, threads);
        }
    }
    every(0, std::max<std::size_t>(threads, 1));
    for (std::size_t t = 1; t < started; ++t) {
        helpers[t].join();
    }
}

// The holes of a file below length, as [from, to) ranges.
std::vector<std::pair<off_t, off_t>> HolesOf(int descriptor, off_t length) {
    std::vector<std::pair<off_t, off_t>> holes;
    for (off_t at = 0; at < length;) {
        const off_t hole = lseek(descriptor, at, SEEK_HOLE);
        if (hole < 0 || hole >= length) {
            break;
        }
        const off_t data = lseek(descriptor, hole, SEEK_DATA);
        const off_t end = data < 0 || data > length ? length : data;
        holes.emplace_back(hole, end);
        at = end;
    }
    return holes;
}

bool MaskMatches(const std::string& mask, const char* name) {
    return mask == "*" || mask == "*.*" || fnmatch(mask.c_str(), name, 0) == 0;
}

// Reads entries of the open listing until one matches its mask and makes it
// the current entry.
bool ReadMatchingEntry(TSearchRec& rec) {
    DIR* const dir = static_cast<DIR*>(rec.FindHandle);
    for (;;) {
        errno = 0;
        const dirent* const entry = readdir(dir);
        if (entry == nullptr) {
            return false; // errno is 0 at the end, else the reason
        }
        if (!MaskMatches(rec.FindMask, entry->d_name)) {
            continue;
        }
        rec.Name = entry->d_name;
        rec.Attr = rec.Name[0] == '.' ? faHidden : 0;
        rec.Size = 0;
        if (!rec.Details && entry->d_type != DT_UNKNOWN) {
            if (entry->d_type == DT_DIR) {
                rec.Attr |= faDirectory;
            }
            errno = 0;
            return true;
        }
        // No following: a link to a folder must never look like a folder,
        // or a walk would follow it (and loop on a link to an ancestor).
        struct stat info {};
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(info.st_mode)) {
                rec.Attr |= faDirectory;
            }
            if ((info.st_mode & S_IWUSR) == 0) {
                rec.Attr |= faReadOnly;
            }
            rec.Size = info.st_size;
        }
        errno = 0;
        return true;
    }
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// A transfer of at most count bytes, reported as Read and Write report it.
template <typename Transfer> std::int32_t CountOfOneCall(std::int32_t count, Transfer transfer) {
    if (count < 0) {
        return Refuse(EINVAL, -1);
    }
    const ssize_t result = RetryOnInterrupt([&] { return transfer(static_cast<size_t>(count)); });
    return result < 0 ? -1 : static_cast<std::int32_t>(result);
}

class PosixFileSystem final : public FileSystem {
public:
    FolderHandle OpenFolder(const std::string& path) override {
        const int descriptor = RetryOnInterrupt(
            [&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        return descriptor < 0 ? InvalidHandle : ToHandle(descriptor);
    }

    FolderHandle OpenSubfolder(FolderHandle folder, const std::string& name) override {
        // "." gives a handle of one's own on the same folder.
        if (name != "." && !IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        const int descriptor = RetryOnInterrupt([&] {
            return openat(FolderDescriptor(folder), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        return descriptor < 0 ? InvalidHandle : ToHandle(descriptor);
    }

    void CloseFolder(FolderHandle folder) override {
        if (folder > 0) {
            close(ToDescriptor(folder));
        }
    }

    FileHandle OpenExisting(FolderHandle folder, const std::string& name,
                            OpenAccess access) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        // Look before opening: opening a FIFO or a device can block or act
        // on hardware, so anything but a regular file is refused unopened.
        const int at = FolderDescriptor(folder);
        struct stat entry {};
        if (fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return InvalidHandle;
        }
        if (!S_ISREG(entry.st_mode)) {
            return Refuse(NotRegularError(entry.st_mode), InvalidHandle);
        }
        const bool writing = access != OpenAccess::ReadOnly;
        const int flags = (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        int descriptor = RetryOnInterrupt([&] { return openat(at, name.c_str(), flags); });
        if (descriptor < 0 && errno == EACCES && access == OpenAccess::Rewrite) {
            descriptor = OpenLendingWrite(at, name, entry, flags);
        }
        if (descriptor < 0) {
            return InvalidHandle;
        }
        // The entry may have been swapped between the look and the open.
        if (!IsSameRegularFile(descriptor, entry)) {
            return CloseAndFail(descriptor, EAGAIN);
        }
        return LockOrClose(descriptor, writing ? OpenAccess::ReadWrite : OpenAccess::ReadOnly);
    }

    FileHandle Create(FolderHandle folder, const std::string& name) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        // Exclusive: whatever appeared under the name meanwhile is never
        // truncated, and the new file is ours alone from the start.
        const int at = FolderDescriptor(folder);
        const int descriptor = RetryOnInterrupt([&] {
            return openat(at, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        });
        if (descriptor < 0) {
            return InvalidHandle;
        }
        const FileHandle handle = LockOrClose(descriptor, OpenAccess::ReadWrite);
        if (handle == InvalidHandle) {
            return handle;
        }
        // Until the lock was taken another program could have taken the new
        // file for one nobody holds and removed it: it must still be there.
        struct stat opened {};
        struct stat named {};
        if (fstat(descriptor, &opened) != 0 ||
            fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            return CloseAndFail(descriptor, EEXIST);
        }
        return handle;
    }

    std::int64_t Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) override {
        const int whence = origin == SeekOrigin::Begin ? SEEK_SET
                           : origin == SeekOrigin::End ? SEEK_END
                                                       : SEEK_HOLE;
        const off_t result = lseek(ToDescriptor(handle), offset, whence);
        return result < 0 ? -1 : result;
    }

    // One call, retried only when interrupted: the caller compares the count.
    std::int32_t Read(FileHandle handle, void* buffer, std::int32_t count) override {
        return CountOfOneCall(
            count, [&](size_t bytes) { return read(ToDescriptor(handle), buffer, bytes); });
    }

    std::int32_t Write(FileHandle handle, const void* buffer, std::int32_t count) override {
        return CountOfOneCall(
            count, [&](size_t bytes) { return write(ToDescriptor(handle), buffer, bytes); });
    }

    std::int32_t ReadAt(FileHandle handle, std::int64_t offset, void* buffer,
                        std::int32_t count) override {
        return CountOfOneCall(count, [&](size_t bytes) {
            return pread(ToDescriptor(handle), buffer, bytes, offset);
        });
    }

    std::int32_t WriteAt(FileHandle handle, std::int64_t offset, const void* buffer,
                         std::int32_t count) override {
        return CountOfOneCall(count, [&](size_t bytes) {
            return pwrite(ToDescriptor(handle), buffer, bytes, offset);
        });
    }

    bool WriteDirect(FileHandle handle, std::int64_t offset, const void* buffer,
                     std::int64_t length) override {
        // The flag goes on for these writes alone: every other transfer on
        // the handle keeps the page cache and its freedom of alignment.
        const int descriptor = ToDescriptor(handle);
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_DIRECT) != 0) {
            return false;
        }
        const auto* const bytes = static_cast<const std::uint8_t*>(buffer);
        constexpr std::int64_t MaxChunk = std::int64_t{1} << 30;
        bool written = true;
        for (std::int64_t done = 0; done < length;) {
            const auto chunk = static_cast<size_t>(std::min(length - done, MaxChunk));
            const ssize_t result = RetryOnInterrupt(
                [&] { return pwrite(descriptor, bytes + done, chunk, offset + done); });
            if (result <= 0) {
                if (result == 0) {
                    errno = ENOSPC;
                }
                written = false;
                break;
            }
            done += result;
        }
        const int error = errno;
        fcntl(descriptor, F_SETFL, flags);
        errno = error;
        return written;
    }

    bool PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) override {
        if (RetryOnInterrupt([&] {
                return fallocate(ToDescriptor(handle), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                 offset, length);
            }) == 0) {
            return true;
        }
        // A kernel without fallocate keeps no holes either.
        return errno == ENOSYS ? Refuse(EOPNOTSUPP, false) : false;
    }

    // Not retried: Linux releases the descriptor even when close is interrupted.
    void Close(FileHandle handle) override { close(ToDescriptor(handle)); }

    // Freeing a file waits on the device, not the processor: on a file
    // system that discards what it frees, each of a deleted file's pieces
    // waits on its own. The handles are closed on a thread of their own
    // while the caller goes on, and one set at a time, so at most one set is
    // open beyond what the caller holds.
    void CloseAll(const std::vector<FileHandle>& handles) override {
        if (handles.empty()) {
            return;
        }
        const std::lock_guard<std::mutex> lock(ClosingGuard);
        FinishClosingLocked();
        try {
            Closing.assign(handles.begin(), handles.end());
            ClosingThread = std::thread([this] { CloseSideBySide(Closing); });
        } catch (...) {
            // No memory or no thread to be had: they are closed here and now.
            Closing.clear();
            CloseSideBySide(handles);
        }
    }

    void FinishClosing() override {
        const std::lock_guard<std::mutex> lock(ClosingGuard);
        FinishClosingLocked();
    }

    ~PosixFileSystem() override { FinishClosing(); }

    bool Sync(FileHandle handle) override {
        return RetryOnInterrupt([&] { return fsync(ToDescriptor(handle)); }) == 0;
    }

    bool SyncAll(FolderHandle folder) override {
        const int descriptor = FolderDescriptor(folder);
        if (descriptor == AT_FDCWD) {
            const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool synced = here >= 0 && syncfs(here) == 0;
            const int error = errno;
            if (here >= 0) {
                close(here);
            }
            return synced || Refuse(error, false);
        }
        return syncfs(descriptor) == 0;
    }

    bool Reserve(FileHandle handle, std::int64_t size) override {
        const int descriptor = ToDescriptor(handle);
        struct stat info {};
        if (fstat(descriptor, &info) != 0) {
            return false;
        }
        if (size <= 0) {
            return true;
        }
        // From 0, not from the end: the holes of a sparse file need their
        // blocks as much as the growth does. KEEP_SIZE: the file still reads
        // as its old length.
        const std::vector<std::pair<off_t, off_t>> holes = HolesOf(descriptor, info.st_size);
        if (RetryOnInterrupt([&] { return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, size); }) ==
            0) {
            return true;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            // A file system may keep what it allocated before it ran out: a
            // refused file gives all of it back.
            const int error = errno;
            for (const auto& [from, to] : holes) {
                fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
            }
            // Best effort: the refusal's own error is what the caller needs.
            (void)!ftruncate(descriptor, info.st_size);
            return Refuse(error, false);
        }
        return size <= info.st_size || WriteZerosPastEnd(descriptor, info.st_size, size);
    }

    bool Truncate(FileHandle handle, std::int64_t size) override {
        return RetryOnInterrupt([&] { return ftruncate(ToDescriptor(handle), size); }) == 0;
    }

    std::size_t TruncateAll(const std::vector<std::pair<FileHandle, std::int64_t>>& files) override {
        // Without allocating: it may have to run when memory has run out.
        std::mutex guard;
        std::size_t firstFailed = files.size();
        int error = 0;
        SideBySide(files.size(), [&](std::size_t i) {
            if (!Truncate(files[i].first, files[i].second)) {
                const int why = errno;
                const std::lock_guard<std::mutex> lock(guard);
                if (i < firstFailed) {
                    firstFailed = i;
                    error = why;
                }
            }
        });
        errno = error;
        return firstFailed;
    }

    bool Identify(FileHandle handle, FileIdentity& identity) override {
        struct stat info {};
        if (fstat(ToDescriptor(handle), &info) != 0) {
            return false;
        }
        identity = IdentityOf(info);
        return true;
    }

    bool Identify(FolderHandle folder, const std::string& name, FileIdentity& identity) override {
        struct stat info {};
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        if (fstatat(FolderDescriptor(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        identity = IdentityOf(info);
        return true;
    }

    std::uint32_t GetAttributes(FolderHandle folder, const std::string& name) override {
        struct stat info {};
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, AttributesFailure);
        }
        if (fstatat(FolderDescriptor(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return AttributesFailure;
        }
        return info.st_mode & 07777;
    }

    bool SetAttributes(FolderHandle folder, const std::string& name,
                       std::uint32_t attributes) override {
        // fchmodat follows a symbolic link: change only what is no link.
        struct stat info {};
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        const int at = FolderDescriptor(folder);
        if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            return Refuse(ELOOP, false);
        }
        return fchmodat(at, name.c_str(), attributes & 07777, 0) == 0;
    }

    bool Delete(FolderHandle folder, const std::string& name) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        return unlinkat(FolderDescriptor(folder), name.c_str(), 0) == 0;
    }

    bool DirectoryExists(const std::string& path) override {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            return false;
        }
        return S_ISDIR(info.st_mode);
    }

    bool FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) override {
        // The listing gets a descriptor of its own, so that the folder
        // handle stays the caller's to use and close.
        const int descriptor = RetryOnInterrupt([&] {
            return openat(FolderDescriptor(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        });
        if (descriptor < 0) {
            return false;
        }
        DIR* const dir = fdopendir(descriptor);
        if (dir == nullptr) {
            const int error = errno;
            close(descriptor);
            return Refuse(error, false);
        }
        rec.FindHandle = dir;
        rec.FindMask = mask;
        if (ReadMatchingEntry(rec)) {
            return true;
        }
        const int error = errno;
        FindClose(rec);
        return Refuse(error, false);
    }

    bool FindNext(TSearchRec& rec) override {
        if (rec.FindHandle == nullptr) {
            return Refuse(EBADF, false);
        }
        return ReadMatchingEntry(rec);
    }

    void FindClose(TSearchRec& rec) override {
        if (rec.FindHandle != nullptr) {
            closedir(static_cast<DIR*>(rec.FindHandle));
            rec.FindHandle = nullptr;
        }
    }

    double Now() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        const std::int64_t days =
            DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                          static_cast<unsigned>(local.tm_mday)) -
            DaysFromCivil(1899, 12, 30);
        const std::int64_t millisecondOfDay =
            ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
            now.tv_nsec / 1000000;
        return static_cast<double>(days) + static_cast<double>(millisecondOfDay) / 86400000.0;
    }

    std::uint64_t Counter() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(now.tv_nsec);
    }

    bool RandomBytes(void* buffer, std::size_t count) override {
        auto* const bytes = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got =
                RetryOnInterrupt([&] { return getrandom(bytes + done, count - done, 0); });
            if (got < 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::size_t HandleLimit() override {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 1024;
        }
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                               : static_cast<std::size_t>(limit.rlim_cur);
    }

private:
    void FinishClosingLocked() {
        if (ClosingThread.joinable()) {
            ClosingThread.join();
        }
        Closing.clear();
    }

    // A few threads overlap the waits; a handful of handles is not worth one.
    void CloseSideBySide(const std::vector<FileHandle>& handles) {
        SideBySide(handles.size(), [&](std::size_t i) { Close(handles[i]); });
    }

    std::mutex ClosingGuard;
    std::vector<FileHandle> Closing; // what ClosingThread closes
    std::thread ClosingThread;

    // Where the file system cannot allocate without growing the file, grow
    // it: the bytes past the old end are zeros until the caller writes them.
    // On failure the file is cut back to its old length.
    bool WriteZerosPastEnd(int descriptor, off_t oldSize, std::int64_t size) {
        static const char zeros[65536] = {};
        for (off_t at = oldSize; at < size;) {
            const size_t chunk = static_cast<size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(sizeof zeros), size - at));
            const ssize_t written =
                RetryOnInterrupt([&] { return pwrite(descriptor, zeros, chunk, at); });
            if (written <= 0) {
                const int error = written < 0 ? errno : ENOSPC;
                RetryOnInterrupt([&] { return ftruncate(descriptor, oldSize); });
                return Refuse(error, false);
            }
            at += written;
        }
        return true;
    }
};

} // namespace

FileSystem& SystemFileSystem() {
    // A lease's holder hears with SIGIO that another program waits for the
    // file; it gives the lease back when it closes the file, after the
    // flush, and the signal, which would end the program, is not needed.
    static const bool leaseSignalIgnored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    static PosixFileSystem layer;
    (void)leaseSignalIgnored;
    return layer;
}
