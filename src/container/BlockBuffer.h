#pragma once

// Memory for one whole block, which the cipher goes over again and again in
// random order. A big one is mapped on its own, aligned to 2 MiB and backed
// by huge pages where the system allows: with small pages, faulting each in
// and zeroing it costs about a third of a big file's time. Even so, a big
// block's pages are faulted in ahead of its first use, on a thread of their
// own, while the block is being filled: on a virtual machine that has not
// used the memory for a while, that takes longer than reading the file.

#include <cstddef>
#include <cstdint>
#include <thread>

class BlockBuffer {
public:
    BlockBuffer() = default;
    // Throws std::bad_alloc when there is not enough memory.
    explicit BlockBuffer(std::size_t length);
    ~BlockBuffer();
    BlockBuffer(BlockBuffer&& other) noexcept;
    BlockBuffer& operator=(BlockBuffer&& other) noexcept;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    std::uint8_t* get() const { return Data; }

private:
    void Release() noexcept;

    std::uint8_t* Data = nullptr;
    std::size_t Mapped = 0; // 0 when Data came from new[]
    std::thread Prefaulting;
};
