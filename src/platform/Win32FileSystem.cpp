#include "FileSystem.h"
#include "WideText.h"

#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

// The Win32 layer. Paths are UTF-8 inside the program and UTF-16 at the
// API, always in the \\?\ form, so that no path is too long and no name is
// taken for a device (CON, NUL) or trimmed of its trailing dots.

namespace {

// errno for the error that the last Win32 call left, so that callers above
// the seam see the same reasons as on POSIX.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DELETE_PENDING:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return EOPNOTSUPP;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    default:
        return EIO;
    }
}

// Sets errno from the last Win32 error and passes the failure value on.
template <typename T> T Failed(T failureValue) {
    errno = ErrnoOf(GetLastError());
    return failureValue;
}

// Sets errno for a failure that no Win32 call reported.
template <typename T> T Refuse(int error, T failureValue) {
    errno = error;
    return failureValue;
}

// The \\?\ form of a whole path as the user gave it, relative or not, with
// either kind of slash.
std::wstring LongPath(const std::string& path) {
    std::wstring given = Wide(path.empty() ? "." : path);
    if (given.rfind(L"\\\\?\\", 0) == 0) {
        return given;
    }
    std::replace(given.begin(), given.end(), L'/', L'\\');
    const DWORD length = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(given.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return L"\\\\?\\" + given;
    }
    full.resize(written);
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2); // a share: \\server\share
    }
    return L"\\\\?\\" + full;
}

std::wstring Joined(const std::wstring& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == L'\\') {
        return folder + Wide(name);
    }
    return folder + L'\\' + Wide(name);
}

// A name inside a held folder is one component: no separator, and no colon,
// which would name a stream of a file instead. Only the working folder
// takes whole paths.
bool IsPlainName(FolderHandle folder, const std::string& name) {
    return folder == WorkingFolder ||
           (!name.empty() && name.find_first_of("/\\:") == std::string::npos && name != "." &&
            name != "..");
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the open file is the one its path names, not another one that a
// link led to: a file link may look like a plain file (Wine shows a POSIX
// link so), and a reparse point need not show in the attributes. Where the
// system cannot tell the final path, the attributes' word stands.
bool OpensWhatItNames(HANDLE file, const std::wstring& path) {
    std::wstring final(path.size() + MAX_PATH, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= final.size()) {
        return true;
    }
    final.resize(length);
    return CompareStringOrdinal(final.c_str(), static_cast<int>(final.size()), path.c_str(),
                                static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
}

bool IsReparsePoint(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Only what the search record's attribute bits carry; a reparse point is
// never a folder to the walk, whatever it points to.
std::uint32_t SearchAttributes(DWORD attributes) {
    std::uint32_t bits = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                       FILE_ATTRIBUTE_ARCHIVE);
    if (IsReparsePoint(attributes)) {
        bits &= ~static_cast<std::uint32_t>(faDirectory);
    }
    return bits;
}

// The user the program runs as and the owner its new files get (for an
// administrator that is the Administrators group): a file owned by either
// is the user's own.
class CurrentUser {
public:
    CurrentUser() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        User = Query(token, TokenUser);
        DefaultOwner = Query(token, TokenOwner);
        CloseHandle(token);
    }

    bool Owns(PSID owner) const {
        const auto same = [owner](const std::vector<BYTE>& sid) {
            return !sid.empty() && EqualSid(owner, SidOf(sid));
        };
        return owner != nullptr && (same(User) || same(DefaultOwner));
    }

private:
    static std::vector<BYTE> Query(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
        DWORD length = 0;
        GetTokenInformation(token, kind, nullptr, 0, &length);
        std::vector<BYTE> info(length);
        if (length == 0 || !GetTokenInformation(token, kind, info.data(), length, &length)) {
            return {};
        }
        // Both kinds hold one SID pointer first; the SID itself follows it.
        PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
        const DWORD sidLength = GetLengthSid(sid);
        return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + sidLength);
    }
    static PSID SidOf(const std::vector<BYTE>& sid) {
        return const_cast<BYTE*>(sid.data());
    }

    std::vector<BYTE> User;
    std::vector<BYTE> DefaultOwner;
};

const CurrentUser& TheUser() {
    static const CurrentUser user;
    return user;
}

// The serial number of the volume that holds an open file or folder. Asked
// of the system once per held folder: Windows asks the volume's driver for
// it, which costs more than everything else known of a file together (under
// Wine, a round trip through its mount manager).
bool VolumeOf(HANDLE handle, DWORD& serial) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return Failed(false);
    }
    serial = info.dwVolumeSerialNumber;
    return true;
}

