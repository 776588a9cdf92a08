// The extended arithmetic on known answers: the program's Extended, and
// wherever both exist the software format and the x87 unit alike.

#include "Extended.h"
#include "VEKCrypt.h"

#if defined(__x86_64__) || defined(__i386__)
#include "X87Extended.h"
#endif
#if VEK_X87_EXTENDED
#endif
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Holds the extended arithmetic to exact bit patterns. A value is built from a 16-bit
// sign-and-exponent word and a 64-bit significand, put through an operation or a conversion, and
// mostly compared by those same two fields, with no tolerance. The typed tests run one set of
// tables over SoftExtended and, on x86, over X87Extended too, so the two have to agree bit for
// bit. The plain tests cover the seed constants, the stored byte order, what SoftExtended refuses
// and, where the x87 unit is used, the control word that Generate leaves behind.
template <typename Real> struct Bits {
    std::uint16_t SignExponent;
    std::uint64_t Significand;
    // The value is built only on this call, so a pattern that FromBits rejects can sit in a list
    // and throw later, inside EXPECT_THROW.
    Real Value() const { return Real::FromBits(SignExponent, Significand); }
};

// Looks at the representation and not at the value, so +0 and -0 count as different here although
// operator== takes them as equal.
template <typename Real>
testing::AssertionResult HasBits(Real x, std::uint16_t signExponent, std::uint64_t significand) {
    if (x.SignAndExponent() == signExponent && x.Significand() == significand) {
        return testing::AssertionSuccess();
    }
    // Both patterns go into the message in hexadecimal; EXPECT_TRUE on a plain bool would report
    // no more than that it was false.
    return testing::AssertionFailure()
           << std::hex << std::uppercase << "got " << x.SignAndExponent() << " " << x.Significand()
           << ", expected " << signExponent << " " << significand;
}

