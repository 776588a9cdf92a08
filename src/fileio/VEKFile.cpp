/*
 * Serves reads and writes of a file from a short list of cached clusters. Read and Write cut a
 * byte range at the cluster borders and fetch the clusters through GetCluster, which moves a hit
 * to the head of the list and on a miss writes back and reloads the one at the tail. Written bytes
 * stay pending in their cluster until it is taken over or the file is flushed, released or closed.
 * Buffers of destroyed clusters go to a pool that the files of the process share, under a lock of
 * its own.
 */
#include "VEKFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// A walk opens thousands of files, each with its own clusters. Handing the
// buffers of a closed file to the next one spares the allocator returning
// the same megabytes to the system and faulting them back in for every file.
class ClusterBuffers {
public:
    // The buffer is not cleared and may still hold another file's bytes; a new cluster's
    // ValidLength of 0 says that none of them count.
    std::uint8_t* Take(std::int32_t size) {
        {
            const std::lock_guard<std::mutex> lock(Guard);
            for (Slot& slot : Kept) {
                if (slot.Buffer && slot.Size == size) {
                    return slot.Buffer.release();
                }
            }
        }
        return new std::uint8_t[static_cast<std::size_t>(size)];
    }

    // Never allocates, so a cluster's destructor can call it.
    void Give(std::uint8_t* buffer, std::int32_t size) noexcept {
        // Declared before the lock and so destroyed after it: with no slot free, the buffer is
        // deleted once the mutex is released.
        std::unique_ptr<std::uint8_t[]> owned(buffer);
        const std::lock_guard<std::mutex> lock(Guard);
        for (Slot& slot : Kept) {
            if (!slot.Buffer) {
                slot.Buffer = std::move(owned);
                slot.Size = size;
                return;
            }
        }
    }

private:
    struct Slot {
        std::int32_t Size = 0;
        std::unique_ptr<std::uint8_t[]> Buffer;
    };
    // The clusters of one open file, as the commands use them.
    std::mutex Guard;
    std::array<Slot, 3> Kept;
};

ClusterBuffers& Buffers() {
    static ClusterBuffers buffers;
    return buffers;
}

} // namespace

void RaiseFileError(const char* operation, int systemError) {
    throw FileError{operation, systemError};
}

void RaiseTransferError(const char* operation, std::int64_t result) {
    RaiseFileError(operation, result < 0 ? errno : 0);
}

void WriteAt(FileHandle handle, std::int64_t position, const void* data, std::int64_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A write may store less than asked, and only the next one then tells
    // why (a full disk, a size limit): keep going until one fails or stalls.
    for (std::int64_t done = 0; done < length;) {
        // Pieces of at most 1 GiB keep the count within 32 bits: 2.5 GiB go as 1, 1 and 0.5 GiB if
        // every call stores all it is given.
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(length - done, 1 << 30));
        const std::int32_t written = Platform().WriteAt(handle, position + done, bytes + done, chunk);
        if (written <= 0) {
            RaiseTransferError("write", written);
        }
        done += written;
    }
}

void ReadAt(FileHandle handle, std::int64_t position, void* data, std::int64_t length) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::int64_t done = 0; done < length;) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(length - done, 1 << 30));
        const std::int32_t got = Platform().ReadAt(handle, position + done, bytes + done, chunk);
        // Zero bytes, as at the end of the file, is a failure too, because the caller counts on
        // the whole range; without this check the loop would never end.
        if (got <= 0) {
            RaiseTransferError("read", got);
        }
        done += got;
    }
}

std::int64_t PageOffset(const void* data) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data) %
                                     static_cast<std::uintptr_t>(DirectAlignment));
}

void WriteAtMostlyDirect(FileHandle handle, std::int64_t position, const void* data,
                         std::int64_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::int64_t pageOffset = PageOffset(bytes);
    // The head written below can bring memory and file position to a page border together only if
    // both lie equally far into their page.
    if (pageOffset != position % DirectAlignment || length < DirectWriteLength) {
        WriteAt(handle, position, bytes, length);
        return;
    }
    // The outer remainder makes the head 0, not a whole page, for aligned data. If DirectAlignment
    // were 4096, 2097152 bytes at page offset 100 would split into a head of 3996, 511 whole pages
    // (2093056) and a tail of 100.
    const std::int64_t head = (DirectAlignment - pageOffset) % DirectAlignment;
    const std::int64_t pages = (length - head) / DirectAlignment * DirectAlignment;
    WriteAt(handle, position, bytes, head);
    if (!Platform().WriteDirect(handle, position + head, bytes + head, pages)) {
        // EINVAL is taken to mean that direct writing is refused here, so the same pages are
        // written again through the cache, from their first byte.
        if (errno != EINVAL) {
            RaiseFileError("write", errno);
        }
        WriteAt(handle, position + head, bytes + head, pages);
    }
    WriteAt(handle, position + head + pages, bytes + head + pages, length - head - pages);
}

