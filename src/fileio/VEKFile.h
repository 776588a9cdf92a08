#pragma once

// Random access to one open file through a few equal, aligned clusters that
// cache its bytes, kept in most-recently-used order and written back lazily.
//
// Every failed file operation throws the file error.

#include "FileSystem.h"

#include <cstdint>

// The file error: a call on a file failed. It carries the call and the
// system's reason, captured right where the call failed, so a message can
// never name the reason of some earlier, unrelated call.
struct FileError {
    const char* Operation; // "read", "write", "seek", "fsync", ...
    // errno of the failed call; 0 when the call reported no error of its own
    // but did less than asked (a short read or write, a seek that landed elsewhere).
    int SystemError;
};

// Raises the file error for operation.
[[noreturn]] void RaiseFileError(const char* operation, int systemError);
// For a call that returned result where expected was due: a result of -1
// takes errno as the reason.
[[noreturn]] void RaiseTransferError(const char* operation, std::int64_t result);

// Moves exactly length bytes at position, however many calls it takes; a
// failure is the file error.
void WriteAt(FileHandle handle, std::int64_t position, const void* data, std::int64_t length);
void ReadAt(FileHandle handle, std::int64_t position, void* data, std::int64_t length);
// Writes from this length on go past the page cache where they can:
// copying many megabytes into fresh cache pages takes longer than the
// device takes to store them. Below it the copy costs less than the
// device's wait for a write that must be done at once.
constexpr std::int64_t DirectWriteLength = std::int64_t{1} << 20;
// How far into its page data lies.
std::int64_t PageOffset(const void* data);
// Like WriteAt, but from DirectWriteLength on the whole pages go past the
// page cache where the file system allows, if data lies as far into its
// page as position does into the file's; the rest goes through the cache.
void WriteAtMostlyDirect(FileHandle handle, std::int64_t position, const void* data,
                         std::int64_t length);

class VEKFile;

class VEKFileCluster {
public:
    // Makes an empty cluster with a buffer of owner.ClusterSize bytes and
    // appends it at the owner's tail.
    explicit VEKFileCluster(VEKFile& owner);
    // Unlinks the cluster from its owner and frees the buffer; writes nothing.
    ~VEKFileCluster();
    VEKFileCluster(const VEKFileCluster&) = delete;
    VEKFileCluster& operator=(const VEKFileCluster&) = delete;

    // Writes the pending range, if any, with one seek and one write.
    void WriteBack();

    VEKFileCluster* NextCluster = nullptr; // less recently used; null at the tail
    VEKFileCluster* PrevCluster = nullptr; // more recently used; null at the head
    VEKFile* OwnerFile;
    std::uint8_t* Buffer;       // owned; bytes past ValidLength are undefined
    std::int64_t Position = -1; // file position of Buffer[0]; -1 while empty
    std::int32_t ValidLength = 0;
    std::int32_t DirtyStart; // pending range [DirtyStart, DirtyEnd); clean: ClusterSize, 0
    std::int32_t DirtyEnd = 0;

private:
    friend class VEKFile;
    void Unlink();
    void LinkAtHead();
};

class VEKFile {
public:
    VEKFile() = default;
    // Closes the file, but never throws: it may run while a file error is
    // already unwinding. Clusters whose write-back fails lose their bytes.
    ~VEKFile();
    VEKFile(const VEKFile&) = delete;
    VEKFile& operator=(const VEKFile&) = delete;

    // Takes over handle (closing any file attached before) with count
    // clusters of 1 << shift bytes; Size is the file's length.
    void Open(FileHandle handle, std::int32_t shift, std::int32_t count);
    // Writes back every pending range, from the most recently used cluster
    // on, frees the clusters and closes the handle. Nothing on a detached file.
    void Close();
    // Writes back every pending range; the clusters stay as they are.
    void Flush();
    // Like Close, but hands the handle over open instead of closing it, so
    // the file stays held.
    FileHandle Release();
    void Write(const void* data, std::int32_t length, std::int64_t position);
    void Read(void* data, std::int32_t length, std::int64_t position);
    // The cluster holding the cluster-aligned position, loaded if need be.
    VEKFileCluster* GetCluster(std::int64_t position);

    VEKFileCluster* Head = nullptr; // most recently used
    VEKFileCluster* Tail = nullptr; // least recently used, taken over on a miss
    FileHandle Handle = 0;          // 0: no file attached
    std::int32_t ClusterSize = 0;
    std::int64_t Size = 0; // raised by Write, never lowered
    std::int64_t AlignMask = 0;

private:
    // The walk of Read and Write: calls copy(cluster, from, to) for each
    // cluster that [position, position + length) overlaps, in file order.
    template <typename Copy>
    void ForEachCluster(std::int32_t length, std::int64_t position, Copy copy);
};
