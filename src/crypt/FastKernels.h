#pragma once

// The substitution kernels of the fast transform: what its schedule
// (FastTransform.cpp) asks of one instruction set, and what every set
// shares. FastKernelsPortable.cpp is plain C++ for any processor; the SSE2
// and AVX2 kernels are built for x86 only.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace FastKernels {

using Size = std::size_t;

// A packet is a run of butterfly steps on disjoint pairs. For strides 1 to 16
// it is an aligned 32-byte group, which holds exactly sixteen pairs of that
// stride; for wider strides it is WidePairs consecutive low positions (16 or
// 32, as the lookup likes) and as many high positions at a fixed distance.
enum Shape : Size { Stride1 = 1, Stride2 = 2, Stride4 = 4, Stride8 = 8, Stride16 = 16, Wide = 0 };

constexpr Size PacketPairs = 16;

// The passes with strides 1 to 16, which a kernel can take all at once over
// whole 32-byte groups: no pair of those strides leaves its group.
constexpr int SmallPasses = 5;

// When n is below 1.5 times the top stride, the top pass's wrap steps pair
// each low position j with j - d, which the step d before it has just
// written: d chains, one per column of rows of d bytes, each row waiting for
// the one before. The byte that a step hands on to the next row stays in a
// small array (the carries), so a row costs the lookups' latency instead of
// a store and a reload of every byte in between. That pays for rows of 32 to
// 128 bytes; shorter rows wait on the latency either way, and longer ones
// have enough steps of their own to hide it.
constexpr Size MinChainDistance = 32;
constexpr Size MaxChainDistance = 128;

// One butterfly step.
inline void Substitute(const std::uint16_t* links, std::uint8_t* low, std::uint8_t* high) {
    const std::uint16_t word = links[*low | (*high << 8)];
    *low = static_cast<std::uint8_t>(word);
    *high = static_cast<std::uint8_t>(word >> 8);
}

// The entry points of the substitution kernels, for one instruction set.
struct Kernels {
    // The non-wrapping steps of the pass with stride s over n bytes whose low
    // position lies in [from, to); from a multiple of 32.
    void (*Pass)(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from,
                 Size to);
    // count steps on the pairs (low[i], low[i + offset]), none of which
    // shares a byte with another.
    void (*Run)(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count);
    // The passes of strides 1 to 16, in the order of the direction, over the
    // whole 32-byte groups in [from, to).
    void (*SmallStrides)(const std::uint16_t* links, std::uint8_t* buffer, Size from, Size to,
                         bool forward);
    // The passes of one tile (see TileByRuns).
    void (*Tile)(const std::uint16_t* links, std::uint8_t* p, Size d, Size columns, int passes,
                 bool forward);
    // The wrap steps [first, end) each paired with the position d below it,
    // d from MinChainDistance to MaxChainDistance. Null where stretch by
    // stretch is as good.
    void (*Chain)(const std::uint16_t* links, std::uint8_t* buffer, Size first, Size end, Size d,
                  bool forward);
};

Kernels PortableKernels();
#if VEK_X86_KERNELS
Kernels Sse2Kernels();
// Only for a processor that has AVX2.
Kernels Avx2Kernels();
#endif

// ---- Shared by the kernels ------------------------------------------------------

// A lookup substitutes every packet of shape S that next() yields until it
// yields null: Lookup::template Run<S>(links, offset, next).

// Kernels::Run for a lookup.
template <typename Lookup>
void RunWith(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count) {
    Size i = 0;
    Lookup::template Run<Wide>(links, offset, [&]() -> std::uint8_t* {
        if (i + Lookup::WidePairs > count) {
            return nullptr;
        }
        std::uint8_t* packet = low + i;
        i += Lookup::WidePairs;
        return packet;
    });
    for (; i < count; ++i) {
        Substitute(links, low + i, low + i + offset);
    }
}

// Kernels::Pass for a lookup.
template <typename Lookup>
void PassWith(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from,
              Size to) {
    const Size end = std::min(to, n - s);
    Size j = from;
    if (j >= end) {
        return;
    }
    if (s <= Stride16) {
        // Whole 32-byte groups hold only complete pairs of this stride.
        const Size groupsEnd = from + (std::min(to, n) - from) / 32 * 32;
        auto next = [&]() -> std::uint8_t* {
            if (j + 32 > groupsEnd) {
                return nullptr;
            }
            std::uint8_t* group = buffer + j;
            j += 32;
            return group;
        };
        switch (s) {
        case 1:
            Lookup::template Run<Stride1>(links, 0, next);
            break;
        case 2:
            Lookup::template Run<Stride2>(links, 0, next);
            break;
        case 4:
            Lookup::template Run<Stride4>(links, 0, next);
            break;
        case 8:
            Lookup::template Run<Stride8>(links, 0, next);
            break;
        default:
            Lookup::template Run<Stride16>(links, 0, next);
            break;
        }
    } else {
        // Packets of low positions, never across the end of a low half.
        const Size mask = 2 * s - 1;
        Lookup::template Run<Wide>(links, static_cast<std::ptrdiff_t>(s), [&]() -> std::uint8_t* {
            if ((j & mask) >= s) {
                j += 2 * s - (j & mask);
            }
            if (j + Lookup::WidePairs > end) {
                return nullptr;
            }
            std::uint8_t* packet = buffer + j;
            j += Lookup::WidePairs;
            return packet;
        });
    }
    // What is left is short of a packet, at the end of the range.
    for (; j < end; ++j) {
        if ((j & (2 * s - 1)) < s) {
            Substitute(links, buffer + j, buffer + j + s);
        }
    }
}

// Kernels::SmallStrides pass by pass.
template <typename Pass>
void SmallStridesByPasses(Pass pass, const std::uint16_t* links, std::uint8_t* buffer, Size from,
                          Size to, bool forward) {
    if (from >= to) {
        return;
    }
    for (int t = 0; t < SmallPasses; ++t) {
        const Size s = Size{1} << (forward ? t : SmallPasses - 1 - t);
        pass(links, buffer + from, to - from, s, 0, to - from);
    }
}

// A tile is 2^passes rows of columns bytes, d apart, with the passes of
// strides d and 2d (or d alone) between them, in the order of the direction.
// Its steps never leave it, so tiles can go in any order.
template <typename Run>
void TileByRuns(Run run, const std::uint16_t* links, std::uint8_t* p, Size d, Size columns,
                int passes, bool forward) {
    const Size rows = Size{1} << passes;
    for (int t = 0; t < passes; ++t) {
        const int pass = forward ? t : passes - 1 - t;
        const Size half = Size{1} << pass;
        for (Size row = 0; row < rows; ++row) {
            if ((row & half) == 0) {
                run(links, p + row * d, static_cast<std::ptrdiff_t>(d * half), columns);
            }
        }
    }
}

} // namespace FastKernels
