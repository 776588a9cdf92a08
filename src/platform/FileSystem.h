#pragma once

// The one seam between the program and the operating system. The clustered
// file, the folder walker and the folder commands reach files only through
// the FileSystem that Platform() returns, so a test can put a recording or
// fault-injecting implementation in place of the system's own (POSIX, or
// Win32 on Windows).

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Between a folder and a name in the paths the program builds and shows.
// PathSeparators: every character that separates names in a path given to
// the program.
#ifdef _WIN32
constexpr char PathSeparator = '\\';
constexpr char PathSeparators[] = "\\/";
// The Windows C library lacks it; the Win32 layer reports a full quota as ENOSPC.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif
#else
constexpr char PathSeparator = '/';
constexpr char PathSeparators[] = "/";
#endif

// A file handle is never 0: 0 means "no file attached" to a VEKFile.
using FileHandle = std::int32_t;
constexpr FileHandle InvalidHandle = -1;

// What WriteDirect needs its memory, position and length aligned to: the
// page size of most systems, and a multiple of any device's block.
constexpr std::int64_t DirectAlignment = 4096;

// Attribute value of a failed GetAttributes.
constexpr std::uint32_t AttributesFailure = 0xFFFFFFFFu;

// Attribute bits of a directory entry in TSearchRec::Attr. On Windows they
// are the file's own attributes; on POSIX read-only is the lack of the
// owner write bit and hidden a name that starts with ".".
constexpr std::uint32_t faReadOnly = 0x01;
constexpr std::uint32_t faHidden = 0x02;
constexpr std::uint32_t faSysFile = 0x04;   // Windows only
constexpr std::uint32_t faDirectory = 0x10; // a folder; a link or other reparse point never is one
constexpr std::uint32_t faArchive = 0x20;   // Windows only

// Rewrite: read and write, for a file whose bytes are rewritten in place
// while it keeps its permissions. A file that its owner may not write is
// opened all the same where the program may change its permissions: write
// permission is lent for the open alone and taken back at once. A crash in
// between leaves it lent, so a caller that must give it back then keeps the
// attributes somewhere durable first.
enum class OpenAccess { ReadOnly, ReadWrite, Rewrite };
// Hole: to the first hole at or after offset, the file's end being one.
enum class SeekOrigin { Begin, End, Hole };

// An open folder: names below the chosen folder are resolved one component at
// a time relative to held folders, never again from the root, so a folder
// swapped for a symbolic link midway cannot lead a command out of the tree.
// Like a file handle it is never 0 for an open folder; WorkingFolder stands
// for the process's working folder, where a name may be a whole path.
using FolderHandle = std::int32_t;
constexpr FolderHandle WorkingFolder = 0;

// Which file an entry or a handle is, whatever its name (the device and the
// inode number), and what of it was true when it was asked.
struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::uint64_t Links = 0;
    bool Regular = false;
    bool OwnedByUser = false; // by the user the program runs as
    // The owner's user number, where the system has them (POSIX).
    std::optional<std::uint32_t> Owner;
    // Moves on whenever the file's bytes, length or permissions change: the
    // nanoseconds of the last change of the file's status.
    std::int64_t Changed = 0;
    // As GetAttributes gives them.
    std::uint32_t Attributes = 0;
};

// Whether attributes, as GetAttributes gives them, let the file's owner
// write it; and the same attributes with write permission lent to the
// owner, as a rewrite of a file kept read-only lends it (OpenAccess).
inline bool OwnerMayWrite(std::uint32_t attributes) {
#ifdef _WIN32
    return (attributes & faReadOnly) == 0;
#else
    return (attributes & 0200) != 0;
#endif
}
inline std::uint32_t WithOwnerWrite(std::uint32_t attributes) {
#ifdef _WIN32
    return attributes & ~faReadOnly;
#else
    return attributes | 0200;
#endif
}

// One directory listing in progress and its current entry.
struct TSearchRec {
    std::string Name;
    std::uint32_t Attr = 0;
    std::int64_t Size = 0;
    // Whether Size and faReadOnly are wanted. Without them an entry whose
    // type the listing itself tells is never looked up by name, which
    // spares a walk that only looks for names a lookup per entry.
    bool Details = true;
    // Owned by the FileSystem that began the listing; null when none is open.
    void* FindHandle = nullptr;
    std::string FindMask;
};

