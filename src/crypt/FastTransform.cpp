#include "FastTransform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string.h> // explicit_bzero
#include <system_error>
#include <thread>
#include <vector>

// SSE2 is part of every x86-64 processor; AVX2 is used where the processor
// has it, chosen at run time, so the program still runs on any x86-64.
#include <immintrin.h>

// How the steps may be reordered. Within one pass (one stride s) the steps
// with j + s < n touch disjoint pairs, so they may run in any order. The
// wrap-around steps (j + s >= n) pair the last positions with the first ones,
// which the same pass has already changed, so they come after all the others;
// in the top pass, when n is below 1.5 times the stride, a wrap step can even
// read what an earlier wrap step wrote, and they must keep their order. Across
// passes, a step must see every earlier pass finished on its two positions.
//
// So a group of consecutive passes with strides Low .. Low * 2^(g-1) splits
// the buffer into super-blocks of Low * 2^g bytes, each closed under those
// passes, and each super-block into columns (offsets modulo Low). A column
// chunk of one super-block can take all g passes while it is in the cache,
// independently of every other chunk. Only the wrap steps reach across: they
// tie the first super-block to the partial one at the end, so those two are
// done together, pass by pass, with the wrap steps after each pass.

namespace {

// Asked once: the library reads it from the system on every call.
bool TwoCores() {
    static const bool twoCores = std::thread::hardware_concurrency() >= 2;
    return twoCores;
}

} // namespace

namespace {

using Size = std::size_t;

// ---- Substituting pairs in packets ----------------------------------------------

// A packet is a run of butterfly steps on disjoint pairs. For strides 1 to 16
// it is an aligned 32-byte group, which holds exactly sixteen pairs of that
// stride; for wider strides it is WidePairs consecutive low positions (16 or
// 32, as the lookup likes) and as many high positions at a fixed distance.
enum Shape : Size { Stride1 = 1, Stride2 = 2, Stride4 = 4, Stride8 = 8, Stride16 = 16, Wide = 0 };

constexpr Size PacketPairs = 16;

inline void Substitute(const std::uint16_t* links, std::uint8_t* low, std::uint8_t* high) {
    const std::uint16_t word = links[*low | (*high << 8)];
    *low = static_cast<std::uint8_t>(word);
    *high = static_cast<std::uint8_t>(word >> 8);
}

constexpr int SwapMiddle = _MM_SHUFFLE(3, 1, 2, 0);

// Moves the low bytes of the pairs in 16 bytes of stride-S pairs to the first
// half and the high bytes to the second half, each in order. Join undoes it.
template <Size S> inline __m128i Split(__m128i v) {
    if constexpr (S == Stride2) {
        v = _mm_shufflelo_epi16(v, SwapMiddle);
        v = _mm_shufflehi_epi16(v, SwapMiddle);
        return _mm_shuffle_epi32(v, SwapMiddle);
    } else if constexpr (S == Stride4) {
        return _mm_shuffle_epi32(v, SwapMiddle);
    } else {
        return v;
    }
}

template <Size S> inline __m128i Join(__m128i v) {
    if constexpr (S == Stride2) {
        v = _mm_shuffle_epi32(v, SwapMiddle);
        v = _mm_shufflelo_epi16(v, SwapMiddle);
        return _mm_shufflehi_epi16(v, SwapMiddle);
    } else if constexpr (S == Stride4) {
        return _mm_shuffle_epi32(v, SwapMiddle);
    } else {
        return v;
    }
}

inline __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The sixteen pairs of a packet as 16-bit words, the low byte from the low
// position. Which word holds which pair does not matter, as long as
// StorePairs puts them back where LoadPairs found them.
struct Words {
    __m128i First;
    __m128i Second;
};

template <Size S> inline Words LoadPairs(const std::uint8_t* p, std::ptrdiff_t offset) {
    if constexpr (S == Stride1) { // neighbours already are little-endian words
        return {Load(p), Load(p + 16)};
    }
    __m128i low;
    __m128i high;
    if constexpr (S == Wide) {
        low = Load(p);
        high = Load(p + offset);
    } else if constexpr (S == Stride16) {
        low = Load(p);
        high = Load(p + 16);
    } else {
        const __m128i a = Split<S>(Load(p));
        const __m128i b = Split<S>(Load(p + 16));
        low = _mm_unpacklo_epi64(a, b);
        high = _mm_unpackhi_epi64(a, b);
    }
    return {_mm_unpacklo_epi8(low, high), _mm_unpackhi_epi8(low, high)};
}

template <Size S> inline void StorePairs(std::uint8_t* p, std::ptrdiff_t offset, Words w) {
    if constexpr (S == Stride1) {
        Store(p, w.First);
        Store(p + 16, w.Second);
        return;
    }
    const __m128i mask = _mm_set1_epi16(0xFF);
    const __m128i low =
        _mm_packus_epi16(_mm_and_si128(w.First, mask), _mm_and_si128(w.Second, mask));
    const __m128i high = _mm_packus_epi16(_mm_srli_epi16(w.First, 8), _mm_srli_epi16(w.Second, 8));
    if constexpr (S == Wide) {
        Store(p, low);
        Store(p + offset, high);
    } else if constexpr (S == Stride16) {
        Store(p, low);
        Store(p + 16, high);
    } else {
        Store(p, Join<S>(_mm_unpacklo_epi64(low, high)));
        Store(p + 16, Join<S>(_mm_unpackhi_epi64(low, high)));
    }
}

// Two ways to look the words up. Both substitute every packet that next()
// yields until it yields null.

// Plain loads: the words of several packets go to a small array and are
// looked up in one loop, so that many lookups are in flight to hide the cache
// latency and the words are long written by the time they are read back.
struct ScalarLookup {
    static constexpr Size WidePairs = PacketPairs;
    static constexpr int BatchPackets = 16;

