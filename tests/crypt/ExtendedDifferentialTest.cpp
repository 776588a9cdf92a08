// The software extended format against the x87 unit, on x86 where both
// exist: millions of random operands from the ranges the generator reaches
// and from the edges of the format, the generator's own runs, and whole
// tables built both ways. Every result must have the same ten bytes.

#include "CryptTestSupport.h"
#include "Generator.h"
#include "Sha256.h"
#include "SoftExtended.h"
#include "X87Extended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int Scale = 8; // the sanitized build runs an eighth of the operands
#else
constexpr int Scale = 1;
#endif

struct Operand {
    std::uint16_t SignExponent;
    std::uint64_t Significand;
};

constexpr std::uint16_t One = 0x3FFF;
constexpr std::uint64_t IntegerBit = 1ull << 63;

class OperandSource {
public:
    explicit OperandSource(unsigned seed) : Engine(seed) {}

    std::uint64_t Bits() { return Engine(); }
    int Below(int n) { return static_cast<int>(Engine() % static_cast<std::uint64_t>(n)); }
    std::uint16_t Sign(int negativeOneIn) {
        return Below(negativeOneIn) == 0 ? std::uint16_t{0x8000} : std::uint16_t{0};
    }

    // A normal value with this biased exponent and a random significand.
    Operand Normal(int exponent, std::uint16_t sign = 0) {
        return {static_cast<std::uint16_t>(sign | exponent), Bits() | IntegerBit};
    }

    // A significand with only its top few bits random and the rest zero:
    // sums and products of such values often fall exactly on a tie.
    std::uint64_t Sparse() {
        const int kept = 1 + Below(40);
        return ((Bits() | IntegerBit) >> (64 - kept)) << (64 - kept);
    }

    // Random bits at the top and at the bottom with zeros between: a sum or
    // product whose bits beyond the rounding point are all zero but the
    // last few, which alone decide a near-tie.
    std::uint64_t Ends() { return Sparse() | (Bits() >> (60 + Below(4))); }

    // Ones with a few random bits cleared near the top or none at all: a
    // rounding step carries through all of them into the exponent.
    std::uint64_t NearlyAllOnes() {
        const std::uint64_t holes = Below(3) == 0 ? 0 : (Bits() & Bits() & Bits()) >> 1;
        return ~holes | IntegerBit;
    }

private:
    std::mt19937_64 Engine;
};

struct Mismatches {
    std::int64_t Count = 0;
    std::vector<std::string> First;

    void Report(const std::string& what) {
        if (Count++ < 10) {
            First.push_back(what);
        }
    }
};

std::string Hex(const Operand& x) {
    char text[40];
    std::snprintf(text, sizeof text, "%04X:%016llX", x.SignExponent,
                  static_cast<unsigned long long>(x.Significand));
    return text;
}

template <typename Real> Operand BitsOf(Real x) {
    return {x.SignAndExponent(), x.Significand()};
}

bool Same(const Operand& a, const Operand& b) {
    return a.SignExponent == b.SignExponent && a.Significand == b.Significand;
}

bool Infinite(const X87Extended& x) {
    return (x.SignAndExponent() & 0x7FFF) == 0x7FFF;
}

// One operation on both, with the x87 unit's infinities standing for the
// software format's refusal to overflow.
template <typename HardOp, typename SoftOp>
void Compare(const char* name, const Operand& a, const Operand& b, HardOp hard, SoftOp soft,
             Mismatches& out) {
    const X87Extended expected = hard(X87Extended::FromBits(a.SignExponent, a.Significand),
                                      X87Extended::FromBits(b.SignExponent, b.Significand));
    auto operands = [&] { return Hex(a) + " " + name + " " + Hex(b); };
    try {
        const SoftExtended result = soft(SoftExtended::FromBits(a.SignExponent, a.Significand),
                                         SoftExtended::FromBits(b.SignExponent, b.Significand));
        if (Infinite(expected) || !Same(BitsOf(expected), BitsOf(result))) {
            out.Report(operands() + ": x87 " + Hex(BitsOf(expected)) + ", software " +
                       Hex(BitsOf(result)));
        }
    } catch (const std::overflow_error&) {
        if (!Infinite(expected)) {
            out.Report(operands() + ": software overflowed, x87 " + Hex(BitsOf(expected)));
        }
    }
}