// Copies the representation: a cast from the integer would convert its numeric value, and reading
// it through a double pointer would break the aliasing rules.
double DoubleOf(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The inverse of DoubleOf. Comparing these bits tells 0.0 from -0.0, which == on doubles does not.
std::uint64_t BitsOf(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Empty because the tests share no state; it exists to carry the type parameter, which each test
// body reads as TypeParam.
template <typename Real> class ExtendedArithmetic : public testing::Test {};

#if defined(__x86_64__) || defined(__i386__)
using ArithmeticTypes = testing::Types<SoftExtended, X87Extended>;
#else
using ArithmeticTypes = testing::Types<SoftExtended>;
#endif
// Every TYPED_TEST below is instantiated once for each type in this list, so a row added to a
// table must hold for all of them.
TYPED_TEST_SUITE(ExtendedArithmetic, ArithmeticTypes);

} // namespace

TYPED_TEST(ExtendedArithmetic, OperationsRoundToNearestWithTiesToEven) {
    using Real = TypeParam;
    struct Case {
        // One of '+', '-', '*' or '/'.
        char Op;
        // Bit 15 is the sign, the low 15 bits are the exponent with a bias of 0x3FFF. A normal
        // significand keeps its leading one in bit 63, so its unit is worth 2^(exponent - 0x3FFF -
        // 63). Exponent 0 is scaled like exponent 1, which makes the smallest subnormal 2^-16445.
        std::uint16_t AExponent;
        std::uint64_t ASignificand;
        std::uint16_t BExponent;
        std::uint64_t BSignificand;
        // The expected pattern, worked through for a subnormal: 0x017F and 0x3E6F stand for
        // 2^-16000 and 2^-400. Their product 2^-16400 is 2^45 units of 2^-16445, hence exponent 0
        // and significand 0x0000200000000000.
        std::uint16_t ResultExponent;
        std::uint64_t ResultSignificand;
    };
    // From extended_vectors.py, which rounds the exact rational results.
    const Case cases[] = {
        {'+', 0x3FFF, 0x8000000000000000ull, 0x3FBF, 0x8000000000000000ull, 0x3FFF,
         0x8000000000000000ull}, // 1 + 2^-64: a tie, stays at the even 1
        {'+', 0x3FFF, 0x8000000000000001ull, 0x3FBF, 0x8000000000000000ull, 0x3FFF,
         0x8000000000000002ull}, // (1 + 2^-63) + 2^-64: a tie, up to even
        {'+', 0x3FFF, 0xFFFFFFFFFFFFFFFFull, 0x3FBF, 0x8000000000000000ull, 0x4000,
         0x8000000000000000ull}, // (2 - 2^-63) + 2^-64: carries into the exponent
        {'+', 0x3FFF, 0x8000000000000000ull, 0x3FBF, 0x8000000000000001ull, 0x3FFF,
         0x8000000000000001ull}, // 1 + 2^-64 + 2^-127: just above a tie, up
        {'-', 0x3FFF, 0x8000000000000000ull, 0x3FBE, 0x8000000000000000ull, 0x3FFF,
         0x8000000000000000ull}, // 1 - 2^-65: a tie between 1 - 2^-64 and 1
        {'-', 0x3FFF, 0x8000000000000000ull, 0x3FBE, 0xC000000000000000ull, 0x3FFE,
         0xFFFFFFFFFFFFFFFFull}, // 1 - 3 * 2^-66: just below the tie
        {'-', 0x3FFF, 0x8000000000000000ull, 0x3F37, 0x8000000000000000ull, 0x3FFF,
         0x8000000000000000ull}, // 1 - 2^-200: far below, rounds back to 1
        {'+', 0x3FFF, 0xFFFFFFFFFFFFFFFFull, 0x3F37, 0x8000000000000000ull, 0x3FFF,
         0xFFFFFFFFFFFFFFFFull}, // (2 - 2^-63) + 2^-200
        {'-', 0x4008, 0xF9D0000000000000ull, 0x4008, 0xF9CFFFFFFFFFFFFFull, 0x3FC9,
         0x8000000000000000ull}, // cancellation to one ulp
        {'+', 0x0000, 0x7FFFFFFFFFFFFFFFull, 0x0000, 0x0000000000000001ull, 0x0001,
         0x8000000000000000ull}, // two subnormals add up to the smallest normal
        {'-', 0x0001, 0x8000000000000001ull, 0x0001, 0x8000000000000000ull, 0x0000,
         0x0000000000000001ull}, // a difference of normals that is subnormal
        {'*', 0x3FFF, 0x8000000000000001ull, 0x3FFF, 0x8000000000000001ull, 0x3FFF,
         0x8000000000000002ull}, // (1 + 2^-63)^2: the 2^-126 is dropped
        {'*', 0x3FFF, 0x8000000080000000ull, 0x3FFF, 0x8000000080000000ull, 0x3FFF,
         0x8000000100000000ull}, // (1 + 2^-32)^2: a tie, stays even
        {'*', 0x3FFF, 0x80000000C0000000ull, 0x3FFF, 0x8000000100000000ull, 0x3FFF,
         0x80000001C0000002ull}, // a tie that rounds up
        {'*', 0x3FFF, 0xFFFFFFFFFFFFFFFFull, 0x3FFF, 0xFFFFFFFFFFFFFFFFull, 0x4000,
         0xFFFFFFFFFFFFFFFEull}, // (2 - 2^-63)^2
        {'*', 0x017F, 0x8000000000000000ull, 0x3E6F, 0x8000000000000000ull, 0x0000,
         0x0000200000000000ull}, // 2^-16400: subnormal, exact
        {'*', 0x2000, 0x8000000000000001ull, 0x1FFE, 0x8000000000000001ull, 0x0000,
         0x2000000000000001ull}, // a subnormal just above a tie, up
        {'*', 0x017F, 0x8000000000000000ull, 0x3E41, 0x8000000000000000ull, 0x0000,
         0x0000000000000000ull}, // half the smallest subnormal: ties to 0
        {'*', 0x017F, 0xC000000000000000ull, 0x3E41, 0x8000000000000000ull, 0x0000,
         0x0000000000000001ull}, // 0.75 of the smallest subnormal: up to it
        {'*', 0xBFFF, 0x8000000000000000ull, 0x0000, 0x0000000000000005ull, 0x8000,
         0x0000000000000005ull}, // a negative subnormal
        {'*', 0x017F, 0xFFFFFFFFFFFFFFFFull, 0x3E80, 0x8000000000000000ull, 0x0001,
         0x8000000000000000ull}, // a tie just below the smallest normal rounds up to it
        {'/', 0x3FFF, 0x8000000000000000ull, 0x4000, 0xC000000000000000ull, 0x3FFD,
         0xAAAAAAAAAAAAAAABull}, // 1/3
        {'/', 0x4000, 0x8000000000000000ull, 0x4000, 0xC000000000000000ull, 0x3FFE,
         0xAAAAAAAAAAAAAAABull}, // 2/3
        {'/', 0xBFFF, 0x8000000000000000ull, 0x4001, 0xE000000000000000ull, 0xBFFC,
         0x9249249249249249ull}, // -1/7
        {'/', 0x3FFD, 0xA2F9836E4E441529ull, 0x3FF5, 0x83126E978D4FDF3Bull, 0x4007,
         0x9F27AA59B86E7CABull}, // seed A over seed B
        {'/', 0x3FFF, 0xFFFFFFFFFFFFFFFFull, 0x3FFF, 0x8000000000000001ull, 0x3FFF,
         0xFFFFFFFFFFFFFFFDull}, // (2 - 2^-63) / (1 + 2^-63)
        {'/', 0x0003, 0x8000000000000000ull, 0x4013, 0x8000000000000000ull, 0x0000,
         0x0000200000000000ull}, // 2^-16400: a subnormal quotient
        {'/', 0x0000, 0x0000600000000000ull, 0x402D, 0x8000000000000000ull, 0x0000,
         0x0000000000000002ull}, // 1.5 times the smallest subnormal: a tie, up to even
        {'/', 0x017F, 0x8000000000000000ull, 0x7E7F, 0x8000000000000000ull, 0x0000,
         0x0000000000000000ull}, // underflows to zero
        {'/', 0x0000, 0x0000000000000003ull, 0x3FFF, 0xC000000000000000ull, 0x0000,
         0x0000000000000002ull}, // a subnormal over 1.5
    };
    for (const Case& c : cases) {
        const Real a = Real::FromBits(c.AExponent, c.ASignificand);
        const Real b = Real::FromBits(c.BExponent, c.BSignificand);
        // Whatever is not '+', '-' or '*' is divided, so a new operator in the table needs its own
        // branch here.
        const Real result = c.Op == '+' ? a + b : c.Op == '-' ? a - b : c.Op == '*' ? a * b : a / b;
        // The operands are added to the message because the loop gives no row number; they are
        // what identifies the failing case.
        EXPECT_TRUE(HasBits(result, c.ResultExponent, c.ResultSignificand))
            << std::hex << std::uppercase << c.AExponent << " " << c.ASignificand << " " << c.Op
            << " " << c.BExponent << " " << c.BSignificand;
    }
}

// Narrowing keeps 53 of the 64 significand bits for a normal double, so the low 11 bits are
// rounded away and 0x400 is exactly half a unit. In 0x8000000000000C00 the part above them is odd
// (0x800) and the rest is 0x400: a tie, which goes up to the even neighbour and gives a double
// ending in 2. Subnormal results lose more bits, so their ties sit higher up.
TYPED_TEST(ExtendedArithmetic, NarrowsToDoubleWithTiesToEven) {
    using Real = TypeParam;
    struct Case {
        std::uint16_t SignExponent;
        std::uint64_t Significand;
        // Kept as bits so that subnormals and zeros are compared exactly.
        std::uint64_t Double;
    };
    // From extended_vectors.py.
    const Case cases[] = {
        {0x3FFF, 0x8000000000000400ull, 0x3FF0000000000000ull}, // 1 + 2^-53: a tie, down to 1
        {0x3FFF, 0x8000000000000C00ull, 0x3FF0000000000002ull}, // 1 + 3 * 2^-53: a tie, up
        {0x3FFF, 0xFFFFFFFFFFFFFC00ull,
         0x4000000000000000ull}, // 2 - 2^-53: a tie that carries into the exponent
        {0x3BCD, 0xC000000000000000ull,
         0x0000000000000002ull}, // 1.5 * 2^-1074: a subnormal tie, up to 2^-1073
        {0x3BCC, 0x8000000000000000ull,
         0x0000000000000000ull}, // 2^-1075: a tie between 0 and the smallest subnormal
        {0x3BCC, 0x8000000000000001ull, 0x0000000000000001ull}, // just above it
        {0x3C00, 0xFFFFFFFFFFFFFFFFull,
         0x0010000000000000ull}, // rounds up to the smallest normal double
        {0x43FE, 0xFFFFFFFFFFFFFBFFull,
         0x7FEFFFFFFFFFFFFFull}, // just below the overflow: the largest double
        {0x3FFD, 0xA2F9836E4E441529ull, 0x3FD45F306DC9C883ull}, // seed A
    };
    for (const Case& c : cases) {
        const Real x = Real::FromBits(c.SignExponent, c.Significand);
        EXPECT_EQ(BitsOf(x.ToDouble()), c.Double)
            << std::hex << c.SignExponent << " " << c.Significand;
        // Rounding to nearest even is symmetric about zero, so setting the sign may change nothing
        // but bit 63 of the result. The row that rounds to 0 must therefore give -0 here.
        const Real negative = Real::FromBits(c.SignExponent | 0x8000, c.Significand);
        EXPECT_EQ(BitsOf(negative.ToDouble()), c.Double | (1ull << 63));
    }
}

TYPED_TEST(ExtendedArithmetic, ConvertsIntegersAndDoublesExactly) {
    using Real = TypeParam;
    EXPECT_TRUE(HasBits(Real::FromInt(0), 0, 0));
    EXPECT_TRUE(HasBits(Real::FromInt(1), 0x3FFF, 1ull << 63));
    // 3 is 1.5 * 2^1: exponent 0x3FFF + 1 with the sign bit set gives 0xC000, and 1.5 is the two
    // top bits of the significand.
    EXPECT_TRUE(HasBits(Real::FromInt(-3), 0xC000, 3ull << 62));
    EXPECT_TRUE(HasBits(Real::FromInt(65536), 0x400F, 1ull << 63));
    // 2^63 - 1 has 63 one bits, the highest worth 2^62. Moved up to bit 63 they leave the lowest
    // bit clear, and the exponent is 0x3FFF + 62 = 0x403D.
    EXPECT_TRUE(
        HasBits(Real::FromInt(std::numeric_limits<std::int64_t>::max()), 0x403D, ~0ull >> 1 << 1));
    // The magnitude 2^63 has no positive counterpart in int64_t, so a conversion that simply
    // negated its argument would overflow on this input.
    EXPECT_TRUE(
        HasBits(Real::FromInt(std::numeric_limits<std::int64_t>::min()), 0xC03E, 1ull << 63));
    EXPECT_TRUE(HasBits(Real::FromDouble(0.75), 0x3FFE, 3ull << 62));
    EXPECT_TRUE(HasBits(Real::FromDouble(-0.0), 0x8000, 0));
    // Subnormal as a double but normal here, since the wider exponent range reaches far below
    // 2^-1074. The conversion has to shift the leading one up to bit 63 and lower the exponent to
    // match.
    EXPECT_TRUE(HasBits(Real::FromDouble(0x1p-1074), 0x3FFF - 1074, 1ull << 63));
    EXPECT_TRUE(HasBits(Real::FromDouble(0x1.8p-1030), 0x3FFF - 1030, 3ull << 62));
    // The 53 one bits of the largest double fill the top of the significand and leave the low 11
    // bits zero, hence the ending F800.
    EXPECT_TRUE(
        HasBits(Real::FromDouble(DoubleOf(0x7FEFFFFFFFFFFFFFull)), 0x43FE, 0xFFFFFFFFFFFFF800ull));
}

// Differs from truncation only for negative values with a fraction: any of them, however tiny,
// must go down to the next integer, so -2^-100 gives -1 and not 0.
TYPED_TEST(ExtendedArithmetic, FloorRoundsTowardsMinusInfinity) {
    using Real = TypeParam;
    const struct {
        Real Value;
        std::int64_t Floor;
    } cases[] = {
        {Real::FromDouble(0.5), 0},
        {Real::FromDouble(-0.5), -1},
        {Real::FromInt(-1), -1},
        {Real::FromDouble(-0x1p-100), -1},
        {Real::FromBits(0x8000, 1), -1}, // the smallest negative subnormal
        {Real::FromBits(0x0000, 1), 0},
        {Real::FromDouble(0x1p62 + 0.5), std::int64_t{1} << 62},
        {Real::FromBits(0x403D, ~0ull), std::numeric_limits<std::int64_t>::max()}, // 2^63 - 0.5
        {Real::FromBits(0xC03D, ~0ull), std::numeric_limits<std::int64_t>::min()}, // -2^63 + 0.5
        {Real::FromInt(std::numeric_limits<std::int64_t>::min()),
         std::numeric_limits<std::int64_t>::min()},
        {Real::FromDouble(998.9999999), 998},
    };
    for (const auto& c : cases) {
        // The double is there only for the message and may itself be rounded: 2^63 - 0.5 would
        // show as 2^63.
        EXPECT_EQ(c.Value.Floor(), c.Floor) << c.Value.ToDouble();
    }
}

TYPED_TEST(ExtendedArithmetic, ZerosKeepTheirSignsAndCompareEqual) {
    using Real = TypeParam;
    const Real zero = Real::FromInt(0);
    const Real minusZero = Real::FromDouble(-0.0);
    const Real x = Real::FromDouble(0.3);
    // HasBits is needed for the signs in this test, because == would accept either zero.
    EXPECT_TRUE(HasBits(x - x, 0, 0)) << "an exact cancellation gives +0";
    EXPECT_TRUE(HasBits(Real::FromInt(0) - x + x, 0, 0));
    EXPECT_TRUE(HasBits(minusZero + minusZero, 0x8000, 0));
    // Subtracting +0 works like adding -0, and two negative zeros add up to -0. With +0 on the
    // left, as in the next line, the signs differ and the result is +0.
    EXPECT_TRUE(HasBits(minusZero - zero, 0x8000, 0));
    EXPECT_TRUE(HasBits(zero - zero, 0, 0));
    EXPECT_TRUE(HasBits(minusZero * x, 0x8000, 0));
    // The divisor is -0.3, so the quotient is a zero that takes the negative sign.
    EXPECT_TRUE(HasBits(zero / (zero - x), 0x8000, 0));
    EXPECT_TRUE(minusZero == zero);
    // An ordering that went by the sign bit alone would put -0 below +0 and fail here.
    EXPECT_FALSE(minusZero < zero);
    EXPECT_TRUE(minusZero >= zero);
}

TYPED_TEST(ExtendedArithmetic, ComparesByValue) {
    using Real = TypeParam;
    // Must stay strictly ascending and free of equal values, since the positions serve as the
    // expected answers below. The neighbours are chosen close: the largest subnormal stands next
    // to the smallest normal, and the last value below 1 next to 1.
    const Real ordered[] = {
        Real::FromInt(-2),
        Real::FromDouble(-1.5),
        Real::FromBits(0x8000, 7),
        Real::FromInt(0),
        Real::FromBits(0x0000, 1),
        Real::FromBits(0x0000, ~0ull >> 1),
        Real::FromBits(0x0001, 1ull << 63),
        Real::FromDouble(0.5),
        Real::FromBits(0x3FFE, ~0ull),
        Real::FromInt(1),
        Real::FromInt(1000),
    };
    const int count = sizeof ordered / sizeof ordered[0];
    for (int i = 0; i < count; ++i) {
        // Runs over all 121 pairs, so each comparison is also tried with its operands swapped and
        // with a value against itself.
        for (int j = 0; j < count; ++j) {
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " < " << j;
            EXPECT_EQ(ordered[i] >= ordered[j], i >= j) << i << " >= " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " == " << j;
        }
    }
}

TEST(Extended, SeedConstantsHaveTheirFixedBits) {
    // Bits as fixed for the format; the doubles are their nearest neighbours.
    EXPECT_EQ(SeedValueA().SignAndExponent(), 0x3FFD);
    EXPECT_EQ(SeedValueA().Significand(), 0xA2F9836E4E441529ull);
    // Exact equality is meant: the literal is itself read as the nearest double, so a constant
    // that narrows to a neighbouring double fails.
    EXPECT_EQ(SeedValueA().ToDouble(), 0.31830988618379067);
    EXPECT_EQ(SeedValueB().ToDouble(), 0.001);
    EXPECT_EQ(StepIncrement().ToDouble(), 1e-8);
}

TEST(Extended, StoresTenBytesSignificandFirst) {
    std::uint8_t bytes[10];
    (Extended::FromInt(3) / Extended::FromInt(4)).ToBytes(bytes);
    // 3/4 is 1.5 * 2^-1, so the exponent word is 0x3FFE and the significand 0xC000000000000000.
    // Both are stored lowest byte first, the significand's eight bytes ahead of the exponent's
    // two.
    const std::uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFE, 0x3F};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 10));
    // The significand bytes all differ, so any swap among them shows. The two exponent bytes are
    // equal, and their order is settled by FE before 3F in the first pattern.
    Extended::FromBits(0xBFBF, 0x8123456789ABCDEFull).ToBytes(bytes);
    const std::uint8_t spread[10] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81, 0xBF, 0xBF};
    EXPECT_EQ(0, std::memcmp(bytes, spread, 10));
}