    template <Size S, typename Next>
    static void Run(const std::uint16_t* links, std::ptrdiff_t offset, Next&& next) {
        alignas(16) std::uint16_t words[BatchPackets * PacketPairs];
        std::uint8_t* packets[BatchPackets];
        for (;;) {
            int count = 0;
            while (count < BatchPackets && (packets[count] = next()) != nullptr) {
                ++count;
            }
            for (int i = 0; i < count; ++i) {
                const Words w = LoadPairs<S>(packets[i], offset);
                __m128i* out = reinterpret_cast<__m128i*>(words + i * PacketPairs);
                _mm_store_si128(out, w.First);
                _mm_store_si128(out + 1, w.Second);
            }
            const Size total = static_cast<Size>(count) * PacketPairs;
            for (Size i = 0; i < total; ++i) {
                words[i] = links[words[i]];
            }
            for (int i = 0; i < count; ++i) {
                const __m128i* in = reinterpret_cast<const __m128i*>(words + i * PacketPairs);
                StorePairs<S>(packets[i], offset, {_mm_load_si128(in), _mm_load_si128(in + 1)});
            }
            if (count < BatchPackets) {
                return;
            }
        }
    }
};

// AVX2 gathers look up eight words at once straight from registers. The
// words stay two to a 32-bit lane and each gather takes one half of every
// lane, so that one byte shuffle (or none) is needed on the way in and one
// on the way out: shuffles all compete for one execution port, which the
// gathers need as well. A gather reads 32 bits, so the link array has one
// spare entry past the last.
__attribute__((target("avx2"))) inline __m256i LookUpWordPairs(const int* links, __m256i words) {
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i even = _mm256_i32gather_epi32(links, _mm256_and_si256(words, low16), 2);
    const __m256i odd = _mm256_i32gather_epi32(links, _mm256_srli_epi32(words, 16), 2);
    return _mm256_or_si256(_mm256_and_si256(even, low16), _mm256_slli_epi32(odd, 16));
}

// Byte orders within each 16-byte lane that put the pairs of stride 2, 4 or
// 8 side by side as little-endian words, and back. Stride 16 becomes stride
// 8 once the middle quarters of the group have swapped places.
struct PairOrder {
    alignas(32) std::int8_t ToWords[32];
    alignas(32) std::int8_t FromWords[32];
};

constexpr PairOrder PairOrderOf(int stride) {
    PairOrder order{};
    int word = 0;
    for (int j = 0; j < 16; ++j) {
        if (j % (2 * stride) < stride) {
            for (const int lane : {0, 16}) {
                order.ToWords[lane + 2 * word] = static_cast<std::int8_t>(j);
                order.ToWords[lane + 2 * word + 1] = static_cast<std::int8_t>(j + stride);
                order.FromWords[lane + j] = static_cast<std::int8_t>(2 * word);
                order.FromWords[lane + j + stride] = static_cast<std::int8_t>(2 * word + 1);
            }
            ++word;
        }
    }
    return order;
}

constexpr PairOrder PairOrders[] = {PairOrderOf(2), PairOrderOf(4), PairOrderOf(8)};

// The orders in registers, loaded once per call rather than once per group.
struct GroupOrders {
    __m256i ToWords[3];
    __m256i FromWords[3];

    __attribute__((target("avx2"))) GroupOrders() {
        for (int i = 0; i < 3; ++i) {
            ToWords[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(PairOrders[i].ToWords));
            FromWords[i] =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(PairOrders[i].FromWords));
        }
    }
};

// The sixteen steps of stride S in a 32-byte group held in a register.
template <Size S>
__attribute__((target("avx2"))) inline __m256i SubstituteGroup(const int* links, __m256i group,
                                                               const GroupOrders& orders) {
    constexpr int order = S == Stride2 ? 0 : S == Stride4 ? 1 : 2;
    if constexpr (S == Stride16) {
        group = _mm256_permute4x64_epi64(group, SwapMiddle);
    }
    if constexpr (S != Stride1) { // neighbours already are words
        group = _mm256_shuffle_epi8(group, orders.ToWords[order]);
    }
    group = LookUpWordPairs(links, group);
    if constexpr (S != Stride1) {
        group = _mm256_shuffle_epi8(group, orders.FromWords[order]);
    }
    if constexpr (S == Stride16) {
        group = _mm256_permute4x64_epi64(group, SwapMiddle);
    }
    return group;
}

// The 32 steps on the pairs (low[i], high[i]) of two 32-byte rows held in
// registers.
__attribute__((target("avx2"), always_inline)) inline void
SubstituteRows(const int* links, __m256i& low, __m256i& high) {
    const __m256i first = LookUpWordPairs(links, _mm256_unpacklo_epi8(low, high));
    const __m256i second = LookUpWordPairs(links, _mm256_unpackhi_epi8(low, high));
    const __m256i byteMask = _mm256_set1_epi16(0xFF);
    low =
        _mm256_packus_epi16(_mm256_and_si256(first, byteMask), _mm256_and_si256(second, byteMask));
    high = _mm256_packus_epi16(_mm256_srli_epi16(first, 8), _mm256_srli_epi16(second, 8));
}