void CompareNarrowing(const Operand& a, Mismatches& out) {
    const X87Extended hard = X87Extended::FromBits(a.SignExponent, a.Significand);
    const SoftExtended soft = SoftExtended::FromBits(a.SignExponent, a.Significand);
    const double expected = hard.ToDouble();
    std::uint64_t expectedBits;
    std::memcpy(&expectedBits, &expected, 8);
    try {
        const double result = soft.ToDouble();
        std::uint64_t resultBits;
        std::memcpy(&resultBits, &result, 8);
        if (resultBits != expectedBits) {
            out.Report("ToDouble " + Hex(a));
        }
    } catch (const std::overflow_error&) {
        if ((expectedBits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) {
            out.Report("ToDouble overflowed " + Hex(a));
        }
    }
    // Floor within the 64-bit integers, where the x87 floor is defined.
    if ((a.SignExponent & 0x7FFF) < One + 63) {
        if (hard.Floor() != soft.Floor()) {
            out.Report("Floor " + Hex(a));
        }
    }
}

void CompareAll(const Operand& a, const Operand& b, Mismatches& out) {
    Compare("+", a, b, std::plus<>(), std::plus<>(), out);
    Compare("-", a, b, std::minus<>(), std::minus<>(), out);
    Compare("*", a, b, std::multiplies<>(), std::multiplies<>(), out);
    if (b.Significand != 0) {
        Compare("/", a, b, std::divides<>(), std::divides<>(), out);
    }
    CompareNarrowing(a, out);
    const X87Extended ha = X87Extended::FromBits(a.SignExponent, a.Significand);
    const X87Extended hb = X87Extended::FromBits(b.SignExponent, b.Significand);
    const SoftExtended sa = SoftExtended::FromBits(a.SignExponent, a.Significand);
    const SoftExtended sb = SoftExtended::FromBits(b.SignExponent, b.Significand);
    if ((ha < hb) != (sa < sb) || (ha >= hb) != (sa >= sb) || (ha == hb) != (sa == sb)) {
        out.Report("comparison " + Hex(a) + " " + Hex(b));
    }
}

struct Family {
    const char* Name;
    std::function<void(OperandSource&, Operand&, Operand&)> Draw;
};

std::vector<Family> Families() {
    return {
        // The generator's own ranges: values from about 2^-60 to 1,000 of
        // either sign (a rejected attempt leaves a small negative one),
        // divisors from 0.001 to 0.003, small integers, and the doubles of
        // the floor.
        {"generator values and divisors",
         [](OperandSource& r, Operand& a, Operand& b) {
             a = r.Normal(One - 60 + r.Below(70), r.Sign(16));
             b = r.Below(4) == 0 ? Operand{static_cast<std::uint16_t>(One + r.Below(11)),
                                           (r.Bits() | IntegerBit) >> 53 << 53}
                                 : r.Normal(0x3FF5 + r.Below(2));
             if (r.Below(2) == 0) {
                 std::swap(a, b);
             }
         }},
        {"generator fractions times table sizes",
         [](OperandSource& r, Operand& a, Operand& b) {
             a = r.Normal(One - 1 - r.Below(40));
             b = {static_cast<std::uint16_t>(One + r.Below(17)), r.Sparse()};
         }},
        // Values near 1 and near 0.5: cancellations and ties in the
        // subtraction, carries over the binary point.
        {"near one",
         [](OperandSource& r, Operand& a, Operand& b) {
             const std::uint64_t near = r.Below(2) == 0
                                            ? IntegerBit + (r.Bits() >> (40 + r.Below(24)))
                                            : ~(r.Bits() >> (40 + r.Below(24)));
             a = {static_cast<std::uint16_t>(One - r.Below(2)), near};
             b = {static_cast<std::uint16_t>(r.Sign(2) | (One - r.Below(3))),
                  r.Below(2) == 0 ? r.NearlyAllOnes() : IntegerBit + r.Below(4)};
         }},
        // Sparse significands at exponents a little apart: exact ties for
        // addition and multiplication.
        {"ties",
         [](OperandSource& r, Operand& a, Operand& b) {
             const int exponent = One - 100 + r.Below(200);
             a = {static_cast<std::uint16_t>(r.Sign(4) | exponent), r.Sparse()};
             b = {static_cast<std::uint16_t>(r.Sign(4) | (exponent - 66 + r.Below(10))),
                  r.Below(2) == 0 ? r.Sparse() : r.Ends()};
             if (r.Below(3) == 0) {
                 a.Significand |= 1; // an odd last bit, to tie upwards
             }
         }},
        // Ties that the last few bits beyond the rounding point break: in
        // sums of values 57 to 66 binary places apart, and in products that
        // land a few places below the normal range.
        {"near-ties",
         [](OperandSource& r, Operand& a, Operand& b) {
             auto significand = [&] {
                 return ((r.Bits() | IntegerBit) >> 61 << 61) |
                        static_cast<std::uint64_t>(r.Below(4));
             };
             const bool sum = r.Below(2) == 0;
             const int exponent = sum ? One - 20 + r.Below(40) : 0x2000 + r.Below(0x1000);
             a = {static_cast<std::uint16_t>(exponent), significand()};
             b = {static_cast<std::uint16_t>(r.Sign(3) | (sum ? exponent - 66 + r.Below(10)
                                                              : One - exponent + 1 - r.Below(6))),
                  significand()};
         }},
        {"carries into the exponent",
         [](OperandSource& r, Operand& a, Operand& b) {
             const int exponent = One - 50 + r.Below(100);
             a = {static_cast<std::uint16_t>(exponent), r.NearlyAllOnes()};
             b = {static_cast<std::uint16_t>(r.Sign(3) | (exponent - 70 + r.Below(76))),
                  r.Below(2) == 0 ? r.Sparse() : r.NearlyAllOnes()};
         }},
        // Subnormals and normals next to them, and results that fall
        // below the normal range or to zero.
        {"near zero",
         [](OperandSource& r, Operand& a, Operand& b) {
             const int exponent = r.Below(80);
             a = exponent == 0 ? Operand{r.Sign(2), r.Bits() >> (1 + r.Below(63))}
                               : Operand{static_cast<std::uint16_t>(r.Sign(2) | exponent),
                                         r.Below(2) == 0 ? r.Bits() | IntegerBit : r.Ends()};
             b = r.Below(2) == 0
                     ? Operand{r.Sign(2), r.Bits() >> (1 + r.Below(63))}
                     : Operand{static_cast<std::uint16_t>(r.Sign(2) | (One - 70 + r.Below(140))),
                               r.Below(2) == 0 ? r.Bits() | IntegerBit : r.Ends()};
         }},
        // Huge and tiny divisors, and everything across the exponent
        // range: overflows are where the x87 unit gives infinity.
        {"whole exponent range",
         [](OperandSource& r, Operand& a, Operand& b) {
             a = r.Normal(1 + r.Below(0x7FFE), r.Sign(2));
             b = r.Normal(1 + r.Below(0x7FFE), r.Sign(2));
         }},
        {"huge and tiny divisors",
         [](OperandSource& r, Operand& a, Operand& b) {
             a = r.Normal(One - 60 + r.Below(70), r.Sign(4));
             const int spread = r.Below(16400) * (r.Below(2) == 0 ? 1 : -1);
             b = r.Normal(std::clamp(One + spread, 1, 0x7FFE), r.Sign(4));
         }},
    };
}

} // namespace

