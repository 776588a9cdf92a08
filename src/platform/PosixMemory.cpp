#include "Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

MappedMemory MapMemory(std::size_t length) {
    // Map one huge page more than needed, then give back what lies before
    // the first 2 MiB boundary and after the last page the buffer needs.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t needed = (length + page - 1) / page * page;
    void* const mapping = mmap(nullptr, needed + LargePageSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const start = static_cast<std::uint8_t*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    std::uint8_t* const aligned = start + (LargePageSize - address % LargePageSize) % LargePageSize;
    if (aligned > start) {
        munmap(start, static_cast<std::size_t>(aligned - start));
    }
    std::uint8_t* const end = aligned + needed;
    std::uint8_t* const mappingEnd = start + needed + LargePageSize;
    if (mappingEnd > end) {
        munmap(end, static_cast<std::size_t>(mappingEnd - end));
    }
    // A short tail stays in small pages, or its few bytes would take a whole
    // huge page.
    madvise(aligned, length / LargePageSize * LargePageSize, MADV_HUGEPAGE);
    return {aligned, needed};
}

void UnmapMemory(const MappedMemory& memory) noexcept {
    if (memory.Data != nullptr) {
        munmap(memory.Data, memory.Length);
    }
}

bool CanFaultIn() {
#ifdef MADV_POPULATE_WRITE
    return true;
#else
    return false;
#endif
}

void FaultIn([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
    madvise(data, length, MADV_POPULATE_WRITE);
#endif
}
