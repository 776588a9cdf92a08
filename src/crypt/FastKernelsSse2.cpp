// The SSE2 kernels: every x86-64 processor has SSE2. The words of several
// packets are split out with shuffles and looked up with plain loads.

#include "FastKernels.h"

#include <emmintrin.h>

namespace FastKernels {
namespace {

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

// Plain loads: the words of several packets go to a small array and are
// looked up in one loop, so that many lookups are in flight to hide the cache
// latency and the words are long written by the time they are read back.
struct Sse2Lookup {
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

void Pass(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from, Size to) {
    PassWith<Sse2Lookup>(links, buffer, n, s, from, to);
}

void Run(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count) {
    RunWith<Sse2Lookup>(links, low, offset, count);
}

void SmallStrides(const std::uint16_t* links, std::uint8_t* buffer, Size from, Size to,
                  bool forward) {
    SmallStridesByPasses(Pass, links, buffer, from, to, forward);
}

void Tile(const std::uint16_t* links, std::uint8_t* p, Size d, Size columns, int passes,
          bool forward) {
    TileByRuns(Run, links, p, d, columns, passes, forward);
}

} // namespace

Kernels Sse2Kernels() {
    return {Pass, Run, SmallStrides, Tile, nullptr};
}

} // namespace FastKernels