TEST(ExtendedDifferential, RandomOperandsGiveTheBitsOfTheX87Unit) {
    SetX87ExtendedPrecision();
    const int pairs = 600000 / Scale;
    unsigned seed = 1;
    for (const Family& family : Families()) {
        OperandSource source(seed++);
        Mismatches mismatches;
        for (int i = 0; i < pairs; ++i) {
            Operand a;
            Operand b;
            family.Draw(source, a, b);
            CompareAll(a, b, mismatches);
        }
        EXPECT_EQ(mismatches.Count, 0) << family.Name;
        for (const std::string& line : mismatches.First) {
            ADD_FAILURE() << family.Name << ": " << line;
        }
    }
}

TEST(ExtendedDifferential, TheGeneratorRunsTheSameOnBoth) {
    // The run that builds the fixed table and far beyond it, then runs from
    // other starting values, compared after every fraction.
    SetX87ExtendedPrecision();
    std::mt19937_64 engine(7);
    for (int run = 0; run < 8; ++run) {
        Operand value{0x3FFD, 0xA2F9836E4E441529ull};
        Operand divisor{0x3FF5, 0x83126E978D4FDF3Bull};
        if (run > 0) {
            value = {static_cast<std::uint16_t>(0x3FFF - 1 - engine() % 20), engine() | IntegerBit};
            divisor = {static_cast<std::uint16_t>(0x3FF4 + engine() % 3), engine() | IntegerBit};
        }
        BasicGeneratorState<X87Extended> hard{
            X87Extended::FromBits(value.SignExponent, value.Significand),
            X87Extended::FromBits(divisor.SignExponent, divisor.Significand)};
        BasicGeneratorState<SoftExtended> soft{
            SoftExtended::FromBits(value.SignExponent, value.Significand),
            SoftExtended::FromBits(divisor.SignExponent, divisor.Significand)};
        const int draws = (run == 0 ? 1000000 : 100000) / Scale;
        for (int i = 0; i < draws; ++i) {
            const Operand expected = BitsOf(MixNextOf(hard));
            const Operand result = BitsOf(MixNextOf(soft));
            ASSERT_TRUE(Same(expected, result) && Same(BitsOf(hard.Value), BitsOf(soft.Value)) &&
                        Same(BitsOf(hard.Divisor), BitsOf(soft.Divisor)))
                << "run " << run << ", fraction " << i << ": x87 " << Hex(expected) << ", software "
                << Hex(result);
        }
    }
}