// The file's number on its volume, as GetFileInformationByHandle gives it,
// without asking the volume for its serial number.
bool IndexOf(HANDLE handle, std::uint64_t& index) {
    constexpr auto FileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER number{};
    const NTSTATUS asked =
        NtQueryInformationFile(handle, &status, &number, sizeof number, FileInternalInformation);
    if (!NT_SUCCESS(asked)) {
        SetLastError(RtlNtStatusToDosError(asked));
        return Failed(false);
    }
    index = static_cast<std::uint64_t>(number.QuadPart);
    return true;
}

// Whether the user owns the open file: its owner asked in one call, where
// GetSecurityInfo asks twice (once for the size).
bool UserOwns(HANDLE handle) {
    alignas(SECURITY_DESCRIPTOR) BYTE small[256];
    std::vector<BYTE> large;
    BYTE* descriptor = small;
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, sizeof small,
                                 &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        large.resize(needed);
        descriptor = large.data();
        if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, needed,
                                     &needed)) {
            return false;
        }
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && TheUser().Owns(owner);
}

enum class Owner { Asked, NotAsked };

// What is known of an open file on the given volume: an entry of a folder
// lies on the folder's volume, whatever the entry is. Its owner is asked
// only where a caller may look at it.
bool IdentityOf(HANDLE handle, DWORD volume, FileIdentity& identity, Owner owner = Owner::Asked) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    std::uint64_t index = 0;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
        !IndexOf(handle, index)) {
        return Failed(false);
    }
    identity = FileIdentity();
    identity.Device = volume;
    identity.Inode = index;
    identity.Size = standard.EndOfFile.QuadPart;
    identity.Links = standard.NumberOfLinks;
    identity.Regular = (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                                FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                       GetFileType(handle) == FILE_TYPE_DISK;
    // The change time moves with every change of bytes, length or
    // attributes, in units of 100 ns; a file system that keeps none (FAT,
    // or Wine's) still has the time of the last write.
    identity.Changed = std::max(basic.ChangeTime.QuadPart, basic.LastWriteTime.QuadPart) * 100;
    // The attributes as GetFileAttributes and the search give them.
    identity.Attributes = basic.FileAttributes;
    identity.OwnedByUser = owner == Owner::Asked && UserOwns(handle);
    return true;
}

// Marks the file of an open handle for deletion. With POSIX semantics the
// name goes at once, even while the handle stays open, as unlink does; where
// the file system lacks them, it goes when the last handle closes.
bool DeleteByHandle(HANDLE handle) {
    // Windows 10's class, which mingw's headers name only for newer targets;
    // an older system refuses it at run time.
    constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    FILE_DISPOSITION_INFO_EX posix{};
    posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(handle, DispositionInfoEx, &posix, sizeof posix)) {
        return true;
    }
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic) != 0 ||
           Failed(false);
}

bool SetLength(HANDLE handle, std::int64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) != 0 ||
           Failed(false);
}

bool LengthOf(HANDLE handle, std::int64_t& length) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        return Failed(false);
    }
    length = size.QuadPart;
    return true;
}

bool IsSparse(HANDLE handle) {
    FILE_BASIC_INFO basic{};
    return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

// The first hole at or after offset: only a sparse file has any, and the
// file system lists the ranges that hold data.
std::int64_t FirstHole(HANDLE handle, std::int64_t offset, std::int64_t length) {
    if (!IsSparse(handle)) {
        return length;
    }
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = offset;
    query.Length.QuadPart = length - offset;
    FILE_ALLOCATED_RANGE_BUFFER range{};
    DWORD returned = 0;
    // One range is enough: the hole, if any, begins where the first ends.
    const BOOL done = DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                                      &range, sizeof range, &returned, nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) {
        return length;
    }
    if (returned < sizeof range || range.FileOffset.QuadPart > offset) {
        return offset;
    }
    return std::min(length, range.FileOffset.QuadPart + range.Length.QuadPart);
}

// A handle that no table holds yet, closed whatever ends the call: an
// allocation that fails on the way must not leave behind a handle nobody
// can name, which would keep the file shut to every program until this one
// ends.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }
    HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

