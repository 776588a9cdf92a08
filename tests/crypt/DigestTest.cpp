/*
 * Checks that the digest is the bytewise sum of the enciphered 32-byte blocks, with a last partial
 * block filled up with zeros. The tests feed input through one begin, add, end sequence and
 * compare the result with sums built separately from plain Encrypt calls, or with the digest of
 * the same bytes fed another way. The running state lives in the VEKCrypt object, so an object
 * works on one digest at a time.
 */
#include "CryptTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Digest(VEKCrypt& crypt, const std::vector<Bytes>& pieces) {
    crypt.DigestBegin(32, 1);
    for (const Bytes& piece : pieces) {
        crypt.DigestAdd(piece.data(), static_cast<std::int32_t>(piece.size()));
    }
    const auto sum = crypt.DigestEnd();
    return Bytes(sum.get(), sum.get() + 32);
}

Bytes Digest(const Bytes& data) {
    static VEKCrypt crypt;
    // The object is shared by the tests, so its table is generated only on the first call;
    // DigestBegin starts each digest afresh.
    if (crypt.Table == nullptr) {
        crypt.Generate(SeedValueA());
    }
    return Digest(crypt, {data});
}

Bytes Sample(std::size_t n) {
    // The fixed seed makes a shorter sample a prefix of a longer one and keeps runs repeatable.
    std::mt19937 engine(42);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Enciphered(Bytes block) {
    // The same 32 and 1 as in DigestBegin; with other arguments the expected sums need not match.
    FixedCrypt().Encrypt(block.data(), 32, 1);
    return block;
}

Bytes Sum(const Bytes& a, const Bytes& b) {
    Bytes sum(32);
    for (int i = 0; i < 32; ++i) {
        // Each byte wraps by itself without a carry into the next: 200 + 100 gives 44.
        sum[i] = static_cast<std::uint8_t>(a[i] + b[i]);
    }
    return sum;
}

} // namespace

TEST(Digest, KnownAnswersUnderTheInitialCycle) {
    // Output of tests/crypt/reset_cycle_vectors.py.
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    crypt.ResetCycle();
    Bytes counting(40);
    for (int i = 0; i < 40; ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
    }
    const Bytes expected = {0x2a, 0x2a, 0x2c, 0x2c, 0x30, 0x30, 0x32, 0x32, 0x10, 0x0f, 0x10,
                            0x0f, 0x12, 0x11, 0x12, 0x11, 0x18, 0x17, 0x18, 0x17, 0x1a, 0x19,
                            0x1a, 0x19, 0x1e, 0x1d, 0x1e, 0x1d, 0x20, 0x1f, 0x20, 0x1f};
    EXPECT_EQ(Digest(crypt, {counting}), expected);
}

TEST(Digest, EmptyInputGivesZeros) {
    EXPECT_EQ(Digest(Bytes{}), Bytes(32, 0));
}

TEST(Digest, BlocksAreEncipheredAndSummed) {
    const Bytes data = Sample(33);
    const Bytes first(data.begin(), data.begin() + 32);
    // Byte 33 starts a second block, whose other 31 bytes are the zero padding.
    Bytes second(32, 0);
    second[0] = data[32];
    EXPECT_EQ(Digest(data), Sum(Enciphered(first), Enciphered(second)));
}

TEST(Digest, AFullBlockIsFoldedAtOnce) {
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    const Bytes block = Sample(32);
    crypt.DigestBegin(32, 1);
    crypt.DigestAdd(block.data(), 32);
    // Nothing is pending after exactly 32 bytes, so DigestEnd must not add a padding block.
    EXPECT_EQ(crypt.FillCount, 0);
    EXPECT_EQ(Bytes(crypt.DigestSum, crypt.DigestSum + 32), Enciphered(block));
    const auto sum = crypt.DigestEnd();
    EXPECT_EQ(Bytes(sum.get(), sum.get() + 32), Enciphered(block));
    EXPECT_EQ(crypt.DigestBuf, nullptr);
    EXPECT_EQ(crypt.DigestSum, nullptr);
    EXPECT_EQ(crypt.DigestEnd(), nullptr) << "a second DigestEnd has nothing to give";
}

TEST(Digest, SplittingTheInputChangesNothing) {
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    const Bytes data = Sample(64);
    const Bytes whole = Digest(crypt, {data});
    std::vector<Bytes> single;
    for (std::uint8_t b : data) {
        single.push_back({b});
    }
    EXPECT_EQ(Digest(crypt, single), whole);
    // The single byte completes the first block, so the next piece starts on a block boundary.
    EXPECT_EQ(Digest(crypt, {Bytes(data.begin(), data.begin() + 31), Bytes{data[31]},
                             Bytes(data.begin() + 32, data.end())}),
              whole);
    EXPECT_EQ(Digest(crypt, {Bytes{}, data, Bytes{}}), whole);
}

TEST(Digest, ZeroPaddingAndBlockOrder) {
    const Bytes data = Sample(45);
    Bytes padded = data;
    padded.resize(64, 0);
    EXPECT_EQ(Digest(padded), Digest(data));

    Bytes extraBlock = padded;
    extraBlock.resize(96, 0);
    // Padding only fills a started block; a whole block of zeros is enciphered and changes the
    // sum.
    EXPECT_EQ(Digest(extraBlock), Sum(Digest(data), Enciphered(Bytes(32, 0))));

    const Bytes a = Sample(32);
    const Bytes b(64, 0x5A);
    // Both lengths are multiples of 32, so swapping them reorders whole blocks, which a sum
    // ignores.
    EXPECT_EQ(Digest(Concat(a, b)), Digest(Concat(b, a)));
}

TEST(Digest, DigestBeginRestarts) {
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    const Bytes data = Sample(50);
    crypt.DigestBegin(32, 1);
    crypt.DigestAdd(data.data(), 40); // one folded block and 8 pending bytes
    EXPECT_EQ(Digest(crypt, {data}), Digest(data));
}

TEST(Digest, AFrozenTableGivesTheSameDigest) {
    VEKCrypt frozen;
    frozen.Generate(SeedValueA());
    frozen.FreezeTable();
    for (std::size_t n : {0u, 31u, 32u, 64u, 65u, 1000u, 4096u, 70000u}) {
        const Bytes data = Sample(n);
        EXPECT_EQ(Digest(frozen, {data}), Digest(data)) << "n = " << n;
    }
}