TEST(ExtendedDifferential, TablesAreTheSameBuiltBothWays) {
    // The fixed table of the program's seed and of other seeds, and the
    // password tables built on it.
    std::mt19937_64 engine(11);
    std::vector<Operand> seeds = {{0x3FFD, 0xA2F9836E4E441529ull}};
    for (int i = 0; i < 3; ++i) {
        seeds.push_back({static_cast<std::uint16_t>(0x3FFF - engine() % 8), engine() | IntegerBit});
    }
    const std::vector<std::string> passwords = {"abc", "", "Secret", "p\xC3\xA4sswort \xE2\x82\xAC",
                                                std::string(1000, 'x')};
    SetX87ExtendedPrecision();
    VEKCrypt hard;
    VEKCrypt soft;
    // Each shuffle fills the block that this allocates.
    hard.Generate(SeedValueA());
    soft.Generate(SeedValueA());
    for (const Operand& seed : seeds) {
        const X87Extended hardSeed = X87Extended::FromBits(seed.SignExponent, seed.Significand);
        const SoftExtended softSeed = SoftExtended::FromBits(seed.SignExponent, seed.Significand);
        ShuffleFixedTable(hard, hardSeed);
        ShuffleFixedTable(soft, softSeed);
        ASSERT_EQ(SuccColumn(hard.Table), SuccColumn(soft.Table)) << "seed " << Hex(seed);
        ASSERT_EQ(CycleDefect(soft.Table), "");
        if (seed.Significand != 0xA2F9836E4E441529ull) {
            continue;
        }
        // The pinned hashes of TableTest and PasswordTest, from an
        // independent implementation, on the software path.
        const auto fixed = SuccColumn(soft.Table);
        EXPECT_EQ(Sha256Hex(fixed.data(), fixed.size()),
                  "b4bd84b33faaf7de278973fa8f546c04172da7cf9772fb37272b9ff57ad1b7f3");
        for (const std::string& password : passwords) {
            for (std::int32_t rounds = 1; rounds <= 3; rounds += 2) {
                ShuffleFixedTable(hard, hardSeed);
                hard.ApplyPassword(password, rounds);
                ShuffleFixedTable(soft, softSeed);
                soft.ApplyPassword(password, rounds);
                const auto column = SuccColumn(soft.Table);
                EXPECT_EQ(SuccColumn(hard.Table), column)
                    << "password \"" << password.substr(0, 20) << "\", rounds " << rounds;
                if (password == "abc" && rounds == 3) {
                    EXPECT_EQ(Sha256Hex(column.data(), column.size()),
                              "1599af077915f665bebb717a4312b79fc867c5a0145ea128583a13268de21ed3");
                }
            }
        }
    }
}
