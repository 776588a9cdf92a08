#include "ContainerFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

TEST(ContainerFormat, LayoutAddsUp) {
    EXPECT_EQ(std::strlen(Container::Signature), 15u);
    EXPECT_EQ(Container::Signature[15], '\0');
    EXPECT_EQ(Container::SaltLength, 24);
    EXPECT_EQ(Container::HeaderLength, 72);
    EXPECT_EQ(Container::FillerOffset + Container::FillerLength, Container::PlaintextOffset);
}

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
        SetX87ControlWord((X87ControlWord() & ~X87PrecisionBits) | X87DoublePrecision);
        CounterFraction(~0ull).ToBytes(stored.data());
    }).join();
    EXPECT_EQ(stored, (std::array<std::uint8_t, 10>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFE, 0x3F}));
}
#endif
