/*
 * Pins down three things the container format rests on: the header's sizes and offsets, the exact
 * ten bytes a counter turns into, and the progress told while a block is deciphered and checked.
 * The expected numbers are written out or worked by hand, so a changed constant shows up here. The
 * last test builds a block itself, digest first and cipher over it, then has DecipherBlock undo
 * and verify it. The tests share no state.
 */
#include "ContainerFormat.h"
#include "TestFiles.h"
#include "VEKCrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

TEST(ContainerFormat, LayoutAddsUp) {
    EXPECT_EQ(std::strlen(Container::Signature), 15u);
    EXPECT_EQ(Container::Signature[15], '\0');
    EXPECT_EQ(Container::SaltLength, 24);
    EXPECT_EQ(Container::HeaderLength, 72);
    EXPECT_EQ(Container::FillerOffset + Container::FillerLength, Container::PlaintextOffset);
}

// Bit i of the counter adds 2^-(i+1), so 3 gives 0.5 + 0.25 = 0.75. The last two bytes hold the
// exponent plus 16383: 0.5 is 2^-1, giving 16382, or 0x3FFE, stored as FE 3F.
TEST(ContainerFormat, CounterFractionReadsTheBitsBackwards) {
    using Bytes = std::array<std::uint8_t, 10>;
    struct Case {
        std::uint64_t counter;
        Bytes stored;
    };
    // 1 -> 0.5, 3 -> 0.75, 2^63 -> 2^-64, as 80-bit little-endian values worked by hand.
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x3F}},
        {3, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x3F}},
        {1ull << 63, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xBF, 0x3F}},
        // All 64 bits: 1 - 2^-64, every significand bit set.
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x3F}},
    };
    for (const Case& c : cases) {
        Bytes stored;
        CounterFraction(c.counter).ToBytes(stored.data());
        EXPECT_EQ(stored, c.stored) << "counter " << c.counter;
    }
}

#if VEK_X87_EXTENDED
TEST(ContainerFormat, CounterFractionIsExactOnAThreadStartedAtDoublePrecision) {
    // As Windows starts every thread.
    std::array<std::uint8_t, 10> stored{};
    std::thread([&] {
        // The control word belongs to the thread, so the test's own thread keeps its precision.
        // Only the precision bits change here.
        SetX87ControlWord((X87ControlWord() & ~X87PrecisionBits) | X87DoublePrecision);
        // All 64 bits set is the telling value: rounded to the 53 bits of double precision, 1 -
        // 2^-64 would become 1.0.
        CounterFraction(~0ull).ToBytes(stored.data());
    }).join();
    EXPECT_EQ(stored, (std::array<std::uint8_t, 10>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFE, 0x3F}));
}
#endif

TEST(ContainerFormat, DecipherBlockTellsHowFarTheTransformAndTheCheckHaveCome) {
    using namespace Container;
    if (ReducedTests()) {
        GTEST_SKIP() << "the same on every machine; left to the native run";
    }
    // Past one check piece, so that the check is told in between.
    const std::int32_t plaintext = CheckPiece + 12345;
    const std::int32_t length = PlaintextOffset + plaintext;
    VEKCrypt password;
    password.SetPassword("told", PasswordRounds, SeedValueA());
    password.FreezeTable();
    VEKCrypt check;
    check.Generate(SeedValueA());
    check.FreezeTable();
    const std::string bytes = PatternBytes(static_cast<std::size_t>(plaintext), 3);
    std::vector<std::uint8_t> original(static_cast<std::size_t>(length), 0);
    std::memcpy(original.data() + PlaintextOffset, bytes.data(), bytes.size());
    check.DigestBegin(DigestLength, DigestRounds);
    check.DigestAdd(original.data() + PlaintextOffset, plaintext);
    const auto digest = check.DigestEnd();
    // The digest covers the plaintext alone but lies inside the block, so it must be in place
    // before the whole block is enciphered.
    std::memcpy(original.data() + DigestOffset, digest.get(), DigestLength);
    std::vector<std::uint8_t> block = original;
    password.Encrypt(block.data(), length, CipherRounds);

    using Heard = std::vector<std::pair<bool, std::int64_t>>;
    Heard heard;
    ASSERT_TRUE(
        DecipherBlock(block.data(), length, password, check, [&](bool checking, std::int64_t done) {
            heard.emplace_back(checking, done);
        }));
    // Compared as a bool, so that a failure does not print two blocks of this size.
    EXPECT_TRUE(block == original) << "the bytes are those of a call without progress";
    // Deciphering up to the length, then the check from 0 piece by piece.
    const auto checkAt =
        std::find_if(heard.begin(), heard.end(), [](const auto& h) { return h.first; });
    // At least one report must precede the check, or the step back from checkAt below would leave
    // the vector.
    ASSERT_NE(checkAt, heard.begin());
    EXPECT_EQ((checkAt - 1)->second, length);
    for (auto h = heard.begin() + 1; h != checkAt; ++h) {
        EXPECT_GT(h->second, (h - 1)->second);
    }
    // The check counts positions in the block, not plaintext bytes: one full piece ends at
    // PlaintextOffset + CheckPiece, and the remaining 12345 bytes end at length.
    EXPECT_EQ(Heard(checkAt, heard.end()),
              (Heard{{true, 0}, {true, PlaintextOffset + CheckPiece}, {true, length}}));
}