// The type of the exception is part of what is checked: invalid_argument for a malformed pattern,
// domain_error for an operand without a usable result, overflow_error for a result out of range.
TEST(SoftExtended, RefusesWhatCannotHappenInsteadOfImitatingIt) {
    // Infinities, NaNs, unnormals and pseudo-denormals.
    for (const auto& bits :
         {Bits<SoftExtended>{0x7FFF, 1ull << 63}, Bits<SoftExtended>{0xFFFF, 3ull << 62},
          Bits<SoftExtended>{0x3FFF, 1ull << 62}, Bits<SoftExtended>{0x0000, 1ull << 63}}) {
        // Value() has to be called inside the macro, as it is the call to FromBits that throws.
        EXPECT_THROW(bits.Value(), std::invalid_argument) << std::hex << bits.SignExponent;
    }
    EXPECT_THROW(SoftExtended::FromDouble(std::numeric_limits<double>::infinity()),
                 std::domain_error);
    EXPECT_THROW(SoftExtended::FromDouble(std::numeric_limits<double>::quiet_NaN()),
                 std::domain_error);

    // The largest finite value: the next exponent, 0x7FFF, is refused above.
    const SoftExtended largest = SoftExtended::FromBits(0x7FFE, ~0ull);
    const SoftExtended one = SoftExtended::FromInt(1);
    EXPECT_THROW(one / SoftExtended::FromInt(0), std::domain_error);
    EXPECT_THROW(largest * SoftExtended::FromInt(2), std::overflow_error);
    EXPECT_THROW(largest / SoftExtended::FromDouble(0.5), std::overflow_error);
    // Half an ulp above the largest value rounds to even, out of range.
    EXPECT_THROW(largest + SoftExtended::FromBits(0x7FFE - 64, 1ull << 63), std::overflow_error);
    // One unit in the last place of the largest value has exponent 0x7FFE - 63, so this addend is
    // a quarter of it and rounds away, leaving the largest value itself.
    EXPECT_TRUE(HasBits(largest + SoftExtended::FromBits(0x7FFE - 65, 1ull << 63), 0x7FFE, ~0ull));

    // The tie at the top of the double range rounds up, out of it.
    EXPECT_THROW(SoftExtended::FromBits(0x43FE, 0xFFFFFFFFFFFFFC00ull).ToDouble(),
                 std::overflow_error);
    EXPECT_THROW(largest.ToDouble(), std::overflow_error);
    // 2^63, one more than int64_t can hold.
    EXPECT_THROW(SoftExtended::FromBits(0x403E, 1ull << 63).Floor(), std::overflow_error);
    // With this exponent the last significand bit is worth 1, so the value is -2^63 - 1, the first
    // integer below the range. -2^63 itself still fits and is checked in the floor test.
    EXPECT_THROW(SoftExtended::FromBits(0xC03E, (1ull << 63) | 1).Floor(), std::overflow_error);
}

