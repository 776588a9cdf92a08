#include "BlockBuffer.h"

#include "Memory.h"

#include <new>
#include <utility>

BlockBuffer::BlockBuffer(std::size_t length) {
    if (length < LargePageSize) {
        Data = new std::uint8_t[length == 0 ? 1 : length];
        return;
    }
    const MappedMemory memory = MapMemory(length);
    Data = memory.Data;
    Mapped = memory.Length;
    if (!CanFaultIn()) {
        return;
    }
    try {
        // From the end backwards, while the block is filled from the start:
        // the two meet in the middle instead of queueing on the same pages.
        Prefaulting = std::thread([memory] {
            for (std::size_t left = memory.Length; left > 0;) {
                const std::size_t piece =
                    left % LargePageSize == 0 ? LargePageSize : left % LargePageSize;
                left -= piece;
                FaultIn(memory.Data + left, piece);
            }
        });
    } catch (...) {
        // No thread to be had: the pages are faulted in as they are used.
    }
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
        UnmapMemory({Data, Mapped});
    } else {
        delete[] Data;
    }
    Data = nullptr;
    Mapped = 0;
}