VEKFileCluster::VEKFileCluster(VEKFile& owner)
    : OwnerFile(&owner), Buffer(Buffers().Take(owner.ClusterSize)),
      DirtyStart(owner.ClusterSize) {
    PrevCluster = owner.Tail;
    if (owner.Tail != nullptr) {
        owner.Tail->NextCluster = this;
    } else {
        owner.Head = this;
    }
    owner.Tail = this;
}

VEKFileCluster::~VEKFileCluster() {
    Unlink();
    // The pool files the buffer under the owner's ClusterSize, so that must not change while
    // clusters exist; Open closes the old file before it sets a new size.
    Buffers().Give(Buffer, OwnerFile->ClusterSize);
}

// A missing neighbour means that the owner's Head or Tail is the pointer to mend. Both links are
// cleared afterwards because LinkAtHead does not touch PrevCluster and relies on it being null.
void VEKFileCluster::Unlink() {
    (PrevCluster != nullptr ? PrevCluster->NextCluster : OwnerFile->Head) = NextCluster;
    (NextCluster != nullptr ? NextCluster->PrevCluster : OwnerFile->Tail) = PrevCluster;
    NextCluster = nullptr;
    PrevCluster = nullptr;
}

void VEKFileCluster::LinkAtHead() {
    NextCluster = OwnerFile->Head;
    if (OwnerFile->Head != nullptr) {
        OwnerFile->Head->PrevCluster = this;
    } else {
        OwnerFile->Tail = this;
    }
    OwnerFile->Head = this;
}

void VEKFileCluster::WriteBack() {
    if (Position < 0 || DirtyEnd <= DirtyStart) {
        return;
    }
    WriteAt(OwnerFile->Handle, Position + DirtyStart, Buffer + DirtyStart, DirtyEnd - DirtyStart);
    // Reset only after WriteAt has returned, so a failed write leaves the range pending for
    // another try. With the start at ClusterSize and the end at 0, Write can widen an empty range
    // by plain minimum and maximum.
    DirtyStart = OwnerFile->ClusterSize;
    DirtyEnd = 0;
}

VEKFile::~VEKFile() {
    while (Head != nullptr) {
        try {
            Head->WriteBack();
        } catch (...) {
            // Nothing may leave a destructor; the remaining clusters still
            // get their chance to reach the file.
        }
        // The cluster's destructor unlinks it, which moves Head on to the next one and so ends the
        // loop.
        delete Head;
    }
    if (Handle != 0) {
        Platform().Close(Handle);
    }
}

void VEKFile::Open(FileHandle handle, std::int32_t shift, std::int32_t count) {
    if (Handle != 0) {
        Close();
    }
    Handle = handle;
    ClusterSize = std::int32_t{1} << shift;
    // Clears the low shift bits of a position: with a shift of 16 the mask is -65536 and position
    // 70000 gives 65536, the start of its cluster.
    AlignMask = -static_cast<std::int64_t>(ClusterSize);
    Size = Platform().Seek(Handle, 0, SeekOrigin::End);
    for (std::int32_t i = 0; i < count; ++i) {
        new VEKFileCluster(*this); // owned through the list from here on
    }
}

void VEKFile::Close() {
    if (Handle == 0) {
        return;
    }
    // A failed write-back leaves that cluster, the ones after it and the
    // handle in place, so a later Close can try again.
    while (Head != nullptr) {
        Head->WriteBack();
        delete Head;
    }
    Platform().Close(Handle);
    Handle = 0;
}

FileHandle VEKFile::Release() {
    while (Head != nullptr) {
        Head->WriteBack();
        delete Head;
    }
    const FileHandle handle = Handle;
    // Detached only after every write-back has succeeded; from here on neither Close nor the
    // destructor closes the handle, which is the caller's.
    Handle = 0;
    return handle;
}

