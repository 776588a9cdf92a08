#include "CryptTestSupport.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The values of the cycle read from start on.
std::vector<int> CycleFrom(const TableEntry* table, int start, int count) {
    std::vector<int> values;
    for (int v = start; static_cast<int>(values.size()) < count; v = table[v].Succ) {
        values.push_back(v);
    }
    return values;
}

} // namespace

TEST(Table, FixedTableMatchesTheIndependentHash) {
    // Hash from an independent implementation of the generator.
    const auto column = SuccColumn(FixedCrypt().Table);
    EXPECT_EQ(Sha256Hex(column.data(), column.size()),
              "b4bd84b33faaf7de278973fa8f546c04172da7cf9772fb37272b9ff57ad1b7f3");
    EXPECT_EQ(CycleDefect(FixedCrypt().Table), "");
}

TEST(Table, GenerateIsRepeatableAndReusesTheBlock) {
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    const TableEntry* block = crypt.Table;
    crypt.Table[7].Succ ^= 1; // damage it: the second call must rebuild every entry
    crypt.Generate(SeedValueA());
    EXPECT_EQ(crypt.Table, block);
    EXPECT_EQ(0, std::memcmp(crypt.Table, FixedCrypt().Table, sizeof(TableEntry) * TableSize));
}

TEST(Table, ResetCycleLinksTheEnds) {
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    crypt.ResetCycle();
    EXPECT_EQ(crypt.Table[65535].Succ, 0);
    EXPECT_EQ(crypt.Table[0].Pred, 65535);
    EXPECT_EQ(crypt.Table[41].Succ, 42);
    EXPECT_EQ(crypt.Table[41].Pred, 40);
    EXPECT_EQ(CycleDefect(crypt.Table), "");
}

struct SwapCase {
    int j, b;
    int start;
    std::vector<int> expected; // the cycle from start after the swap
};

TEST(Table, SwapNodesExchangesPlacesInTheCycle) {
    const std::vector<SwapCase> cases = {
        {5, 5, 3, {3, 4, 5, 6, 7}},                 // same value: nothing changes
        {5, 6, 3, {3, 4, 6, 5, 7, 8}},              // b follows j
        {6, 5, 3, {3, 4, 6, 5, 7, 8}},              // b precedes j
        {5, 7, 3, {3, 4, 7, 6, 5, 8, 9}},           // one value between
        {7, 5, 3, {3, 4, 7, 6, 5, 8, 9}},           // the same, other order
        {10, 100, 9, {9, 100, 11, 12}},             // far apart
        {65535, 0, 65534, {65534, 0, 65535, 1, 2}}, // neighbours across the wrap
    };
    for (const SwapCase& c : cases) {
        VEKCrypt crypt;
        crypt.Generate(SeedValueA());
        crypt.ResetCycle();
        crypt.SwapNodes(static_cast<std::uint16_t>(c.j), static_cast<std::uint16_t>(c.b));
        EXPECT_EQ(CycleFrom(crypt.Table, c.start, static_cast<int>(c.expected.size())),
                  c.expected)
            << "SwapNodes(" << c.j << ", " << c.b << ")";
        if (c.j == 10) {
            EXPECT_EQ(CycleFrom(crypt.Table, 99, 3), (std::vector<int>{99, 10, 101}));
        }
        EXPECT_EQ(CycleDefect(crypt.Table), "");
    }
}

TEST(Table, MixNextStaysInUnitInterval) {
    GeneratorState state{SeedValueA(), SeedValueB()};
    const Extended zero = Extended::FromInt(0);
    const Extended one = Extended::FromInt(1);
    for (int i = 0; i < 200000; ++i) {
        const Extended r = VEKCrypt::MixNext(state);
        ASSERT_TRUE(r >= zero && r < one) << "call " << i;
    }
}

TEST(Table, MixNextRecoversFromASmallNegativeValue) {
    // The state a rejected attempt leaves when the value lay just below an
    // integer and rounded up to it as a double.
    const Extended zero = Extended::FromInt(0);
    const Extended one = Extended::FromInt(1);
    for (std::uint64_t significand : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        GeneratorState state{Extended::FromBits(0x8000 | (0x3FFF - 60), significand),
                             SeedValueB()};
        const Extended r = VEKCrypt::MixNext(state);
        EXPECT_TRUE(r >= zero && r < one);
    }
}

TEST(Table, MixNextTakesTheFloorOfTheValueRoundedToADouble) {
    // 1 - 2^-63 divided by 1 plus 1 is 2 - 2^-63, which rounds to 2.0 as a
    // double: the floor is 2 and the attempt must be rejected with a small
    // negative value. A floor taken in extended would accept it at once.
    GeneratorState state{Extended::FromBits(0x3FFE, 0xFFFFFFFFFFFFFFFEull), Extended::FromInt(1)};
    const Extended r = VEKCrypt::MixNext(state);
    EXPECT_TRUE(r >= Extended::FromInt(0) && r < Extended::FromInt(1));
    EXPECT_TRUE(Extended::FromInt(1) + StepIncrement() < state.Divisor)
        << "the first attempt was not rejected";
}
