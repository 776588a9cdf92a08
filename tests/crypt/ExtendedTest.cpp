#include "Extended.h"
#include "VEKCrypt.h"

#include <fpu_control.h>
#include <gtest/gtest.h>

#include <cstring>

TEST(Extended, SeedConstantsHaveTheirFixedBits) {
    // Bits as fixed for the format; the doubles are their nearest neighbours.
    EXPECT_EQ(SeedValueA().SignAndExponent(), 0x3FFD);
    EXPECT_EQ(SeedValueA().Significand(), 0xA2F9836E4E441529ull);
    EXPECT_EQ(SeedValueA().ToDouble(), 0.31830988618379067);
    EXPECT_EQ(SeedValueB().ToDouble(), 0.001);
    EXPECT_EQ(StepIncrement().ToDouble(), 1e-8);
}

TEST(Extended, StoresTenBytesSignificandFirst) {
    std::uint8_t bytes[10];
    (Extended::FromInt(3) / Extended::FromInt(4)).ToBytes(bytes);
    const std::uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x3F};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 10));
}

TEST(Extended, NarrowsToDoubleWithTiesToEven) {
    // 1 + 2^-53 lies halfway between two doubles: it rounds to the even one, 1.
    const Extended halfway = Extended::FromBits(0x3FFF, 0x8000000000000400ull);
    EXPECT_EQ(halfway.ToDouble(), 1.0);
    // 1 + 3 * 2^-53 is halfway too and rounds up to the even 1 + 2^-51.
    const Extended upper = Extended::FromBits(0x3FFF, 0x8000000000000C00ull);
    EXPECT_EQ(upper.ToDouble(), 1.0 + 0x1p-51);
}

TEST(Extended, GenerateSetsExtendedPrecision) {
    fpu_control_t control;
    _FPU_GETCW(control);
    const fpu_control_t original = control;
    fpu_control_t doublePrecision = (control & ~_FPU_EXTENDED) | _FPU_DOUBLE;
    _FPU_SETCW(doublePrecision);

    // Under double precision 1 + 2^-63 would round back to 1.
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    volatile std::uint64_t significand = 1ull << 63; // keeps the sum from being folded
    const Extended sum = Extended::FromInt(1) + Extended::FromBits(0x3FFF - 63, significand);
    fpu_control_t after;
    _FPU_GETCW(after);
    fpu_control_t restore = original;
    _FPU_SETCW(restore);

    EXPECT_EQ(after & _FPU_EXTENDED, _FPU_EXTENDED);
    EXPECT_EQ(after & 0xC00, original & 0xC00) << "the rounding mode must stay untouched";
    EXPECT_EQ(sum.Significand(), 0x8000000000000001ull);
}