class Win32FileSystem final : public FileSystem {
public:
    FolderHandle OpenFolder(const std::string& path) override {
        // The folder the user chose, through a link if that is what was
        // chosen; what lies below is then named from where it really is.
        OwnedHandle handle(
            CreateFileW(LongPath(path).c_str(), FolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle.Valid()) {
            return Failed(InvalidHandle);
        }
        std::wstring final(MAX_PATH, L'\0');
        DWORD length = GetFinalPathNameByHandleW(handle.Get(), final.data(),
                                                 static_cast<DWORD>(final.size()), 0);
        if (length >= final.size()) {
            final.resize(length + 1);
            length = GetFinalPathNameByHandleW(handle.Get(), final.data(),
                                               static_cast<DWORD>(final.size()), 0);
        }
        final.resize(length < final.size() ? length : 0);
        DWORD volume = 0;
        if (!VolumeOf(handle.Get(), volume)) {
            return InvalidHandle;
        }
        return HoldFolder(handle, final.empty() ? LongPath(path) : final, volume);
    }

    FolderHandle OpenSubfolder(FolderHandle folder, const std::string& name) override {
        if (name != "." && !IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        const std::wstring path =
            name == "." ? PathOf(folder) : folder == WorkingFolder ? LongPath(name)
                                                                    : Joined(PathOf(folder), name);
        // Held without sharing deletion: while the walk is inside, nobody
        // can rename the folder or put a link in its place.
        OwnedHandle handle(CreateFileW(path.c_str(), FolderAccess,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
        if (!handle.Valid()) {
            return Failed(InvalidHandle);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.Get(), &info)) {
            return Failed(InvalidHandle);
        }
        if (IsReparsePoint(info.dwFileAttributes) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return Refuse(IsReparsePoint(info.dwFileAttributes) ? ELOOP : ENOTDIR, InvalidHandle);
        }
        return HoldFolder(handle, path, info.dwVolumeSerialNumber);
    }

    void CloseFolder(FolderHandle folder) override {
        if (folder > 0) {
            CloseHandle(Release(folder));
        }
    }

    FileHandle OpenExisting(FolderHandle folder, const std::string& name,
                            OpenAccess access) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        const std::wstring path = PathIn(folder, name);
        // Look before opening: a link, a folder or a device is refused unopened.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return Failed(InvalidHandle);
        }
        if (IsReparsePoint(attributes)) {
            return Refuse(ELOOP, InvalidHandle);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return Refuse(EISDIR, InvalidHandle);
        }
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            return Refuse(EINVAL, InvalidHandle);
        }
        // Windows refuses to write a read-only file to anyone; said here
        // as well, since a system that maps the attribute to permissions
        // (Wine) lets an administrator through.
        const bool writing = access != OpenAccess::ReadOnly;
        const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (writing && readOnly && access != OpenAccess::Rewrite) {
            return Refuse(EACCES, InvalidHandle);
        }
        OwnedHandle handle(writing && readOnly ? OpenLendingWrite(path, attributes)
                                               : OpenWithoutSharing(path, writing));
        if (!handle.Valid()) {
            return Failed(InvalidHandle);
        }
        // The entry may have been swapped between the look and the open;
        // the open itself never followed a link.
        DWORD volume = 0;
        FileIdentity opened;
        if (!VolumeIn(folder, handle.Get(), volume) ||
            !IdentityOf(handle.Get(), volume, opened, Owner::NotAsked) || !opened.Regular) {
            return Refuse(EAGAIN, InvalidHandle);
        }
        if (!OpensWhatItNames(handle.Get(), path)) {
            return Refuse(ELOOP, InvalidHandle);
        }
        return HoldFile(handle, path, folder, name, volume);
    }

