#include "Memory.h"

#include <windows.h>

#include <new>

// Large pages on Windows need a privilege that an ordinary user lacks: the
// block takes small pages, committed at once and zeroed as first touched.
MappedMemory MapMemory(std::size_t length) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t needed = (length + page - 1) / page * page;
    void* const block = VirtualAlloc(nullptr, needed, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return {static_cast<std::uint8_t*>(block), needed};
}

void UnmapMemory(const MappedMemory& memory) noexcept {
    if (memory.Data != nullptr) {
        VirtualFree(memory.Data, 0, MEM_RELEASE);
    }
}

bool CanFaultIn() {
    return false;
}

void FaultIn(std::uint8_t*, std::size_t) noexcept {}
