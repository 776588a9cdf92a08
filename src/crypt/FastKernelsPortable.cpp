// The kernels in plain C++, for any processor: the schedule around them
// keeps the buffer in the cache beside the link array, and they work as the
// SSE2 kernels do, with 64-bit words in place of vector registers. The bytes
// of a packet are rearranged eight at a time with shifts and masks into
// 16-bit words, and the words of several packets are looked up in one loop,
// so that many lookups are in flight to hide the cache latency. The byte
// order within a word is the little-endian one, as everywhere in this
// program.

#include "FastKernels.h"

#include <cstring>

namespace FastKernels {
namespace {

template <typename T> std::uint64_t Load64(const T* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void Store64(T* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

constexpr std::uint64_t EvenBytes = 0x00FF00FF00FF00FFull;

// The pairs (byte k of low, byte k of high) as eight 16-bit words: those of
// k = 0, 2, 4, 6, then those of k = 1, 3, 5, 7. FromWords undoes it.
inline void ToWords(std::uint64_t low, std::uint64_t high, std::uint16_t* words) {
    Store64(words, (low & EvenBytes) | (high & EvenBytes) << 8);
    Store64(words + 4, (low >> 8 & EvenBytes) | (high & ~EvenBytes));
}

inline void FromWords(const std::uint16_t* words, std::uint64_t& low, std::uint64_t& high) {
    const std::uint64_t even = Load64(words);
    const std::uint64_t odd = Load64(words + 4);
    low = (even & EvenBytes) | (odd & EvenBytes) << 8;
    high = (even >> 8 & EvenBytes) | (odd & ~EvenBytes);
}

// For strides 1, 2 and 4, both bytes of a pair lie in one 64-bit word: the
// low bytes are those under Mask, the high ones S bytes further up. Two
// words a and b become one word of low bytes and one of high bytes; Unpair
// undoes it.
template <Size S> constexpr std::uint64_t Mask() {
    return S == 1 ? EvenBytes : S == 2 ? 0x0000FFFF0000FFFFull : 0x00000000FFFFFFFFull;
}

template <Size S> inline void Pair(std::uint64_t& a, std::uint64_t& b) {
    constexpr std::uint64_t mask = Mask<S>();
    constexpr int shift = 8 * S;
    const std::uint64_t low = (a & mask) | (b & mask) << shift;
    const std::uint64_t high = (a >> shift & mask) | (b >> shift & mask) << shift;
    a = low;
    b = high;
}

template <Size S> inline void Unpair(std::uint64_t& low, std::uint64_t& high) {
    constexpr std::uint64_t mask = Mask<S>();
    constexpr int shift = 8 * S;
    const std::uint64_t a = (low & mask) | (high & mask) << shift;
    const std::uint64_t b = (low >> shift & mask) | (high >> shift & mask) << shift;
    low = a;
    high = b;
}

// The sixteen pairs of a packet as words: a 32-byte group of stride S, or
// the pairs (p[i], p[i + offset]). Which word holds which pair does not
// matter, as long as StorePairs puts them back where LoadPairs found them.
template <Size S>
inline void LoadPairs(const std::uint8_t* p, std::ptrdiff_t offset, std::uint16_t* words) {
    if constexpr (S == Wide) {
        ToWords(Load64(p), Load64(p + offset), words);
        ToWords(Load64(p + 8), Load64(p + offset + 8), words + 8);
    } else {
        std::uint64_t q[4] = {Load64(p), Load64(p + 8), Load64(p + 16), Load64(p + 24)};
        if constexpr (S != Wide && S <= Stride4) {
            Pair<S>(q[0], q[1]);
            Pair<S>(q[2], q[3]);
        }
        if constexpr (S == Stride16) {
            ToWords(q[0], q[2], words);
            ToWords(q[1], q[3], words + 8);
        } else {
            ToWords(q[0], q[1], words);
            ToWords(q[2], q[3], words + 8);
        }
    }
}

template <Size S>
inline void StorePairs(std::uint8_t* p, std::ptrdiff_t offset, const std::uint16_t* words) {
    std::uint64_t q[4];
    if constexpr (S == Wide || S == Stride16) {
        FromWords(words, q[0], q[2]);
        FromWords(words + 8, q[1], q[3]);
    } else {
        FromWords(words, q[0], q[1]);
        FromWords(words + 8, q[2], q[3]);
    }
    if constexpr (S != Wide && S <= Stride4) {
        Unpair<S>(q[0], q[1]);
        Unpair<S>(q[2], q[3]);
    }
    if constexpr (S == Wide) {
        Store64(p, q[0]);
        Store64(p + 8, q[1]);
        Store64(p + offset, q[2]);
        Store64(p + offset + 8, q[3]);
    } else {
        for (int i = 0; i < 4; ++i) {
            Store64(p + 8 * i, q[i]);
        }
    }
}

struct PortableLookup {
    static constexpr Size WidePairs = PacketPairs;
    static constexpr int BatchPackets = 16;

    template <Size S, typename Next>
    static void Run(const std::uint16_t* links, std::ptrdiff_t offset, Next&& next) {
        std::uint16_t words[BatchPackets * PacketPairs];
        std::uint8_t* packets[BatchPackets];
        for (;;) {
            int count = 0;
            while (count < BatchPackets && (packets[count] = next()) != nullptr) {
                ++count;
            }
            for (int i = 0; i < count; ++i) {
                LoadPairs<S>(packets[i], offset, words + i * PacketPairs);
            }
            const Size total = static_cast<Size>(count) * PacketPairs;
            for (Size i = 0; i < total; ++i) {
                words[i] = links[words[i]];
            }
            for (int i = 0; i < count; ++i) {
                StorePairs<S>(packets[i], offset, words + i * PacketPairs);
            }
            if (count < BatchPackets) {
                return;
            }
        }
    }
};

void Pass(const std::uint16_t* links, std::uint8_t* buffer, Size n, Size s, Size from, Size to) {
    PassWith<PortableLookup>(links, buffer, n, s, from, to);
}

void Run(const std::uint16_t* links, std::uint8_t* low, std::ptrdiff_t offset, Size count) {
    RunWith<PortableLookup>(links, low, offset, count);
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

Kernels PortableKernels() {
    return {Pass, Run, SmallStrides, Tile, nullptr};
}

} // namespace FastKernels