    FileHandle Create(FolderHandle folder, const std::string& name) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, InvalidHandle);
        }
        const std::wstring path = PathIn(folder, name);
        // CREATE_NEW: whatever has the name, a file, a folder or a link, is
        // never replaced or followed. The file takes the folder's access
        // list, as every file the user makes there does: what the program
        // creates holds no plaintext.
        OwnedHandle handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                       nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
        DWORD volume = 0;
        if (!handle.Valid() || !VolumeIn(folder, handle.Get(), volume)) {
            return Failed(InvalidHandle);
        }
        try {
            return HoldFile(handle, path, folder, name, volume);
        } catch (...) {
            // Nobody could name the new file: it goes again.
            DeleteByHandle(handle.Get());
            throw;
        }
    }

    std::int64_t Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) override {
        const HANDLE file = HandleOf(handle);
        if (origin == SeekOrigin::Hole) {
            std::int64_t length = 0;
            if (!LengthOf(file, length)) {
                return -1;
            }
            if (offset < 0 || offset >= length) {
                return Refuse(ENXIO, -1);
            }
            offset = FirstHole(file, offset, length);
        }
        LARGE_INTEGER distance{};
        distance.QuadPart = offset;
        LARGE_INTEGER result{};
        const DWORD method = origin == SeekOrigin::End ? FILE_END : FILE_BEGIN;
        if (!SetFilePointerEx(file, distance, &result, method)) {
            return Failed(-1);
        }
        return result.QuadPart;
    }

    std::int32_t Read(FileHandle handle, void* buffer, std::int32_t count) override {
        return Transfer(handle, nullptr, buffer, count);
    }

    std::int32_t Write(FileHandle handle, const void* buffer, std::int32_t count) override {
        return Transfer(handle, nullptr, const_cast<void*>(buffer), count, true);
    }

    std::int32_t ReadAt(FileHandle handle, std::int64_t offset, void* buffer,
                        std::int32_t count) override {
        return Transfer(handle, &offset, buffer, count);
    }

    std::int32_t WriteAt(FileHandle handle, std::int64_t offset, const void* buffer,
                         std::int32_t count) override {
        return Transfer(handle, &offset, const_cast<void*>(buffer), count, true);
    }

    // Unbuffered writes need a handle opened with FILE_FLAG_NO_BUFFERING,
    // and every handle here holds its file without sharing: a second one on
    // the same file cannot be had (ReOpenFile meets the same sharing check),
    // and opening the one handle unbuffered would bind every transfer on it,
    // a record's unaligned header too, to the sector size. Nor was it worth
    // it: writing 256 MiB in 4 MiB pieces and flushing took 0.41 to 1.05 s
    // through the cache (median 0.56 s) and 0.46 to 0.63 s unbuffered
    // (median 0.51 s), six runs each under Wine 8 on a virtual disk; Wine's
    // figures are not Windows's. The caller writes through the cache.
    bool WriteDirect(FileHandle, std::int64_t, const void*, std::int64_t) override {
        return Refuse(EINVAL, false);
    }

    // Only a sparse file gives zeroed room back, so the file becomes one
    // first; a file system that keeps no sparse files refuses that, and
    // the bytes stay as they were.
    bool PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) override {
        const HANDLE file = HandleOf(handle, true);
        DWORD returned = 0;
        if (!IsSparse(file)) {
            FILE_SET_SPARSE_BUFFER sparse{};
            sparse.SetSparse = TRUE;
            if (!DeviceIoControl(file, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0,
                                 &returned, nullptr)) {
                return Refuse(EOPNOTSUPP, false);
            }
        }
        FILE_ZERO_DATA_INFORMATION zeros{};
        zeros.FileOffset.QuadPart = offset;
        zeros.BeyondFinalZero.QuadPart = offset + length;
        return DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zeros, sizeof zeros, nullptr, 0,
                               &returned, nullptr) != 0 ||
               Failed(false);
    }

    void Close(FileHandle handle) override {
        bool dirty = false;
        const HANDLE file = Release(handle, &dirty);
        // What SyncAll would have flushed through the handle must not be
        // lost by closing it first: the batches close their files after the
        // flush, so this is rare.
        if (dirty) {
            FlushFileBuffers(file);
        }
        CloseHandle(file);
    }

    void CloseAll(const std::vector<FileHandle>& handles) override {
        for (const FileHandle handle : handles) {
            Close(handle);
        }
    }

    bool Sync(FileHandle handle) override {
        const HANDLE file = HandleOf(handle, false);
        return FlushFileBuffers(file) != 0 || Failed(false);
    }

    // Windows flushes a whole volume only for an administrator (a volume
    // handle), so an ordinary user's cheapest means is what it flushes
    // anyway: each file written since the last flush, through its own handle,
    // and then the folder. On NTFS each of these also commits the volume's
    // log, which holds every name made or removed: the folder's flush covers
    // the names when no file was written. The files are flushed side by
    // side, so that their waits on the device overlap.
    bool SyncAll(FolderHandle folder) override {
        try {
            const std::wstring path = folder == WorkingFolder ? LongPath(".") : PathOf(folder);
            std::vector<DirtyFile> dirty = TakeDirty();
            // Nothing from here on takes memory that it cannot do without:
            // the files taken must be flushed.
            const auto flush = [&](std::size_t first, std::size_t step) {
                for (std::size_t i = first; i < dirty.size(); i += step) {
                    if (!FlushFileBuffers(dirty[i].Handle)) {
                        dirty[i].Error = GetLastError();
                    }
                }
            };
            SideBySide(dirty.size(), flush);
            for (const DirtyFile& file : dirty) {
                if (file.Error != ERROR_SUCCESS) {
                    SetLastError(file.Error);
                    return Failed(false);
                }
            }
            return FlushFolder(path.c_str());
        } catch (const std::bad_alloc&) {
            return SyncAllInTurn(folder);
        }
    }

    bool Reserve(FileHandle handle, std::int64_t size) override {
        const HANDLE file = HandleOf(handle, true);
        std::int64_t length = 0;
        if (!LengthOf(file, length)) {
            return false;
        }
        if (size <= 0) {
            return true;
        }
        // A sparse file's holes need their room as much as the growth:
        // making it an ordinary file allocates them all.
        if (IsSparse(file)) {
            FILE_SET_SPARSE_BUFFER sparse{};
            sparse.SetSparse = FALSE;
            DWORD returned = 0;
            if (!DeviceIoControl(file, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0,
                                 &returned, nullptr)) {
                return Failed(false);
            }
        }
        if (size <= length) {
            return true;
        }
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = size;
        if (SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (ErrnoOf(error) != EOPNOTSUPP) {
            // Whatever was allocated before the room ran out goes back.
            allocation.AllocationSize.QuadPart = length;
            SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation);
            SetLastError(error);
            return Failed(false);
        }
        // A file system that cannot allocate ahead: the file grows instead,
        // zero-filled, and is cut back if that fails.
        if (SetLength(file, size)) {
            return true;
        }
        const int why = errno;
        SetLength(file, length);
        return Refuse(why, false);
    }

    bool Truncate(FileHandle handle, std::int64_t size) override {
        return SetLength(HandleOf(handle, true), size);
    }

    bool Identify(FileHandle handle, FileIdentity& identity) override {
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD volume = 0;
        {
            const std::lock_guard<std::mutex> lock(Guard);
            if (handle > 0 && static_cast<std::size_t>(handle) <= Slots.size()) {
                file = Slots[static_cast<std::size_t>(handle - 1)].Handle;
                volume = Slots[static_cast<std::size_t>(handle - 1)].Volume;
            }
        }
        return IdentityOf(file, volume, identity);
    }

    bool Identify(FolderHandle folder, const std::string& name, FileIdentity& identity) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        // Attributes and the owner only: no sharing mode stops that, so a
        // file that another program holds is still seen.
        const OwnedHandle handle(CreateFileW(
            PathIn(folder, name).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, ShareAll, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD volume = 0;
        return handle.Valid() ? VolumeIn(folder, handle.Get(), volume) &&
                                    IdentityOf(handle.Get(), volume, identity)
                              : Failed(false);
    }

    // The file's Win32 attributes: read-only, hidden, system, archive, ...
    std::uint32_t GetAttributes(FolderHandle folder, const std::string& name) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, AttributesFailure);
        }
        const DWORD attributes = GetFileAttributesW(PathIn(folder, name).c_str());
        return attributes == INVALID_FILE_ATTRIBUTES ? Failed(AttributesFailure) : attributes;
    }

    bool SetAttributes(FolderHandle folder, const std::string& name,
                       std::uint32_t attributes) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        const std::wstring path = PathIn(folder, name);
        const DWORD now = GetFileAttributesW(path.c_str());
        if (now == INVALID_FILE_ATTRIBUTES) {
            return Failed(false);
        }
        if (IsReparsePoint(now)) {
            return Refuse(ELOOP, false);
        }
        return SetFileAttributesW(path.c_str(), attributes) != 0 || Failed(false);
    }

    bool Delete(FolderHandle folder, const std::string& name) override {
        if (!IsPlainName(folder, name)) {
            return Refuse(EINVAL, false);
        }
        // A file this program holds is deleted through its own handle: the
        // handle shares nothing, so no other open could reach it. Looked up
        // first by the name it was opened under, which takes no memory: a
        // record is deleted on the way out of any error, the lack of memory
        // included, where nothing may throw.
        HANDLE held = HeldFile(folder, name);
        if (held != INVALID_HANDLE_VALUE) {
            return DeleteByHandle(held);
        }
        std::wstring path;
        try {
            path = PathIn(folder, name);
            held = HeldFile(path);
        } catch (const std::bad_alloc&) {
            return Refuse(ENOMEM, false);
        }
        if (held != INVALID_HANDLE_VALUE) {
            return DeleteByHandle(held);
        }
        const HANDLE handle =
            CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return Failed(false);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        bool deleted = false;
        if (!GetFileInformationByHandle(handle, &info)) {
            Failed(false);
        } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
        } else {
            deleted = DeleteByHandle(handle);
        }
        const int error = errno;
        CloseHandle(handle);
        errno = error;
        return deleted;
    }

    bool DirectoryExists(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) override {
        const std::wstring pattern =
            Joined(folder == WorkingFolder ? LongPath(".") : PathOf(folder),
                   mask == "*.*" ? "*" : mask);
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr,
                                               FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            // No name matched: a listing that went well and found nothing.
            return GetLastError() == ERROR_FILE_NOT_FOUND ? Refuse(0, false) : Failed(false);
        }
        rec.FindHandle = search;
        rec.FindMask = mask;
        Fill(rec, found);
        return true;
    }

    bool FindNext(TSearchRec& rec) override {
        if (rec.FindHandle == nullptr) {
            return Refuse(EBADF, false);
        }
        WIN32_FIND_DATAW found{};
        if (!FindNextFileW(static_cast<HANDLE>(rec.FindHandle), &found)) {
            return GetLastError() == ERROR_NO_MORE_FILES ? Refuse(0, false) : Failed(false);
        }
        Fill(rec, found);
        return true;
    }

    void FindClose(TSearchRec& rec) override {
        if (rec.FindHandle != nullptr) {
            ::FindClose(static_cast<HANDLE>(rec.FindHandle));
            rec.FindHandle = nullptr;
        }
    }

    double Now() override {
        FILETIME utc{};
        FILETIME local{};
        GetSystemTimeAsFileTime(&utc);
        FileTimeToLocalFileTime(&utc, &local);
        // 100 ns units since 1 January 1601, which is 109,205 days before
        // 30 December 1899.
        const std::uint64_t ticks =
            (static_cast<std::uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
        constexpr std::int64_t MillisecondsPerDay = 86400000;
        const auto milliseconds =
            static_cast<std::int64_t>(ticks / 10000) - std::int64_t{109205} * MillisecondsPerDay;
        const std::int64_t days = milliseconds / MillisecondsPerDay;
        return static_cast<double>(days) +
               static_cast<double>(milliseconds - days * MillisecondsPerDay) / 86400000.0;
    }

    std::uint64_t Counter() override {
        static const std::uint64_t frequency = [] {
            LARGE_INTEGER f{};
            QueryPerformanceFrequency(&f);
            return static_cast<std::uint64_t>(f.QuadPart);
        }();
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const auto count = static_cast<std::uint64_t>(now.QuadPart);
        return count / frequency * 1000000000u + count % frequency * 1000000000u / frequency;
    }

    bool RandomBytes(void* buffer, std::size_t count) override {
        auto* const bytes = static_cast<UCHAR*>(buffer);
        for (std::size_t done = 0; done < count;) {
            const auto piece = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 30));
            if (BCryptGenRandom(nullptr, bytes + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
                0) {
                return Refuse(EIO, false);
            }
            done += piece;
        }
        return true;
    }

    // A process's kernel handles are bounded only by memory (some sixteen
    // million); more open files than this would gain a batch nothing.
    std::size_t HandleLimit() override { return std::size_t{1} << 16; }