#if VEK_X87_EXTENDED
TEST(Extended, GenerateSetsExtendedPrecision) {
    // The control word is state of the running thread that outlasts this test, so it is saved here
    // and put back before the expectations.
    const std::uint16_t original = X87ControlWord();
    // Only the precision bits are replaced. The rounding bits remain as they were, which lets the
    // check of 0xC00 compare against the original word.
    SetX87ControlWord((original & ~X87PrecisionBits) | X87DoublePrecision);

    // Under double precision 1 + 2^-63 would round back to 1.
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    volatile std::uint64_t significand = 1ull << 63; // keeps the sum from being folded
    // Must be computed between Generate and the restoring of the control word, because the sum is
    // rounded by the precision in force at that moment.
    const Extended sum = Extended::FromInt(1) + Extended::FromBits(0x3FFF - 63, significand);
    const std::uint16_t after = X87ControlWord();
    SetX87ControlWord(original);

    // Extended precision is the setting with both precision bits on, so the masked word must equal
    // the mask.
    EXPECT_EQ(after & X87PrecisionBits, X87PrecisionBits);
    EXPECT_EQ(after & 0xC00, original & 0xC00) << "the rounding mode must stay untouched";
    // 1 + 2^-63 needs all 64 significand bits; rounded to 53 bits, the final 1 would be gone.
    EXPECT_EQ(sum.Significand(), 0x8000000000000001ull);
}
#endif
