#include "PasswordBytes.h"

#include <gtest/gtest.h>

// Expected bytes are written out by hand from the UTF-8 encoding of the
// composed form.
TEST(PasswordBytes, ComposesAndEncodesAsUtf8) {
    const std::pair<const char*, std::string> cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},        // composed e-acute
        {"cafe\xCC\x81", "caf\xC3\xA9"},       // e plus combining acute
        {"\xEF\xAC\x81", "\xEF\xAC\x81"},      // the ligature U+FB01 stays: no compatibility folding
        {"a\xF0\x9F\x94\x91", "a\xF0\x9F\x94\x91"}, // outside the basic plane
        {"Abc 1!", "Abc 1!"},
        {"", ""},
        {"a\xFF", "a\xEF\xBF\xBD"},         // not UTF-8: the replacement character
    };
    for (const auto& [typed, expected] : cases) {
        EXPECT_EQ(PasswordBytes(typed), expected) << typed;
    }
}