// Every call that fails leaves errno saying why, for the caller to capture
// at once; a call that succeeds may change errno too.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The chosen folder itself, following a symbolic link the user picked.
    virtual FolderHandle OpenFolder(const std::string& path) = 0;
    // A folder inside folder; never through a symbolic link. "." opens the
    // folder itself again, as a handle of its own.
    virtual FolderHandle OpenSubfolder(FolderHandle folder, const std::string& name) = 0;
    virtual void CloseFolder(FolderHandle folder) = 0;

    // Opens an existing regular file in folder without sharing. Anything else
    // (a symbolic link, folder, FIFO, device or socket) and a file that
    // another program holds give InvalidHandle; nothing ever blocks. A file
    // opened for writing stays shut to other programs until it is closed:
    // on Windows by its share mode, on Linux by a write lease where one can
    // be had.
    virtual FileHandle OpenExisting(FolderHandle folder, const std::string& name,
                                    OpenAccess access) = 0;
    // Creates a new file in folder without sharing, owner-only; fails with
    // EEXIST when the name is taken, whatever it names.
    virtual FileHandle Create(FolderHandle folder, const std::string& name) = 0;
    // Returns the resulting absolute position, -1 on failure.
    virtual std::int64_t Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) = 0;
    // Return the count moved, -1 on failure.
    virtual std::int32_t Read(FileHandle handle, void* buffer, std::int32_t count) = 0;
    virtual std::int32_t Write(FileHandle handle, const void* buffer, std::int32_t count) = 0;
    // Read and Write at offset, leaving the position anywhere: one call
    // where the system has one, else a seek and the transfer.
    virtual std::int32_t ReadAt(FileHandle handle, std::int64_t offset, void* buffer,
                                std::int32_t count) {
        return Seek(handle, offset, SeekOrigin::Begin) == offset ? Read(handle, buffer, count)
                                                                 : -1;
    }
    virtual std::int32_t WriteAt(FileHandle handle, std::int64_t offset, const void* buffer,
                                 std::int32_t count) {
        return Seek(handle, offset, SeekOrigin::Begin) == offset ? Write(handle, buffer, count)
                                                                 : -1;
    }
    // Writes all of length at offset past the page cache, without moving the
    // position; buffer, offset and length are multiples of DirectAlignment.
    // Like Write, not on stable storage until a Sync or SyncAll. Fails with
    // EINVAL where the file system cannot, and then the bytes are best
    // written with Write; a failure may leave part of them written.
    virtual bool WriteDirect(FileHandle handle, std::int64_t offset, const void* buffer,
                             std::int64_t length) = 0;
    // Makes length bytes at offset, below the file's end, read as zeros and
    // gives their room back (a hole), the length staying as it is; offset
    // and length are multiples of DirectAlignment. Like Write, not on stable
    // storage until a Sync or SyncAll, and a crash before it may leave any
    // of the blocks as they were. Fails with EOPNOTSUPP, the bytes as they
    // were, where the file system keeps no holes: the zeros are then best
    // written with Write.
    virtual bool PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) = 0;
    virtual void Close(FileHandle handle) = 0;
    // Closes them all. Closing the last handle of a deleted file frees it,
    // which can wait on the device: many are best closed side by side, and
    // some may still be closing, in the background, when this returns.
    virtual void CloseAll(const std::vector<FileHandle>& handles) = 0;
    // Returns once every handle that CloseAll took is closed.
    virtual void FinishClosing() {}
    // Puts the file's bytes on stable storage.
    virtual bool Sync(FileHandle handle) = 0;
    // Puts everything written so far on the file system that holds folder
    // on stable storage, names included: one flush for many files.
    virtual bool SyncAll(FolderHandle folder) = 0;
    // Makes sure that writes anywhere up to size cannot fail for want of
    // room, holes included, without touching the file's bytes. The length
    // stays as it is, except on a file system that cannot allocate ahead:
    // there the file grows to size, zero-filled past its old end (and holes
    // stay holes). When it fails, the file takes no more room than before.
    virtual bool Reserve(FileHandle handle, std::int64_t size) = 0;
    virtual bool Truncate(FileHandle handle, std::int64_t size) = 0;
    // Sets each file's length. Shortening a file frees its blocks, which can
    // wait on the device: many are best done side by side. Returns how many
    // of them, from the first on, went well; errno says why the next failed.
    virtual std::size_t TruncateAll(const std::vector<std::pair<FileHandle, std::int64_t>>& files) {
        std::size_t done = 0;
        while (done < files.size() && Truncate(files[done].first, files[done].second)) {
            ++done;
        }
        return done;
    }

    virtual bool Identify(FileHandle handle, FileIdentity& identity) = 0;
    // The entry itself, never what a link points to.
    virtual bool Identify(FolderHandle folder, const std::string& name,
                          FileIdentity& identity) = 0;

    // The entry's own attributes, AttributesFailure on failure: on POSIX its
    // permission bits (st_mode & 07777), on Windows its file attributes.
    virtual std::uint32_t GetAttributes(FolderHandle folder, const std::string& name) = 0;
    virtual bool SetAttributes(FolderHandle folder, const std::string& name,
                               std::uint32_t attributes) = 0;
    virtual bool Delete(FolderHandle folder, const std::string& name) = 0;
    virtual bool DirectoryExists(const std::string& path) = 0;

    // Lists folder; "*.*" matches every name. "." and ".." are listed like
    // any other entry. FindFirst leaves no listing open when it finds
    // nothing; FindNext returning false leaves it open for FindClose. Both
    // return false with errno 0 at the end of a listing that went well.
    virtual bool FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) = 0;
    virtual bool FindNext(TSearchRec& rec) = 0;
    virtual void FindClose(TSearchRec& rec) = 0;

    // Local date and time: days since 30 December 1899, the fraction being
    // the time of day, to the millisecond.
    virtual double Now() = 0;
    // A high-resolution monotonic counter in nanoseconds.
    virtual std::uint64_t Counter() = 0;
    // Fills the buffer from the system's random source.
    virtual bool RandomBytes(void* buffer, std::size_t count) = 0;
    // How many handles the program may hold open at once, after raising the
    // limit as far as the system lets it.
    virtual std::size_t HandleLimit() = 0;
};

// The system's own layer: POSIX, or Win32 in a Windows build.
FileSystem& SystemFileSystem();
// The layer in use; the system's own unless a test replaced it.
FileSystem& Platform();
// Replaces the layer (nullptr restores the system's own); returns the previous one.
FileSystem* SetPlatform(FileSystem* fileSystem);