void VEKFile::Flush() {
    if (Handle == 0) {
        return;
    }
    // Follows the links instead of calling GetCluster, so the order of use does not change. A
    // failed write throws at once and leaves the later clusters pending.
    for (VEKFileCluster* cluster = Head; cluster != nullptr; cluster = cluster->NextCluster) {
        cluster->WriteBack();
    }
}

// Positions are compared for equality, so one that is not a multiple of ClusterSize would load the
// same bytes into a second cluster; mask it with AlignMask first. The returned cluster holds these
// bytes only until a later call takes it over for another position.
VEKFileCluster* VEKFile::GetCluster(std::int64_t position) {
    if (Handle == 0 || Tail == nullptr || position < 0) {
        RaiseFileError(Handle == 0 ? "access to a closed file" : "access", EBADF);
    }
    for (VEKFileCluster* cluster = Head; cluster != nullptr; cluster = cluster->NextCluster) {
        if (cluster->Position == position) {
            if (cluster != Head) {
                cluster->Unlink();
                cluster->LinkAtHead();
            }
            return cluster;
        }
    }

    VEKFileCluster* const cluster = Tail;
    cluster->WriteBack(); // on failure it stays at the tail, unchanged
    if (cluster != Head) {
        cluster->Unlink();
        cluster->LinkAtHead();
    }
    cluster->Position = position;
    // Only the bytes the file has are loaded; a cluster at or past the end
    // reads nothing.
    cluster->ValidLength =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(Size - position, 0, ClusterSize));
    // With a Size of 100000 and clusters of 65536 bytes, position 65536 loads 34464 bytes and
    // position 131072 none.
    if (cluster->ValidLength > 0) {
        const std::int32_t got =
            Platform().ReadAt(Handle, position, cluster->Buffer, cluster->ValidLength);
        if (got != cluster->ValidLength) {
            RaiseTransferError("read", got);
        }
    }
    return cluster;
}

template <typename Copy>
void VEKFile::ForEachCluster(std::int32_t length, std::int64_t position, Copy copy) {
    if (length <= 0) {
        return;
    }
    const std::int64_t end = position + length;
    // With clusters of 65536 bytes, 10 bytes at position 65530 become [65530, 65536) in the first
    // cluster and [65536, 65540) in the second. The copy is done before the next GetCluster, which
    // may reuse the cluster.
    for (std::int64_t start = position & AlignMask; start < end; start += ClusterSize) {
        VEKFileCluster* const cluster = GetCluster(start);
        const std::int64_t from = std::max(position, cluster->Position);
        const std::int64_t to = std::min(end, cluster->Position + ClusterSize);
        if (from < to) {
            copy(*cluster, from, to);
        }
    }
}

void VEKFile::Write(const void* data, std::int32_t length, std::int64_t position) {
    const auto* const source = static_cast<const std::uint8_t*>(data);
    ForEachCluster(length, position,
                   [&](VEKFileCluster& cluster, std::int64_t from, std::int64_t to) {
                       const auto offset = static_cast<std::int32_t>(from - cluster.Position);
                       const auto offsetEnd = static_cast<std::int32_t>(to - cluster.Position);
                       std::memcpy(cluster.Buffer + offset, source + (from - position),
                                   static_cast<std::size_t>(to - from));
                       // There is one pending range per cluster, so it also spans the gap between
                       // two writes: [10, 20) and then [50, 60) leave [10, 60) to be written back.
                       cluster.DirtyStart = std::min(cluster.DirtyStart, offset);
                       // A write that ends inside the pending range was already counted in
                       // ValidLength and Size when that range grew.
                       if (offsetEnd > cluster.DirtyEnd) {
                           cluster.DirtyEnd = offsetEnd;
                           cluster.ValidLength = std::max(cluster.ValidLength, cluster.DirtyEnd);
                           Size = std::max(Size, cluster.Position + cluster.ValidLength);
                       }
                   });
}

void VEKFile::Read(void* data, std::int32_t length, std::int64_t position) {
    auto* const target = static_cast<std::uint8_t*>(data);
    ForEachCluster(
        length, position, [&](const VEKFileCluster& cluster, std::int64_t from, std::int64_t to) {
            std::memcpy(target + (from - position), cluster.Buffer + (from - cluster.Position),
                        static_cast<std::size_t>(to - from));
        });
}
