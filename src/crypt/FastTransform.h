#pragma once

// The butterfly transform rescheduled for speed. It performs exactly the
// steps of ReferenceEncrypt/ReferenceDecrypt and gives the same bytes for
// every length and every number of rounds; only the order of steps that do not
// depend on each other changes.
//
// The cost is one random lookup in a 128 KiB link array per step, so the
// schedule keeps the buffer's working set in the per-core cache beside that
// array: every pass whose stride is below a block runs block by block, and the
// larger-stride passes run a few at a time over column chunks, so a sweep over
// memory does several passes. Within that, the kernels (one set per
// instruction set, FastKernels.h) substitute many pairs at a time; the AVX2
// ones hold the bytes in registers for several passes at once (the five
// smallest strides together, the others two by two), which leaves the
// first-level cache to the link array. On big buffers the independent work of
// each phase is shared between two threads.

#include "VEKCrypt.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The instruction sets of the substitution kernels. Portable is plain C++
// for every processor; Sse2 and Avx2 exist in x86 builds, and Avx2 runs only
// where the processor has it. Best is the best usable one, the program's
// choice; a set that cannot run gives way to it.
enum class KernelSet { Best, Portable, Sse2, Avx2 };

// Whether this build has the set and this processor can run it.
bool KernelSetUsable(KernelSet set);
KernelSet BestKernelSet();

struct FastTransformOptions {
    // Worker threads for one call; 0 picks by length (one below
    // ParallelMinLength, otherwise two if the machine has two cores).
    int Threads = 0;
    // Passes with a stride below this run block by block. With the 128 KiB
    // link array it has to fit in the per-core cache. Power of two, >= 32.
    std::size_t BlockBytes = std::size_t{1} << 18;
    // Column width of the larger-stride passes. Power of two, >= 16.
    std::size_t ChunkBytes = std::size_t{1} << 14;
    // Larger-stride passes done in one sweep over memory: the rows of one
    // column chunk, 2^GroupPasses of them, have to fit in the cache too. An
    // even number suits the kernels, which take passes two at a time.
    int GroupPasses = 4;
    // Share of a pass one thread takes at a time where a pass is split.
    // Multiple of 32.
    std::size_t PieceBytes = std::size_t{1} << 18;
    // The bytes that wrap-around steps tie together (the first and the last
    // stretch of the buffer) are one piece of work up to this size; above it
    // their passes are split between the threads one at a time.
    std::size_t LinkedUnitBytes = std::size_t{1} << 21;
    // Lesser sets than the best let tests check every set on one machine.
    KernelSet Kernels = KernelSet::Best;
    // If set (and not empty), told how far the call has come (see
    // TransformProgress): the share of its passes done, as bytes of the
    // buffer, each time it has grown by ProgressBytes or more, and at the
    // end. Only the calling thread tells it, between two pieces of work, so
    // it costs one test per piece (a quarter of a MiB by default) and a call
    // per ProgressBytes.
    const TransformProgress* Progress = nullptr;
    std::size_t ProgressBytes = std::size_t{1} << 20;
};

// From this length on the fast path beats the reference loop even though it
// first copies one column of the table into an array of its own.
constexpr std::int32_t FastTransformMinLength = 8192;
// From this many bytes of whole blocks on, the check digest enciphers its
// blocks in batches with the successor array.
constexpr std::int32_t FastDigestMinLength = 16384;
// With the link arrays kept from call to call (a frozen table), the fast
// transform and the batched digest win from this length on.
constexpr std::int32_t FrozenFastMinLength = 64;
// From this length on a second thread pays for starting it.
constexpr std::int32_t ParallelMinLength = 1 << 20;
// Whether a second thread has a core of its own.
bool TwoCores();

// One column of the table (all successors or all predecessors) as a plain
// array of 16-bit values, which is cheaper to look up than the interleaved
// entries. It is derived afresh from the table wherever it is needed, so that
// no change to the table can leave a stale copy behind. Data() is null if the
// memory for it could not be had; the fast functions need it non-null.
class LinkArray {
public:
    enum Column { Successors, Predecessors };
    LinkArray(const TableEntry* table, Column column);
    const std::uint16_t* Data() const { return Links.get(); }

private:
    std::unique_ptr<std::uint16_t[]> Links;
};

// Encrypt with the successor array, Decrypt with the predecessor array.
void FastEncrypt(const LinkArray& successors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options = {});
void FastDecrypt(const LinkArray& predecessors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options = {});

// Encrypts count consecutive blocks of blockSize bytes each on its own, in
// place, as the check digest does with its blocks. blockSize must be a power
// of two of at least 32.
void FastEncryptBlocks(const LinkArray& successors, std::uint8_t* blocks, std::size_t count,
                       std::int32_t blockSize, std::int32_t rounds,
                       KernelSet kernels = KernelSet::Best);

// Adds count consecutive blocks of blockSize bytes from data, each encrypted
// on its own, into the blockSize bytes at sum, byte by byte modulo 256: the
// check digest's folding of whole blocks. blockSize must be a power of two
// from 32 to 16,384.
void FastDigestBlocks(const LinkArray& successors, const std::uint8_t* data, std::size_t count,
                      std::int32_t blockSize, std::int32_t rounds, std::uint8_t* sum);
