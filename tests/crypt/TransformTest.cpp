/*
 * Checks the byte transform at two levels: the order in which index pairs are visited, and the
 * bytes that Encrypt and Decrypt make from a table. A step reads the bytes at j and k as one
 * 16-bit value, j low and k high, and replaces it by its successor in the cycle; Decrypt takes the
 * steps backwards. Expected bytes come from worked vectors, from a round trip or from
 * ReferenceEncrypt run on the same table.
 */
#include "CryptTestSupport.h"
#include "FailingAllocations.h"
#include "Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

Pairs EncryptPairs(std::int64_t n) {
    Pairs pairs;
    ForEachEncryptStep(n, [&](std::int64_t j, std::int64_t k) { pairs.emplace_back(j, k); });
    return pairs;
}

Pairs DecryptPairs(std::int64_t n) {
    Pairs pairs;
    ForEachDecryptStep(n, [&](std::int64_t j, std::int64_t k) { pairs.emplace_back(j, k); });
    return pairs;
}

// The seed fixes the bytes, so a failing length can be run again with the same input.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

// A crypt whose table is the initial cycle: Succ(v) = v + 1 modulo 65,536.
struct ResetCycleCrypt : VEKCrypt {
    // ResetCycle writes into an existing block, so the allocation comes first; neither Generate
    // nor SetPassword runs here to provide one.
    ResetCycleCrypt() {
        Table = new TableEntry[TableSize];
        ResetCycle();
    }
};

std::vector<std::uint8_t> Hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace

TEST(Transform, VisitsThePairsInTheirOrder) {
    EXPECT_EQ(EncryptPairs(0), Pairs{});
    EXPECT_EQ(EncryptPairs(1), Pairs{});
    EXPECT_EQ(EncryptPairs(2), (Pairs{{0, 1}}));
    // The distance doubles from 1 while it is below n; j runs over the indices with that bit
    // clear, and k is j plus the distance, modulo n. For n = 3, distance 1 gives j = 0 and 2, with
    // 2 + 1 wrapping to 0, and distance 2 gives j = 0 and 1, with 1 + 2 wrapping to 0.
    EXPECT_EQ(EncryptPairs(3), (Pairs{{0, 1}, {2, 0}, {0, 2}, {1, 0}}));
    EXPECT_EQ(EncryptPairs(4), (Pairs{{0, 1}, {2, 3}, {0, 2}, {1, 3}}));
    EXPECT_EQ(EncryptPairs(5), (Pairs{{0, 1}, {2, 3}, {4, 0}, {0, 2}, {1, 3}, {4, 1},
                                      {0, 4}, {1, 0}, {2, 1}, {3, 2}}));
    EXPECT_EQ(DecryptPairs(5), (Pairs{{3, 2}, {2, 1}, {1, 0}, {0, 4}, {4, 1}, {1, 3},
                                      {0, 2}, {4, 0}, {2, 3}, {0, 1}}));
}

// Steps share bytes, so they can be undone only from the last to the first. Several lengths lie
// around a power of two, where the number of distances changes: 8 has three, 9 has four.
TEST(Transform, DecryptTakesEncryptsStepsBackwards) {
    for (std::int64_t n : {0, 1, 2, 3, 6, 7, 8, 9, 31, 32, 33, 100, 1000, 4097}) {
        Pairs reversed = EncryptPairs(n);
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(DecryptPairs(n), reversed) << "n = " << n;
    }
}

TEST(Transform, StepCountsPerRound) {
    EXPECT_EQ(EncryptPairs(3).size(), 4u);
    EXPECT_EQ(EncryptPairs(4).size(), 4u);
    EXPECT_EQ(EncryptPairs(5).size(), 10u);
    EXPECT_EQ(EncryptPairs(8).size(), 12u);
    std::int64_t steps = 0;
    bool partnerBelow = false;
    ForEachEncryptStep(KeyBufferSize, [&](std::int64_t j, std::int64_t k) {
        ++steps;
        partnerBelow = partnerBelow || k < j;
    });
    // 262,144 is 2 to the 18th, so there are 18 distances, and at each one half of the indices,
    // 131,072, have the bit clear.
    EXPECT_EQ(steps, 18 * 131072);
    EXPECT_FALSE(partnerBelow) << "a power-of-two length never wraps";
}