struct GatherLookup {
    static constexpr Size WidePairs = 32;

    // A 32-byte group of stride S, or 32 pairs (p[i], p[i + offset]).
    template <Size S, typename Next>
    __attribute__((target("avx2"))) static void Run(const std::uint16_t* links,
                                                    std::ptrdiff_t offset, Next&& next) {
        const int* base = reinterpret_cast<const int*>(links);
        if constexpr (S == Wide) {
            for (std::uint8_t* p; (p = next()) != nullptr;) {
                __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offset));
                SubstituteRows(base, low, high);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), low);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + offset), high);
            }
        } else {
            const GroupOrders orders;
            for (std::uint8_t* p; (p = next()) != nullptr;) {
                const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                                    SubstituteGroup<S>(base, group, orders));
            }
        }
    }
};

// count steps on the pairs (low[i], low[i + offset]), none of which may share
// a byte with another.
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

// The non-wrapping steps of the pass with stride s (j + s < n) whose low
// position j lies in [from, to). from must be a multiple of 32.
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

void PassScalar(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from,
                Size to) {
    PassWith<ScalarLookup>(links, buffer, n, s, from, to);
}

void RunScalar(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count) {
    RunWith<ScalarLookup>(links, low, offset, count);
}

// The passes with strides 1 to 16, in the order of the direction, over the
// whole 32-byte groups in [from, to): no pair of those strides leaves its
// group, so the range is a buffer of its own for them.
constexpr int SmallPasses = 5;

void SmallStridesScalar(const std::uint16_t* links, std::uint8_t* buffer, Size from, Size to,
                        bool forward) {
    if (from >= to) {
        return;
    }
    for (int t = 0; t < SmallPasses; ++t) {
        const Size s = Size{1} << (forward ? t : SmallPasses - 1 - t);
        PassScalar(links, buffer + from, to - from, s, 0, to - from);
    }
}

// Flattened, so that the shared code is compiled into them for AVX2.
__attribute__((target("avx2"), flatten)) void
PassGather(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from, Size to) {
    PassWith<GatherLookup>(links, buffer, n, s, from, to);
}

__attribute__((target("avx2"), flatten)) void
RunGather(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count) {
    RunWith<GatherLookup>(links, low, offset, count);
}

template <Size S, int Count>
__attribute__((target("avx2"), always_inline)) inline void
SubstituteGroups(const int* links, __m256i* groups, const GroupOrders& orders) {
#pragma GCC unroll 16
    for (int g = 0; g < Count; ++g) {
        groups[g] = SubstituteGroup<S>(links, groups[g], orders);
    }
}

// Count groups go through all five passes in registers. Loaded once and
// stored once, they leave the first-level cache to the link array, and the
// groups side by side keep enough lookups in flight.
template <bool Forward, int Count>
__attribute__((target("avx2"), always_inline)) inline void
SmallStridesInRegisters(const int* links, std::uint8_t* p, const GroupOrders& orders) {
    __m256i groups[Count];
#pragma GCC unroll 16
    for (int g = 0; g < Count; ++g) {
        groups[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * g));
    }
    if constexpr (Forward) {
        SubstituteGroups<Stride1, Count>(links, groups, orders);
        SubstituteGroups<Stride2, Count>(links, groups, orders);
        SubstituteGroups<Stride4, Count>(links, groups, orders);
        SubstituteGroups<Stride8, Count>(links, groups, orders);
        SubstituteGroups<Stride16, Count>(links, groups, orders);
    } else {
        SubstituteGroups<Stride16, Count>(links, groups, orders);
        SubstituteGroups<Stride8, Count>(links, groups, orders);
        SubstituteGroups<Stride4, Count>(links, groups, orders);
        SubstituteGroups<Stride2, Count>(links, groups, orders);
        SubstituteGroups<Stride1, Count>(links, groups, orders);
    }
#pragma GCC unroll 16
    for (int g = 0; g < Count; ++g) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * g), groups[g]);
    }
}

template <bool Forward>
__attribute__((target("avx2"), flatten)) void
SmallStridesGatherIn(const std::uint16_t* links, std::uint8_t* buffer, Size from, Size to) {
    constexpr int Side = 8;
    const int* base = reinterpret_cast<const int*>(links);
    const GroupOrders orders;
    Size j = from;
    for (; j + Side * 32 <= to; j += Side * 32) {
        SmallStridesInRegisters<Forward, Side>(base, buffer + j, orders);
    }
    for (; j + 32 <= to; j += 32) {
        SmallStridesInRegisters<Forward, 1>(base, buffer + j, orders);
    }
}

void SmallStridesGather(const std::uint16_t* links, std::uint8_t* buffer, Size from, Size to,
                        bool forward) {
    if (forward) {
        SmallStridesGatherIn<true>(links, buffer, from, to);
    } else {
        SmallStridesGatherIn<false>(links, buffer, from, to);
    }
}

// ---- Tiles of rows -------------------------------------------------------------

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

void TileScalar(const std::uint16_t* links, std::uint8_t* p, Size d, Size columns, int passes,
                bool forward) {
    TileByRuns(RunScalar, links, p, d, columns, passes, forward);
}

