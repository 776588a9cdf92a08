#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

thread_local int lastError = 0;

// Keeps errno of a failed call for LastError() and passes the failure value on.
template <typename T> T Failed(T failureValue) {
    lastError = errno;
    return failureValue;
}

template <typename Call> auto RetryOnInterrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Handles are the descriptor plus one, so that descriptor 0 never looks like
// "no file attached".
int ToDescriptor(FileHandle handle) {
    return handle > 0 ? handle - 1 : -1;
}
FileHandle ToHandle(int descriptor) {
    return descriptor + 1;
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

FileHandle Refuse(int error) {
    errno = error;
    return Failed(InvalidHandle);
}

FileHandle CloseAndFail(int descriptor, int error) {
    close(descriptor);
    return Refuse(error);
}

// Without sharing: another holder of the lock makes the open fail at once.
FileHandle LockOrClose(int descriptor) {
    if (RetryOnInterrupt([&] { return flock(descriptor, LOCK_EX | LOCK_NB); }) != 0) {
        return CloseAndFail(descriptor, errno);
    }
    return ToHandle(descriptor);
}

// Confirms that the opened descriptor is a regular file, and, when expected
// is given, the very entry that was checked before opening.
bool IsSameRegularFile(int descriptor, const struct stat* expected) {
    struct stat opened {};
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    return expected == nullptr ||
           (opened.st_dev == expected->st_dev && opened.st_ino == expected->st_ino);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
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
            lastError = errno != 0 ? errno : ENOENT;
            return false;
        }
        if (!MaskMatches(rec.FindMask, entry->d_name)) {
            continue;
        }
        rec.Name = entry->d_name;
        rec.Attr = rec.Name[0] == '.' ? faHidden : 0;
        rec.Size = 0;
        // lstat, not stat: a link to a folder must never look like a folder,
        // or a walk would follow it (and loop on a link to an ancestor).
        struct stat info {};
        if (lstat(JoinPath(rec.FindFolder, rec.Name).c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                rec.Attr |= faDirectory;
            }
            if ((info.st_mode & S_IWUSR) == 0) {
                rec.Attr |= faReadOnly;
            }
            rec.Size = info.st_size;
        }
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

class PosixFileSystem final : public FileSystem {
public:
    FileHandle OpenExisting(const std::string& path, OpenAccess access) override {
        // Look before opening: opening a FIFO or a device can block or act
        // on hardware, so anything but a regular file is refused unopened.
        struct stat entry {};
        if (lstat(path.c_str(), &entry) != 0) {
            return Failed(InvalidHandle);
        }
        if (!S_ISREG(entry.st_mode)) {
            return Refuse(NotRegularError(entry.st_mode));
        }
        const int flags = (access == OpenAccess::ReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW |
                          O_CLOEXEC | O_NONBLOCK;
        const int descriptor = RetryOnInterrupt([&] { return open(path.c_str(), flags); });
        if (descriptor < 0) {
            return Failed(InvalidHandle);
        }
        // The entry may have been swapped between lstat and open.
        if (!IsSameRegularFile(descriptor, &entry)) {
            return CloseAndFail(descriptor, EAGAIN);
        }
        return LockOrClose(descriptor);
    }

    FileHandle Create(const std::string& path) override {
        struct stat entry {};
        if (lstat(path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode)) {
            return Refuse(NotRegularError(entry.st_mode));
        }
        // Truncate only once the lock is held: truncating first would wipe a
        // file that another program holds before finding out that it does.
        const int descriptor = RetryOnInterrupt([&] {
            return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        });
        if (descriptor < 0) {
            return Failed(InvalidHandle);
        }
        if (!IsSameRegularFile(descriptor, nullptr)) {
            return CloseAndFail(descriptor, EAGAIN);
        }
        const FileHandle handle = LockOrClose(descriptor);
        if (handle == InvalidHandle) {
            return handle;
        }
        if (RetryOnInterrupt([&] { return ftruncate(descriptor, 0); }) != 0) {
            return CloseAndFail(descriptor, errno);
        }
        return handle;
    }

    std::int64_t Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) override {
        const off_t result =
            lseek(ToDescriptor(handle), offset, origin == SeekOrigin::Begin ? SEEK_SET : SEEK_END);
        return result < 0 ? Failed(std::int64_t{-1}) : result;
    }

    // One call, retried only when interrupted: the caller compares the count.
    std::int32_t Read(FileHandle handle, void* buffer, std::int32_t count) override {
        if (count < 0) {
            errno = EINVAL;
            return Failed(-1);
        }
        const ssize_t result = RetryOnInterrupt(
            [&] { return read(ToDescriptor(handle), buffer, static_cast<size_t>(count)); });
        return result < 0 ? Failed(-1) : static_cast<std::int32_t>(result);
    }

    std::int32_t Write(FileHandle handle, const void* buffer, std::int32_t count) override {
        if (count < 0) {
            errno = EINVAL;
            return Failed(-1);
        }
        const ssize_t result = RetryOnInterrupt(
            [&] { return write(ToDescriptor(handle), buffer, static_cast<size_t>(count)); });
        return result < 0 ? Failed(-1) : static_cast<std::int32_t>(result);
    }

    // Not retried: Linux releases the descriptor even when close is interrupted.
    void Close(FileHandle handle) override {
        if (close(ToDescriptor(handle)) != 0) {
            lastError = errno;
        }
    }

    bool Sync(FileHandle handle) override {
        return RetryOnInterrupt([&] { return fsync(ToDescriptor(handle)); }) == 0 || Failed(false);
    }

    bool Reserve(FileHandle handle, std::int64_t size) override {
        const int descriptor = ToDescriptor(handle);
        struct stat info {};
        if (fstat(descriptor, &info) != 0) {
            return Failed(false);
        }
        if (size <= info.st_size) {
            return true;
        }
        // KEEP_SIZE: the blocks are allocated, so the later writes cannot run
        // out of room, while the file still reads as its old length.
        if (RetryOnInterrupt([&] {
                return fallocate(descriptor, FALLOC_FL_KEEP_SIZE, info.st_size,
                                 size - info.st_size);
            }) == 0) {
            return true;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            return Failed(false);
        }
        return WriteZerosPastEnd(descriptor, info.st_size, size);
    }

    bool Truncate(FileHandle handle, std::int64_t size) override {
        return RetryOnInterrupt([&] { return ftruncate(ToDescriptor(handle), size); }) == 0 ||
               Failed(false);
    }

    std::uint32_t GetAttributes(const std::string& path) override {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            return Failed(AttributesFailure);
        }
        return info.st_mode & 07777;
    }

    bool SetAttributes(const std::string& path, std::uint32_t attributes) override {
        return chmod(path.c_str(), attributes & 07777) == 0 || Failed(false);
    }

    bool Delete(const std::string& path) override {
        return unlink(path.c_str()) == 0 || Failed(false);
    }

    bool Rename(const std::string& oldPath, const std::string& newPath) override {
        if (renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) ==
            0) {
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return Failed(false);
        }
        // A file system without RENAME_NOREPLACE: link refuses an existing
        // name just the same.
        if (link(oldPath.c_str(), newPath.c_str()) != 0) {
            return Failed(false);
        }
        if (unlink(oldPath.c_str()) != 0) {
            const int error = errno;
            unlink(newPath.c_str());
            errno = error;
            return Failed(false);
        }
        return true;
    }

    bool FileExists(const std::string& path) override {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            return Failed(false);
        }
        return !S_ISDIR(info.st_mode);
    }

    bool DirectoryExists(const std::string& path) override {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            return Failed(false);
        }
        return S_ISDIR(info.st_mode);
    }

    bool FindFirst(const std::string& pattern, TSearchRec& rec) override {
        const std::size_t slash = pattern.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : pattern.substr(0, slash);
        const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
        DIR* const dir = opendir(folder.c_str());
        if (dir == nullptr) {
            return Failed(false);
        }
        rec.FindHandle = dir;
        rec.FindFolder = folder;
        rec.FindMask = mask;
        if (ReadMatchingEntry(rec)) {
            return true;
        }
        FindClose(rec);
        return false;
    }

    bool FindNext(TSearchRec& rec) override {
        if (rec.FindHandle == nullptr) {
            errno = EBADF;
            return Failed(false);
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
                return Failed(false);
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int LastError() override { return lastError; }

private:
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
                errno = error;
                return Failed(false);
            }
            at += written;
        }
        return true;
    }
};

PosixFileSystem& PosixLayer() {
    static PosixFileSystem layer;
    return layer;
}

FileSystem* replacement = nullptr;

} // namespace

FileSystem& Platform() {
    return replacement != nullptr ? *replacement : PosixLayer();
}

FileSystem* SetPlatform(FileSystem* fileSystem) {
    FileSystem* const previous = &Platform();
    replacement = fileSystem;
    return previous;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
        return path + ext;
    }
    return path.substr(0, dot) + ext;
}