TEST(Transform, KnownAnswersUnderTheInitialCycle) {
    // Outputs of tests/crypt/reset_cycle_vectors.py and, for the short ones,
    // worked by hand from the pair orders.
    struct Case {
        std::string input, output;
        int rounds;
    };
    // For 000000 the pairs are (0,1), (2,0), (0,2), (1,0). 0x0000 becomes 0x0001, so byte 0 is 1;
    // 0x0100 becomes 0x0101, so byte 2 is 1; 0x0101 becomes 0x0102, so byte 0 is 2; 0x0200 becomes
    // 0x0201, so byte 1 is 1. That gives 020101.
    const std::vector<Case> cases = {
        {"ff00", "0001", 1},
        {"ffff", "0000", 1},
        {"000000", "020101", 1},
        {"0000000000", "0302020102", 1},
        {"000102030405 06", "06050605080708", 2},
        {"ffffffffffff", "020201010101", 1},
    };
    ResetCycleCrypt crypt;
    for (const Case& c : cases) {
        // Hex cuts the text at fixed places, so a space would shift the digits: "05 06" would give
        // 5 and 0 and lose the 6.
        std::string compact;
        for (char ch : c.input) {
            if (ch != ' ') {
                compact += ch;
            }
        }
        std::vector<std::uint8_t> buffer = Hex(compact);
        crypt.Encrypt(buffer.data(), static_cast<std::int32_t>(buffer.size()), c.rounds);
        EXPECT_EQ(buffer, Hex(c.output)) << c.input;
        crypt.Decrypt(buffer.data(), static_cast<std::int32_t>(buffer.size()), c.rounds);
        EXPECT_EQ(buffer, Hex(compact)) << c.input;
    }
}

TEST(Transform, ShortBuffersAndNoRoundsStayUnchanged) {
    const VEKCrypt& crypt = FixedCrypt();
    const std::vector<std::uint8_t> original = RandomBytes(16, 1);
    for (int rounds : {0, -1, -100}) {
        std::vector<std::uint8_t> buffer = original;
        crypt.Encrypt(buffer.data(), 16, rounds);
        crypt.Decrypt(buffer.data(), 16, rounds);
        EXPECT_EQ(buffer, original);
    }
    std::vector<std::uint8_t> buffer = original;
    // Fewer than two bytes form no pair, so even three rounds change nothing.
    crypt.Encrypt(buffer.data(), 0, 3);
    crypt.Encrypt(buffer.data(), 1, 3);
    crypt.Decrypt(buffer.data(), 1, 3);
    EXPECT_EQ(buffer, original);
}

TEST(Transform, TwoBytesBecomeTheSuccessor) {
    const VEKCrypt& crypt = FixedCrypt();
    // The low byte comes first: 0x34, 0x12 stands for 0x1234, and the successor is written back
    // the same way.
    std::uint8_t buffer[2] = {0x34, 0x12};
    crypt.Encrypt(buffer, 2, 1);
    const std::uint16_t expected = crypt.Table[0x1234].Succ;
    EXPECT_EQ(buffer[0], expected & 0xFF);
    EXPECT_EQ(buffer[1], expected >> 8);
}