// Strips of 32 columns of every row stay in registers through both passes,
// so each byte is loaded and stored once for two passes; four strips side by
// side keep enough lookups in flight.
template <bool Forward, int Passes, int Strips>
__attribute__((target("avx2"), always_inline)) inline void
TileInRegisters(const int* links, std::uint8_t* p, Size d) {
    constexpr int Rows = 1 << Passes;
    __m256i v[Rows * Strips]; // row r, strip q at r * Strips + q
#pragma GCC unroll 16
    for (int k = 0; k < Rows * Strips; ++k) {
        v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
            p + static_cast<Size>(k / Strips) * d + 32 * (k % Strips)));
    }
#pragma GCC unroll 2
    for (int t = 0; t < Passes; ++t) {
        const int half = 1 << (Forward ? t : Passes - 1 - t);
#pragma GCC unroll 16
        for (int k = 0; k < Rows * Strips; ++k) {
            if (((k / Strips) & half) == 0) {
                SubstituteRows(links, v[k], v[k + half * Strips]);
            }
        }
    }
#pragma GCC unroll 16
    for (int k = 0; k < Rows * Strips; ++k) {
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(p + static_cast<Size>(k / Strips) * d + 32 * (k % Strips)),
            v[k]);
    }
}

template <bool Forward, int Passes>
__attribute__((target("avx2"), flatten)) void TileGatherIn(const std::uint16_t* links,
                                                           std::uint8_t* p, Size d, Size columns) {
    const int* base = reinterpret_cast<const int*>(links);
    constexpr Size Strips = 4;
    Size c = 0;
    for (; c + 32 * Strips <= columns; c += 32 * Strips) {
        TileInRegisters<Forward, Passes, Strips>(base, p + c, d);
    }
    for (; c + 32 <= columns; c += 32) {
        TileInRegisters<Forward, Passes, 1>(base, p + c, d);
    }
    if (c < columns) {
        TileByRuns(RunGather, links, p + c, d, columns - c, Passes, Forward);
    }
}

void TileGather(const std::uint16_t* links, std::uint8_t* p, Size d, Size columns, int passes,
                bool forward) {
    if (passes == 2) {
        forward ? TileGatherIn<true, 2>(links, p, d, columns)
                : TileGatherIn<false, 2>(links, p, d, columns);
    } else {
        forward ? TileGatherIn<true, 1>(links, p, d, columns)
                : TileGatherIn<false, 1>(links, p, d, columns);
    }
}

// ---- Chains of wrap steps -------------------------------------------------------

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

// Row r of the chain holds the low positions First + r * Distance + column.
struct ChainRows {
    std::uint8_t* Buffer;
    Size First;
    Size Distance;
    std::uint32_t* Carries;

    std::uint8_t* Low(Size row, Size column) const {
        return Buffer + First + row * Distance + column;
    }
};

// One row's steps on the columns [0, count). Forward, the carry is the
// partner's byte and the step's low byte goes on; backward, the other way.
template <bool Forward>
__attribute__((target("avx2"))) void ChainRow(const std::uint16_t* links, const ChainRows& rows,
                                              Size row, Size count) {
    const int* base = reinterpret_cast<const int*>(links);
    // The byte that a step leaves for good, from each 32-bit lane in order:
    // forward the high byte (the partner's), backward the low one.
    const __m256i pick = _mm256_setr_epi8(
        Forward ? 1 : 0, Forward ? 5 : 4, Forward ? 9 : 8, Forward ? 13 : 12, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, Forward ? 1 : 0, Forward ? 5 : 4, Forward ? 9 : 8,
        Forward ? 13 : 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const Size d = rows.Distance;
    Size i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint8_t* low = rows.Low(row, i);
        __m256i* carry = reinterpret_cast<__m256i*>(rows.Carries + i);
        // Forward the low byte comes from memory; backward the high one.
        std::uint8_t* fresh = Forward ? low : low - d;
        const __m256i bytes =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fresh)));
        const __m256i words = Forward ? _mm256_or_si256(bytes, _mm256_slli_epi32(*carry, 8))
                                      : _mm256_or_si256(*carry, _mm256_slli_epi32(bytes, 8));
        const __m256i w = _mm256_i32gather_epi32(base, words, 2);
        *carry = _mm256_and_si256(Forward ? w : _mm256_srli_epi32(w, 8), byteMask);
        const __m256i done = _mm256_shuffle_epi8(w, pick);
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(Forward ? low - d : low),
            _mm_unpacklo_epi32(_mm256_castsi256_si128(done), _mm256_extracti128_si256(done, 1)));
    }
    for (; i < count; ++i) {
        std::uint8_t* low = rows.Low(row, i);
        std::uint32_t& carry = rows.Carries[i];
        std::uint8_t* partner = low - d;
        if (Forward) {
            const std::uint16_t w = links[*low | carry << 8];
            *partner = static_cast<std::uint8_t>(w >> 8);
            carry = w & 0xFF;
        } else {
            const std::uint16_t w = links[carry | *partner << 8];
            *low = static_cast<std::uint8_t>(w);
            carry = w >> 8;
        }
    }
}