private:
    static constexpr DWORD FolderAccess =
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

    // Handles are small numbers into this table, one above the slot, so
    // that 0 never names an open file or folder.
    struct Slot {
        HANDLE Handle = INVALID_HANDLE_VALUE;
        std::wstring Path;
        bool Folder = false;
        bool Dirty = false; // written since its last flush
        DWORD Volume = 0;   // the serial number of the volume it lies on
        // The held folder and name it was opened under.
        FolderHandle OpenedIn = 0;
        std::string OpenedAs;
    };

    // The table takes the handle over only once it has room for it.
    std::int32_t Hold(OwnedHandle& handle, const std::wstring& path, bool folder, DWORD volume,
                      FolderHandle openedIn = 0, const std::string& openedAs = {}) {
        Slot slot{INVALID_HANDLE_VALUE, path, folder, false, volume, openedIn, openedAs};
        const std::lock_guard<std::mutex> lock(Guard);
        std::size_t free = 0;
        while (free < Slots.size() && Slots[free].Handle != INVALID_HANDLE_VALUE) {
            ++free;
        }
        if (free == Slots.size()) {
            Slots.emplace_back();
        }
        slot.Handle = handle.Release();
        Slots[free] = std::move(slot);
        return static_cast<std::int32_t>(free + 1);
    }
    FileHandle HoldFile(OwnedHandle& handle, const std::wstring& path, FolderHandle openedIn,
                        const std::string& openedAs, DWORD volume) {
        return Hold(handle, path, false, volume, openedIn, openedAs);
    }
    FolderHandle HoldFolder(OwnedHandle& handle, const std::wstring& path, DWORD volume) {
        return Hold(handle, path, true, volume);
    }

    // The volume of a file opened in folder: the held folder's own, or for
    // a path in the working folder, the file's as the system tells it.
    bool VolumeIn(FolderHandle folder, HANDLE file, DWORD& volume) {
        {
            const std::lock_guard<std::mutex> lock(Guard);
            if (folder > 0 && static_cast<std::size_t>(folder) <= Slots.size() &&
                Slots[static_cast<std::size_t>(folder - 1)].Folder) {
                volume = Slots[static_cast<std::size_t>(folder - 1)].Volume;
                return true;
            }
        }
        return VolumeOf(file, volume);
    }

    // INVALID_HANDLE_VALUE, which every call then refuses, for a number
    // that names nothing open.
    HANDLE HandleOf(std::int32_t handle, bool writing = false) {
        const std::lock_guard<std::mutex> lock(Guard);
        if (handle <= 0 || static_cast<std::size_t>(handle) > Slots.size()) {
            return INVALID_HANDLE_VALUE;
        }
        Slot& slot = Slots[static_cast<std::size_t>(handle - 1)];
        slot.Dirty |= writing;
        return slot.Handle;
    }

    std::wstring PathOf(FolderHandle folder) {
        const std::lock_guard<std::mutex> lock(Guard);
        if (folder <= 0 || static_cast<std::size_t>(folder) > Slots.size()) {
            return L"\\\\?\\invalid-folder-handle";
        }
        return Slots[static_cast<std::size_t>(folder - 1)].Path;
    }

    std::wstring PathIn(FolderHandle folder, const std::string& name) {
        return folder == WorkingFolder ? LongPath(name) : Joined(PathOf(folder), name);
    }

    HANDLE Release(std::int32_t handle, bool* dirty = nullptr) {
        const std::lock_guard<std::mutex> lock(Guard);
        if (handle <= 0 || static_cast<std::size_t>(handle) > Slots.size()) {
            return INVALID_HANDLE_VALUE;
        }
        Slot& slot = Slots[static_cast<std::size_t>(handle - 1)];
        if (dirty != nullptr) {
            *dirty = slot.Dirty;
        }
        const HANDLE released = slot.Handle;
        slot = Slot();
        return released;
    }

    // The file held under name in folder, found without taking memory. A
    // folder's number may have been given anew since the file was opened:
    // the file must also lie in the folder the number names now.
    HANDLE HeldFile(FolderHandle folder, const std::string& name) {
        const std::lock_guard<std::mutex> lock(Guard);
        const bool inTable = folder > 0 && static_cast<std::size_t>(folder) <= Slots.size();
        if (!inTable && folder != WorkingFolder) {
            return INVALID_HANDLE_VALUE;
        }
        const std::wstring* folderPath =
            inTable ? &Slots[static_cast<std::size_t>(folder - 1)].Path : nullptr;
        for (const Slot& slot : Slots) {
            if (slot.Handle != INVALID_HANDLE_VALUE && !slot.Folder && slot.OpenedIn == folder &&
                slot.OpenedAs == name && (folderPath == nullptr || IsIn(slot.Path, *folderPath))) {
                return slot.Handle;
            }
        }
        return INVALID_HANDLE_VALUE;
    }

    // Whether path names an entry of folder itself, as Joined makes it.
    static bool IsIn(const std::wstring& path, const std::wstring& folder) {
        const std::size_t last = path.find_last_of(L'\\');
        if (last == std::wstring::npos) {
            return false;
        }
        const std::size_t parent = !folder.empty() && folder.back() == L'\\' ? last + 1 : last;
        return parent == folder.size() &&
               CompareStringOrdinal(path.c_str(), static_cast<int>(parent), folder.c_str(),
                                    static_cast<int>(parent), TRUE) == CSTR_EQUAL;
    }

    HANDLE HeldFile(const std::wstring& path) {
        const std::lock_guard<std::mutex> lock(Guard);
        for (const Slot& slot : Slots) {
            if (slot.Handle != INVALID_HANDLE_VALUE && !slot.Folder &&
                CompareStringOrdinal(slot.Path.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) {
                return slot.Handle;
            }
        }
        return INVALID_HANDLE_VALUE;
    }

    struct DirtyFile {
        HANDLE Handle;
        DWORD Error = ERROR_SUCCESS;
    };

    // The files written since their last flush, marked clean: all of them,
    // or none when there is no memory to list them.
    std::vector<DirtyFile> TakeDirty() {
        const std::lock_guard<std::mutex> lock(Guard);
        std::vector<DirtyFile> dirty;
        dirty.reserve(static_cast<std::size_t>(
            std::count_if(Slots.begin(), Slots.end(), [](const Slot& slot) { return slot.Dirty; })));
        for (Slot& slot : Slots) {
            if (slot.Dirty) {
                dirty.push_back({slot.Handle});
                slot.Dirty = false;
            }
        }
        return dirty;
    }

    // SyncAll when memory has run out, taking none: the files one after
    // another, then the folder by the path the table holds. A batch keeps
    // its records until this is done.
    bool SyncAllInTurn(FolderHandle folder) {
        const std::lock_guard<std::mutex> lock(Guard);
        for (Slot& slot : Slots) {
            if (slot.Dirty) {
                if (!FlushFileBuffers(slot.Handle)) {
                    return Failed(false);
                }
                slot.Dirty = false;
            }
        }
        if (folder == WorkingFolder) {
            return FlushFolder(L".");
        }
        if (folder <= 0 || static_cast<std::size_t>(folder) > Slots.size()) {
            return Refuse(EBADF, false);
        }
        return FlushFolder(Slots[static_cast<std::size_t>(folder - 1)].Path.c_str());
    }

    // The folder's own flush, for the names made or removed in it.
    static bool FlushFolder(const wchar_t* path) {
        const HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // A folder the user may not write holds no name the program
            // could have changed.
            return GetLastError() == ERROR_ACCESS_DENIED || Failed(false);
        }
        const bool done = FlushFileBuffers(handle) != 0;
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return done || Failed(false);
    }

    // Share mode 0: while the program works on a file, no other program
    // can open it, and a file another program holds fails to open here
    // (ERROR_SHARING_VIOLATION). DELETE lets a record be removed while it
    // is held; where the user may not delete the file, it is opened without.
    static HANDLE OpenWithoutSharing(const std::wstring& path, bool writing) {
        const DWORD access = GENERIC_READ | (writing ? GENERIC_WRITE : 0);
        HANDLE handle = CreateFileW(path.c_str(), access | DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
            handle = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        }
        return handle;
    }

    // A read-only file that is to be rewritten: the attribute is lifted for
    // the open alone and put back at once through the new handle, which
    // keeps its write access.
    static HANDLE OpenLendingWrite(const std::wstring& path, DWORD attributes) {
        if (!SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE handle = OpenWithoutSharing(path, true);
        const DWORD error = GetLastError();
        if (handle == INVALID_HANDLE_VALUE) {
            SetFileAttributesW(path.c_str(), attributes);
            SetLastError(error);
            return handle;
        }
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
        return handle;
    }

    // One call of ReadFile or WriteFile, at the position or at offset; the
    // caller compares the count.
    std::int32_t Transfer(FileHandle handle, const std::int64_t* offset, void* buffer,
                          std::int32_t count, bool writing = false) {
        if (count < 0) {
            return Refuse(EINVAL, -1);
        }
        const HANDLE file = HandleOf(handle, writing);
        OVERLAPPED at{};
        if (offset != nullptr) {
            at.Offset = static_cast<DWORD>(*offset);
            at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(*offset) >> 32);
        }
        DWORD moved = 0;
        const auto bytes = static_cast<DWORD>(count);
        const BOOL done = writing ? WriteFile(file, buffer, bytes, &moved,
                                              offset != nullptr ? &at : nullptr)
                                  : ReadFile(file, buffer, bytes, &moved,
                                             offset != nullptr ? &at : nullptr);
        if (!done) {
            // Reading at or past the end is the end of the file, as on POSIX.
            return !writing && GetLastError() == ERROR_HANDLE_EOF ? 0 : Failed(-1);
        }
        return static_cast<std::int32_t>(moved);
    }

    template <typename Work> static void SideBySide(std::size_t count, Work work) {
        constexpr std::size_t PerThread = 4;
        constexpr std::size_t MaxThreads = 16;
        const std::size_t threads = std::min(MaxThreads, count / PerThread);
        std::vector<std::thread> helpers;
        try {
            for (std::size_t t = 1; t < threads; ++t) {
                helpers.emplace_back(work, t, threads);
            }
        } catch (...) {
            // No thread to be had: this one does what the others would have.
            for (std::size_t t = helpers.size() + 1; t < threads; ++t) {
                work(t, threads);
            }
        }
        work(0, std::max<std::size_t>(threads, 1));
        for (std::thread& helper : helpers) {
            helper.join();
        }
    }

    void Fill(TSearchRec& rec, const WIN32_FIND_DATAW& found) {
        rec.Name = Utf8(found.cFileName);
        rec.Attr = SearchAttributes(found.dwFileAttributes);
        rec.Size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
        errno = 0;
    }

    std::mutex Guard;
    std::vector<Slot> Slots;
};

} // namespace

FileSystem& SystemFileSystem() {
    static Win32FileSystem layer;
    return layer;
}