TEST(Transform, DecryptRestoresEveryLength) {
    const VEKCrypt& crypt = FixedCrypt();
    std::vector<std::int32_t> lengths;
    for (std::int32_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    // At 65,537 the distance 65,536 pairs only j = 0 without a wrap; the other 65,535 steps run
    // past the end.
    for (std::int32_t n : {4095, 65537, 100003, (1 << 20) + 3}) {
        lengths.push_back(n);
    }
    for (std::int32_t n : lengths) {
        const std::vector<std::uint8_t> original = RandomBytes(static_cast<std::size_t>(n), n);
        for (int rounds = 1; rounds <= 3; ++rounds) {
            std::vector<std::uint8_t> buffer = original;
            crypt.Encrypt(buffer.data(), n, rounds);
            // Without this check, an Encrypt and a Decrypt that both did nothing would pass the
            // round trip.
            if (n >= 2) {
                ASSERT_NE(buffer, original) << "n = " << n;
            }
            crypt.Decrypt(buffer.data(), n, rounds);
            ASSERT_EQ(buffer, original) << "n = " << n << ", rounds = " << rounds;
        }
    }
}

TEST(Transform, RoundsCompose) {
    const VEKCrypt& crypt = FixedCrypt();
    for (std::int32_t n : {2, 5, 64, 1001}) {
        std::vector<std::uint8_t> twice = RandomBytes(static_cast<std::size_t>(n), 7);
        std::vector<std::uint8_t> stepwise = twice;
        crypt.Encrypt(twice.data(), n, 2);
        crypt.Encrypt(stepwise.data(), n, 1);
        // Two single calls must equal one call with two rounds, so a round may not depend on its
        // number within the call.
        crypt.Encrypt(stepwise.data(), n, 1);
        EXPECT_EQ(twice, stepwise) << "n = " << n;
    }
}

TEST(Transform, EveryByteDependsOnEveryOther) {
    // One round pairs bytes at every power-of-two distance, so changing the
    // last byte changes the first.
    const VEKCrypt& crypt = FixedCrypt();
    std::vector<std::uint8_t> a(1000, 0);
    std::vector<std::uint8_t> b = a;
    b.back() = 1;
    crypt.Encrypt(a.data(), 1000, 1);
    crypt.Encrypt(b.data(), 1000, 1);
    EXPECT_NE(a[0], b[0]);
}

TEST(Transform, AFrozenTableGivesTheSameBytes) {
    VEKCrypt frozen;
    frozen.SetPassword("frozen", 3, SeedValueA());
    frozen.FreezeTable();
    for (std::int32_t n = 0; n <= 300; ++n) {
        const std::vector<std::uint8_t> original = RandomBytes(static_cast<std::size_t>(n), n);
        std::vector<std::uint8_t> expected = original;
        // The reference is needed besides the round trip, which would also pass if both directions
        // used the same wrong successors.
        ReferenceEncrypt(frozen.Table, expected.data(), n, 1);
        std::vector<std::uint8_t> buffer = original;
        frozen.Encrypt(buffer.data(), n, 1);
        ASSERT_EQ(buffer, expected) << "n = " << n;
        frozen.Decrypt(buffer.data(), n, 1);
        ASSERT_EQ(buffer, original) << "n = " << n;
    }

    // Ending the promise: the next call follows the changed table.
    std::vector<std::uint8_t> buffer(100, 0);
    // This call uses the table while it is still frozen, so links kept from before the swap would
    // show up in afterSwap.
    frozen.Encrypt(buffer.data(), 100, 1);
    frozen.SwapNodes(3, 40000);
    std::vector<std::uint8_t> afterSwap(100, 0), expected(100, 0);
    frozen.Encrypt(afterSwap.data(), 100, 1);
    ReferenceEncrypt(frozen.Table, expected.data(), 100, 1);
    EXPECT_EQ(afterSwap, expected);
}

TEST(Transform, NeedsNoMemoryToGiveTheRightBytes) {
    // Out of memory for a link array or a second thread, the transform and
    // the digest still give the right bytes: their callers undo a failed
    // write with them and cannot stop for an exception.
    VEKCrypt crypt;
    crypt.SetPassword("no memory", 3, SeedValueA());
    VEKCrypt frozen;
    frozen.SetPassword("no memory", 3, SeedValueA());
    frozen.FreezeTable();
    const std::int32_t n = 3 << 20;
    const std::vector<std::uint8_t> original = RandomBytes(static_cast<std::size_t>(n), 5);
    std::vector<std::uint8_t> expected = original;
    ReferenceEncrypt(crypt.Table, expected.data(), n, 1);
    for (VEKCrypt* tried : {&crypt, &frozen}) {
        std::vector<std::uint8_t> buffer = original;
        {
            // The scope holds just the call, because copying the buffer and reporting a mismatch
            // may allocate memory themselves.
            const FailingAllocations outOfMemory(1);
            tried->Encrypt(buffer.data(), n, 1);
        }
        EXPECT_EQ(buffer, expected);
        {
            const FailingAllocations outOfMemory(1);
            tried->Decrypt(buffer.data(), n, 1);
        }
        EXPECT_EQ(buffer, original);
    }
}
