/*
 * Checks how a password becomes a key buffer and then a table that forms one cycle. FillKeyBuffer
 * is tested on its raw bytes, SetPassword through the table it leaves, which is compared with a
 * known hash, with another object's table or with that of another password. SetPassword has to run
 * before Table is read.
 */
#include "CryptTestSupport.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> Filled(const std::string& password) {
    // The 0xAA fill makes a byte that FillKeyBuffer leaves unwritten differ from the expected text
    // or zeros.
    std::vector<std::uint8_t> buffer(KeyBufferSize, 0xAA);
    VEKCrypt::FillKeyBuffer(password, buffer.data());
    return buffer;
}

bool SameTable(const VEKCrypt& a, const VEKCrypt& b) {
    return std::memcmp(a.Table, b.Table, sizeof(TableEntry) * TableSize) == 0;
}

} // namespace

TEST(Password, AbcMatchesTheIndependentHash) {
    // Hash from an independent implementation of the key schedule.
    VEKCrypt crypt;
    crypt.SetPassword("abc", 3, SeedValueA());
    const auto column = SuccColumn(crypt.Table);
    EXPECT_EQ(Sha256Hex(column.data(), column.size()),
              "1599af077915f665bebb717a4312b79fc867c5a0145ea128583a13268de21ed3");
    EXPECT_EQ(CycleDefect(crypt.Table), "");
}

TEST(Password, KeyBufferHoldsBackToBackCopies) {
    const auto three = Filled("abc");
    // Comparing 4 bytes takes in the zero byte after abc; 65,536 copies of 4 bytes fill the
    // 262,144 exactly.
    for (std::int32_t copy = 0; copy < 65536; ++copy) {
        ASSERT_EQ(0, std::memcmp(three.data() + 4 * copy, "abc", 4)) << "copy " << copy;
    }

    // 262,144 = 52,428 * 5 + 4: the last copy is cut before its zero byte.
    const auto four = Filled("abcd");
    for (std::int32_t copy = 0; copy < 52428; ++copy) {
        ASSERT_EQ(0, std::memcmp(four.data() + 5 * copy, "abcd", 5)) << "copy " << copy;
    }
    EXPECT_EQ(0, std::memcmp(four.data() + 5 * 52428, "abcd", 4));

    EXPECT_EQ(Filled(""), std::vector<std::uint8_t>(KeyBufferSize, 0));

    // The y sits at index 262,143, the last that fits, so the comparison shows that no closing
    // zero byte overwrites it.
    std::string huge(KeyBufferSize + 10, 'x');
    huge[KeyBufferSize - 1] = 'y';
    const auto cut = Filled(huge);
    EXPECT_EQ(cut, std::vector<std::uint8_t>(huge.begin(), huge.begin() + KeyBufferSize));
}

TEST(Password, EmptyPasswordStillGivesOneCycle) {
    VEKCrypt crypt;
    crypt.SetPassword("", 3, SeedValueA());
    EXPECT_EQ(CycleDefect(crypt.Table), "");
}

TEST(Password, SamePasswordSameTableAndBlockReused) {
    VEKCrypt first;
    first.SetPassword("Secret", 3, SeedValueA());
    const TableEntry* block = first.Table;
    // Going through another password and back shows that the table does not depend on what the
    // block held before.
    first.SetPassword("Other", 3, SeedValueA());
    first.SetPassword("Secret", 3, SeedValueA());
    EXPECT_EQ(first.Table, block);

    VEKCrypt second;
    second.SetPassword("Secret", 3, SeedValueA());
    EXPECT_TRUE(SameTable(first, second));

    VEKCrypt otherCase;
    otherCase.SetPassword("secret", 3, SeedValueA());
    EXPECT_FALSE(SameTable(first, otherCase));
    EXPECT_EQ(CycleDefect(otherCase.Table), "");

    VEKCrypt fewerRounds;
    fewerRounds.SetPassword("Secret", 1, SeedValueA());
    EXPECT_FALSE(SameTable(first, fewerRounds));
}

TEST(Password, OnlyTheFirstKeyBufferBytesCount) {
    std::string a(KeyBufferSize, 'p');
    std::string b = a + "tail that never reaches the key";
    VEKCrypt first, second;
    first.SetPassword(a, 3, SeedValueA());
    second.SetPassword(b, 3, SeedValueA());
    EXPECT_TRUE(SameTable(first, second));
}