// The wrap steps with low positions [first, end), each paired with the
// position d below it, in the order of the direction. d is from
// MinChainDistance to MaxChainDistance, and there is at least one full row.
template <bool Forward>
__attribute__((target("avx2"), flatten)) void
ChainGatherIn(const std::uint16_t* links, std::uint8_t* buffer, Size first, Size end, Size d) {
    alignas(32) std::uint32_t carries[MaxChainDistance];
    const ChainRows rows{buffer, first, d, carries};
    const Size full = (end - first) / d;
    const Size rest = (end - first) % d;
    // Column i ends in row full when i < rest, else in row full - 1.
    auto lastLow = [&](Size i) { return rows.Low(i < rest ? full : full - 1, i); };
    for (Size i = 0; i < d; ++i) {
        carries[i] = Forward ? buffer[first - d + i] : *lastLow(i);
    }
    if (Forward) {
        for (Size row = 0; row < full; ++row) {
            ChainRow<true>(links, rows, row, d);
        }
        ChainRow<true>(links, rows, full, rest);
    } else {
        ChainRow<false>(links, rows, full, rest);
        for (Size row = full; row-- > 0;) {
            ChainRow<false>(links, rows, row, d);
        }
    }
    for (Size i = 0; i < d; ++i) {
        *(Forward ? lastLow(i) : buffer + first - d + i) = static_cast<std::uint8_t>(carries[i]);
    }
}

void ChainGather(const std::uint16_t* links, std::uint8_t* buffer, Size first, Size end, Size d,
                 bool forward) {
    if (forward) {
        ChainGatherIn<true>(links, buffer, first, end, d);
    } else {
        ChainGatherIn<false>(links, buffer, first, end, d);
    }
}

// The entry points of the substitution kernels, for one instruction set.
struct Kernels {
    void (*Pass)(const std::uint16_t*, std::uint8_t*, Size, Size, Size, Size);
    void (*Run)(const std::uint16_t*, std::uint8_t*, std::ptrdiff_t, Size);
    void (*SmallStrides)(const std::uint16_t*, std::uint8_t*, Size, Size, bool);
    void (*Tile)(const std::uint16_t*, std::uint8_t*, Size, Size, int, bool);
    // Null where stretch by stretch is as good.
    void (*Chain)(const std::uint16_t*, std::uint8_t*, Size, Size, Size, bool);
};

Kernels KernelsFor(bool allowAvx2) {
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (allowAvx2 && hasAvx2) {
        return {PassGather, RunGather, SmallStridesGather, TileGather, ChainGather};
    }
    return {PassScalar, RunScalar, SmallStridesScalar, TileScalar, nullptr};
}

// ---- Threads -----------------------------------------------------------------

// The threads of one call. Every thread runs the same schedule; a phase's
// independent pieces are handed out from a shared counter, and all threads
// meet at a barrier before the next phase starts.
class Crew {
public:
    // Helpers wait here until the leader knows how many threads could be
    // started; with only the leader left they return without work.
    int AwaitStart() {
        std::unique_lock<std::mutex> lock(Mutex);
        Wake.wait(lock, [&] { return Started; });
        return MemberCount;
    }

