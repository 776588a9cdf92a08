#pragma once

// Big blocks of memory straight from the system, for the buffers that hold a
// whole file: the seam's counterpart for memory, so that nothing above the
// platform layer calls the system's mapping functions itself.

#include <cstddef>
#include <cstdint>

// The unit of huge pages, where the system has them.
constexpr std::size_t LargePageSize = std::size_t{2} << 20;

struct MappedMemory {
    std::uint8_t* Data = nullptr;
    std::size_t Length = 0; // what was mapped: length rounded up to whole pages
};

// Maps at least length bytes of zeros, aligned to a multiple of the
// page size. Where the system has huge pages, the memory starts on a
// LargePageSize boundary and asks for them for its whole units (only
// advice: without them the memory works just the same). Throws
// std::bad_alloc when there is not enough memory.
MappedMemory MapMemory(std::size_t length);
void UnmapMemory(const MappedMemory& memory) noexcept;

// Whether FaultIn does anything here; where not, pages are faulted in as
// they are first used.
bool CanFaultIn();
// Faults in the pages of [data, data + length) ahead of their first use.
void FaultIn(std::uint8_t* data, std::size_t length) noexcept;
