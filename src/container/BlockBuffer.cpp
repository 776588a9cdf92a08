#include "BlockBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace {

constexpr std::size_t HugePage = std::size_t{2} << 20;

} // namespace

BlockBuffer::BlockBuffer(std::size_t length) {
    if (length < HugePage) {
        Data = new std::uint8_t[length == 0 ? 1 : length];
        return;
    }
    // Map one huge page more than needed, then give back what lies before
    // the first 2 MiB boundary and after the last page the buffer needs.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t needed = (length + page - 1) / page * page;
    void* const mapping = mmap(nullptr, needed + HugePage, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const start = static_cast<std::uint8_t*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    std::uint8_t* const aligned = start + (HugePage - address % HugePage) % HugePage;
    if (aligned > start) {
        munmap(start, static_cast<std::size_t>(aligned - start));
    }
    std::uint8_t* const end = aligned + needed;
    std::uint8_t* const mappingEnd = start + needed + HugePage;
    if (mappingEnd > end) {
        munmap(end, static_cast<std::size_t>(mappingEnd - end));
    }
    // Only advice: without huge pages the buffer works just the same. A
    // short tail stays in small pages, or its few bytes would take a whole
    // huge page.
    madvise(aligned, length / HugePage * HugePage, MADV_HUGEPAGE);
    Data = aligned;
    Mapped = needed;
#ifdef MADV_POPULATE_WRITE
    try {
        // From the end backwards, while the block is filled from the start:
        // the two meet in the middle instead of queueing on the same pages.
        Prefaulting = std::thread([aligned, needed] {
            for (std::size_t left = needed; left > 0;) {
                const std::size_t piece = left % HugePage == 0 ? HugePage : left % HugePage;
                left -= piece;
                madvise(aligned + left, piece, MADV_POPULATE_WRITE);
            }
        });
    } catch (...) {
        // No thread to be had: the pages are faulted in as they are used.
    }
#endif
}

BlockBuffer::~BlockBuffer() {
    Release();
}

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)), Mapped(std::exchange(other.Mapped, 0)),
      Prefaulting(std::move(other.Prefaulting)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        Data = std::exchange(other.Data, nullptr);
        Mapped = std::exchange(other.Mapped, 0);
        Prefaulting = std::move(other.Prefaulting);
    }
    return *this;
}

void BlockBuffer::Release() noexcept {
    if (Prefaulting.joinable()) {
        Prefaulting.join();
    }
    if (Mapped != 0) {
        munmap(Data, Mapped);
    } else {
        delete[] Data;
    }
    Data = nullptr;
    Mapped = 0;
}