    void Start(int members) {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            MemberCount = members;
            Started = true;
        }
        Wake.notify_all();
    }

    int Members() const { return MemberCount; }

    // Barrier. Spins for a few microseconds first: the other thread is
    // usually about that far behind, and a sleep and wake-up cost more.
    void Arrive() {
        const unsigned generation = Generation.load(std::memory_order_acquire);
        if (Arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == MemberCount) {
            Arrived.store(0, std::memory_order_relaxed);
            {
                const std::lock_guard<std::mutex> lock(Mutex);
                Generation.store(generation + 1, std::memory_order_release);
            }
            Wake.notify_all();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        for (int spin = 1;; ++spin) {
            if (Generation.load(std::memory_order_acquire) != generation) {
                return;
            }
            _mm_pause();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        std::unique_lock<std::mutex> lock(Mutex);
        Wake.wait(lock, [&] { return Generation.load(std::memory_order_acquire) != generation; });
    }

    // Piece counters of the current and the next phase.
    std::array<std::atomic<std::size_t>, 2> Tickets{};

private:
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Started = false;
    int MemberCount = 1;
    std::atomic<int> Arrived{0};
    std::atomic<unsigned> Generation{0};
};

class Worker {
public:
    Worker(Crew& crew, bool leader) : Team(crew), Leader(leader) {}

    int Members() const { return Team.Members(); }

    // Runs body(i) for every i below count, spread over the crew, and returns
    // when all of it is done.
    template <typename Body> void ForEach(Size count, Body&& body) {
        if (Team.Members() == 1) {
            for (Size i = 0; i < count; ++i) {
                body(i);
            }
            return;
        }
        std::atomic<Size>& next = Team.Tickets[Phase % 2];
        // The other counter served the phase before the last barrier; nobody
        // touches it until after the next one.
        if (Leader) {
            Team.Tickets[(Phase + 1) % 2].store(0, std::memory_order_relaxed);
        }
        for (Size i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            body(i);
        }
        Team.Arrive();
        ++Phase;
    }

private:
    Crew& Team;
    const bool Leader;
    Size Phase = 0;
};

// ---- The schedule -------------------------------------------------------------

// Consecutive passes with strides Low, 2 Low, ..., Low * 2^(Passes - 1).
struct Group {
    Size Low = 1;
    int Passes = 0;
    // Column chunk width; equal to Low when the passes run over whole super-blocks.
    Size Width = 1;
    Size Span() const { return Low << Passes; }
};

// The wrap-around steps of one pass: low positions [First, End), each paired
// with the position Distance below it.
struct WrapSteps {
    Size First = 0;
    Size End = 0;
    Size Distance = 0;
};

// Above this many dependent stretches the top pass's wrap steps run on one
// thread instead of being split with a barrier after each stretch.
constexpr Size MaxSplitStretches = 8;

class Schedule {
public:
    Schedule(const std::uint16_t* links, std::uint8_t* buffer, Size n,
             const FastTransformOptions& options)
        : Links(links), Buffer(buffer), N(n),
          PieceBytes(std::max<Size>(options.PieceBytes / 32, 1) * 32),
          LinkedUnitBytes(options.LinkedUnitBytes), Kernel(KernelsFor(options.AllowAvx2)) {
        int passes = 0; // strides 1, 2, 4, ... below n
        while ((Size{1} << passes) < n) {
            ++passes;
        }
        // The packets want blocks, pieces and column chunks in whole
        // multiples of 32 or 16 bytes, and the columns a power of two.
        int blockPasses = 5;
        while ((Size{1} << blockPasses) < options.BlockBytes) {
            ++blockPasses;
        }
        Size width = 16;
        while (2 * width <= options.ChunkBytes) {
            width *= 2;
        }
        // First every stride below a block, block by block; then the larger
        // ones a few at a time, in column chunks.
        Groups[GroupCount++] = Group{1, std::min(blockPasses, passes), 1};
        for (int low = blockPasses; low < passes;) {
            const int count = std::min(std::max(options.GroupPasses, 1), passes - low);
            const Size stride = Size{1} << low;
            Groups[GroupCount++] = Group{stride, count, std::min(width, stride)};
            low += count;
        }
    }

    void Run(Worker& worker, bool forward, std::int32_t rounds) const {
        for (std::int32_t round = 0; round < rounds; ++round) {
            if (forward) {
                for (int i = 0; i < GroupCount; ++i) {
                    GroupSteps<true>(worker, Groups[i]);
                }
            } else {
                for (int i = GroupCount - 1; i >= 0; --i) {
                    GroupSteps<false>(worker, Groups[i]);
                }
            }
        }
    }

private:
    // The first super-block and the partial one at the end, which the wrap
    // steps tie together: [0, HeadEnd) and [TailStart, N).
    struct Linked {
        Size HeadEnd;
        Size TailStart;
    };

    Linked LinkedOf(const Group& group) const {
        const Size span = group.Span();
        if (N < span) {
            return {N, N}; // one partial super-block: the whole buffer
        }
        return {span, N / span * span};
    }

    void Pass(Size s, Size from, Size to) const { Kernel.Pass(Links, Buffer, N, s, from, to); }

    WrapSteps WrapsOf(Size s) const {
        const Size rest = N % (2 * s);
        if (rest == 0) {
            return {};
        }
        const Size lastBlock = N - rest;
        return {std::max(lastBlock, N - s), std::min(lastBlock + s, N), N - s};
    }

    // Wrap steps with low positions [from, to), at most Distance of them, so
    // that none reads what another of them writes.
    void WrapStretch(Size s, Size from, Size to) const {
        Kernel.Run(Links, Buffer + from,
                   static_cast<std::ptrdiff_t>(s) - static_cast<std::ptrdiff_t>(N), to - from);
    }

    // All wrap steps of one pass, stretch by stretch in order.
    template <bool Forward> void WrapChain(Size s) const {
        const WrapSteps w = WrapsOf(s);
        if (w.First >= w.End) {
            return;
        }
        if (Kernel.Chain != nullptr && w.Distance >= MinChainDistance &&
            w.Distance <= MaxChainDistance && w.End - w.First >= 2 * w.Distance) {
            Kernel.Chain(Links, Buffer, w.First, w.End, w.Distance, Forward);
            return;
        }
        if (w.Distance < PacketPairs) {
            // Stretches too short for a packet: one step after the other.
            // Each step waits for a lookup of the step d before it; nothing
            // makes that chain shorter.
            if (Forward) {
                for (Size j = w.First; j < w.End; ++j) {
                    Substitute(Links, Buffer + j, Buffer + j - w.Distance);
                }
            } else {
                for (Size j = w.End; j-- > w.First;) {
                    Substitute(Links, Buffer + j, Buffer + j - w.Distance);
                }
            }
            return;
        }
        const Size last = w.First + (w.End - 1 - w.First) / w.Distance * w.Distance;
        for (Size from = Forward ? w.First : last;;) {
            WrapStretch(s, from, std::min(from + w.Distance, w.End));
            if (Forward ? from == last : from == w.First) {
                return;
            }
            from = Forward ? from + w.Distance : from - w.Distance;
        }
    }

    // Whether the group starts with the passes of strides 1 to 16, which the
    // kernel can take all at once over whole 32-byte groups.
    static bool HasSmallStrides(const Group& group) {
        return group.Low == 1 && group.Passes >= SmallPasses;
    }

    // The group's passes over one column chunk of a whole super-block: the
    // small strides at once, the others two at a time in tiles.
    template <bool Forward> void Unit(const Group& group, Size base, Size column) const {
        const int first = HasSmallStrides(group) ? SmallPasses : 0;
        if (Forward && first > 0) {
            Kernel.SmallStrides(Links, Buffer, base, base + group.Span(), true);
        }
        for (int done = 0; done < group.Passes - first;) {
            const int count = std::min(2, group.Passes - first - done);
            const int low = Forward ? first + done : group.Passes - done - count;
            Tiles<Forward>(group, base, column, low, count);
            done += count;
        }
        if (!Forward && first > 0) {
            Kernel.SmallStrides(Links, Buffer, base, base + group.Span(), false);
        }
    }

    // Passes low and low + 1 (count 2) or low alone of the group over one
    // column chunk of a whole super-block.
    template <bool Forward>
    void Tiles(const Group& group, Size base, Size column, int low, int count) const {
        const Size d = group.Low << low;
        if (group.Width == group.Low) { // rows of d bytes, one after the other
            for (Size at = base; at < base + group.Span(); at += d << count) {
                Kernel.Tile(Links, Buffer + at, d, d, count, Forward);
            }
            return;
        }
        // The chunk's rows are Low apart; a tile takes those that differ only
        // in the bits of its passes.
        const Size rows = Size{1} << group.Passes;
        const Size tileBits = ((Size{1} << count) - 1) << low;
        for (Size row = 0; row < rows; ++row) {
            if ((row & tileBits) == 0) {
                Kernel.Tile(Links, Buffer + base + row * group.Low + column, d, group.Width, count,
                            Forward);
            }
        }
    }

    // The group's passes over the linked super-blocks, on one thread.
    template <bool Forward> void LinkedUnit(const Group& group) const {
        const Linked linked = LinkedOf(group);
        // The wrap steps of strides 1 to 16 touch only the first 32-byte
        // group and the partial one at the end: every whole group between
        // them takes those passes at once, and only the two ends go pass by
        // pass with their wrap steps.
        const bool small = HasSmallStrides(group) && N >= 64;
        const Size groupsEnd = N / 32 * 32;
        auto smallStrides = [&](bool forward) {
            Kernel.SmallStrides(Links, Buffer, 32, std::min(linked.HeadEnd, groupsEnd), forward);
            Kernel.SmallStrides(Links, Buffer, linked.TailStart, groupsEnd, forward);
        };
        if (Forward && small) {
            smallStrides(true);
        }
        for (int t = 0; t < group.Passes; ++t) {
            const int pass = Forward ? t : group.Passes - 1 - t;
            const Size s = group.Low << pass;
            const bool ends = small && pass < SmallPasses;
            if (!Forward) {
                WrapChain<false>(s);
            }
            Pass(s, 0, ends ? 32 : linked.HeadEnd);
            Pass(s, ends ? groupsEnd : linked.TailStart, N);
            if (Forward) {
                WrapChain<true>(s);
            }
        }
        if (!Forward && small) {
            smallStrides(false);
        }
    }

    // The non-wrapping steps of one pass over the linked super-blocks, split
    // between the threads.
    void SplitPass(Worker& worker, const Group& group, Size s) const {
        const Linked linked = LinkedOf(group);
        const Size piece = PieceBytes;
        const Size headPieces = (linked.HeadEnd + piece - 1) / piece;
        const Size tailPieces = (N - linked.TailStart + piece - 1) / piece;
        worker.ForEach(headPieces + tailPieces, [&](Size i) {
            const Size from =
                i < headPieces ? i * piece : linked.TailStart + (i - headPieces) * piece;
            const Size end = i < headPieces ? linked.HeadEnd : N;
            Pass(s, from, std::min(from + piece, end));
        });
    }

    // The wrap steps of one pass, split between the threads stretch by
    // stretch, or on one thread when the stretches are many and short.
    template <bool Forward> void SplitWraps(Worker& worker, Size s) const {
        const WrapSteps w = WrapsOf(s);
        if (w.First >= w.End) {
            return;
        }
        const Size stretches = (w.End - w.First + w.Distance - 1) / w.Distance;
        if (stretches > MaxSplitStretches) {
            worker.ForEach(1, [&](Size) { WrapChain<Forward>(s); });
            return;
        }
        const Size piece = PieceBytes;
        for (Size k = 0; k < stretches; ++k) {
            const Size from = w.First + (Forward ? k : stretches - 1 - k) * w.Distance;
            const Size end = std::min(from + w.Distance, w.End);
            worker.ForEach((end - from + piece - 1) / piece, [&](Size i) {
                WrapStretch(s, from + i * piece, std::min(from + (i + 1) * piece, end));
            });
        }
    }

    template <bool Forward> void GroupSteps(Worker& worker, const Group& group) const {
        const Size span = group.Span();
        const Size whole = N / span;
        const bool linked = N % span != 0;
        // Super-blocks and column chunks that take the group's passes on their own.
        const Size first = linked ? 1 : 0;
        const Size chunks = group.Low / group.Width;
        const Size units = whole > first ? (whole - first) * chunks : 0;
        const Size linkedBytes = whole == 0 ? N : span + N % span;
        const bool linkedAsUnit =
            linked && (worker.Members() == 1 || linkedBytes <= LinkedUnitBytes);
        const Size extra = linkedAsUnit ? 1 : 0;
        auto unit = [&](Size i) {
            if (i < extra) { // first, so that the longest piece does not start last
                LinkedUnit<Forward>(group);
                return;
            }
            i -= extra;
            Unit<Forward>(group, (first + i / chunks) * span, i % chunks * group.Width);
        };
        const bool split = linked && !linkedAsUnit;
        if (!Forward && split) {
            for (int t = group.Passes - 1; t >= 0; --t) {
                SplitWraps<false>(worker, group.Low << t);
                SplitPass(worker, group, group.Low << t);
            }
        }
        worker.ForEach(units + extra, unit);
        if (Forward && split) {
            for (int t = 0; t < group.Passes; ++t) {
                SplitPass(worker, group, group.Low << t);
                SplitWraps<true>(worker, group.Low << t);
            }
        }
    }

    const std::uint16_t* const Links;
    std::uint8_t* const Buffer;
    const Size N;
    const Size PieceBytes;
    const Size LinkedUnitBytes;
    const Kernels Kernel;
    // At most one group per stride, and strides stay below 2^31.
    std::array<Group, 40> Groups{};
    int GroupCount = 0;
};

void Transform(const std::uint16_t* links, std::uint8_t* buffer, std::int32_t length,
               std::int32_t rounds, bool forward, const FastTransformOptions& options) {
    if (length < 2 || rounds < 1) {
        return;
    }
    const Schedule schedule(links, buffer, static_cast<Size>(length), options);
    int threads = options.Threads;
    if (threads <= 0) {
        threads = length >= ParallelMinLength && TwoCores() ? 2 : 1;
    }
    Crew crew;
    std::vector<std::thread> helpers;
    auto help = [&] {
        if (crew.AwaitStart() > 1) {
            Worker worker(crew, false);
            schedule.Run(worker, forward, rounds);
        }
    };
    int started = 1;
    try {
        helpers.reserve(static_cast<Size>(threads - 1));
        for (; started < threads; ++started) {
            helpers.emplace_back(help);
        }
    } catch (...) {
        // No thread to be had: the leader does the work alone.
        started = 1;
    }
    crew.Start(started);
    Worker leader(crew, true);
    schedule.Run(leader, forward, rounds);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

} // namespace

LinkArray::LinkArray(const TableEntry* table, Column column)
    : Links(new (std::nothrow) std::uint16_t[TableSize + 1]) {
    if (Links == nullptr) {
        return;
    }
    for (std::int32_t v = 0; v < TableSize; ++v) {
        Links[v] = column == Successors ? table[v].Succ : table[v].Pred;
    }
    Links[TableSize] = 0; // read, never used, by a gather of the last entry
}

void FastEncrypt(const LinkArray& successors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options) {
    Transform(successors.Data(), buffer, length, rounds, true, options);
}

void FastDecrypt(const LinkArray& predecessors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options) {
    Transform(predecessors.Data(), buffer, length, rounds, false, options);
}

void FastEncryptBlocks(const LinkArray& successors, std::uint8_t* blocks, std::size_t count,
                       std::int32_t blockSize, std::int32_t rounds, bool allowAvx2) {
    // Every pair of every stride below the block size stays inside its block,
    // so the passes can run over all blocks at once.
    const Size total = count * static_cast<Size>(blockSize);
    if (total == 0) {
        return;
    }
    const Kernels kernel = KernelsFor(allowAvx2);
    for (std::int32_t round = 0; round < rounds; ++round) {
        kernel.SmallStrides(successors.Data(), blocks, 0, total, true);
        for (Size s = Size{1} << SmallPasses; s < static_cast<Size>(blockSize); s *= 2) {
            kernel.Pass(successors.Data(), blocks, total, s, 0, total);
        }
    }
}

namespace {

void DigestBlocksOnOneThread(const LinkArray& successors, const std::uint8_t* data, Size count,
                             std::int32_t blockSize, std::int32_t rounds, std::uint8_t* sum) {
    // Batches small enough for the first-level cache. They hold enciphered
    // input, like the digest's block buffer, and are wiped like it.
    constexpr Size BatchBytes = 16384;
    alignas(16) std::uint8_t batch[BatchBytes];
    const Size size = static_cast<Size>(blockSize);
    const Size perBatch = BatchBytes / size;
    for (Size done = 0; done < count;) {
        const Size blocks = std::min(perBatch, count - done);
        std::memcpy(batch, data + done * size, blocks * size);
        FastEncryptBlocks(successors, batch, blocks, blockSize, rounds);
        for (Size b = 0; b < blocks; ++b) {
            for (Size i = 0; i < size; i += 16) {
                const __m128i added = _mm_add_epi8(Load(sum + i), Load(batch + b * size + i));
                Store(sum + i, added);
            }
        }
        done += blocks;
    }
    explicit_bzero(batch, BatchBytes);
}

} // namespace

void FastDigestBlocks(const LinkArray& successors, const std::uint8_t* data, std::size_t count,
                      std::int32_t blockSize, std::int32_t rounds, std::uint8_t* sum) {
    const Size size = static_cast<Size>(blockSize);
    if (count * size < static_cast<Size>(ParallelMinLength) || !TwoCores()) {
        DigestBlocksOnOneThread(successors, data, count, blockSize, rounds, sum);
        return;
    }
    // The blocks are independent and their sum does not depend on the order:
    // a second thread sums the second half on its own.
    const Size firstHalf = count / 2;
    alignas(16) std::uint8_t secondSum[16384] = {};
    std::thread second;
    try {
        second =
            std::thread(DigestBlocksOnOneThread, std::cref(successors), data + firstHalf * size,
                        count - firstHalf, blockSize, rounds, secondSum);
    } catch (const std::system_error&) {
        DigestBlocksOnOneThread(successors, data, count, blockSize, rounds, sum);
        return;
    }
    DigestBlocksOnOneThread(successors, data, firstHalf, blockSize, rounds, sum);
    second.join();
    for (Size i = 0; i < size; ++i) {
        sum[i] = static_cast<std::uint8_t>(sum[i] + secondSum[i]);
    }
}
