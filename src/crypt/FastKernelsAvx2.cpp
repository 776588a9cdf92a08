// The AVX2 kernels: gathers look up eight words at once straight from
// registers, and the bytes stay in registers for several passes. Each
// function is compiled for AVX2 on its own, so the file builds for any
// x86-64 and the schedule calls it only where the processor has AVX2.

#include "FastKernels.h"

#include <immintrin.h>

namespace FastKernels {
namespace {

constexpr int SwapMiddle = _MM_SHUFFLE(3, 1, 2, 0);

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

} // namespace

Kernels Avx2Kernels() {
    return {PassGather, RunGather, SmallStridesGather, TileGather, ChainGather};
}

} // namespace FastKernels
