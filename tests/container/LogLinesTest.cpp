#include "LogLines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// A code point as UTF-8, so that the tables below can name characters by
// number; the escaped forms are written out byte by byte.
std::string Utf8(char32_t codePoint) {
    std::string bytes;
    if (codePoint < 0x80) {
        bytes += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        bytes += static_cast<char>(0xC0 | (codePoint >> 6));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        bytes += static_cast<char>(0xE0 | (codePoint >> 12));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (codePoint >> 18));
        bytes += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return bytes;
}

std::string Named(char32_t codePoint) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(codePoint));
    return name;
}

} // namespace

TEST(ShownPath, EscapesWhatChangesHowALineReadsAndNothingElse) {
    // The first and last code point of every escaped range, and the single
    // ones: controls, the line and paragraph separators, format characters.
    const std::vector<std::pair<char32_t, std::string>> escaped = {
        {0x0000, "\\x00"},
        {0x001F, "\\x1f"},
        {0x007F, "\\x7f"},
        {0x0085, "\\xc2\\x85"}, // next line
        {0x009F, "\\xc2\\x9f"},
        {0x00AD, "\\xc2\\xad"}, // soft hyphen
        {0x0600, "\\xd8\\x80"},
        {0x0605, "\\xd8\\x85"},
        {0x061C, "\\xd8\\x9c"}, // Arabic letter mark
        {0x06DD, "\\xdb\\x9d"},
        {0x070F, "\\xdc\\x8f"},
        {0x0890, "\\xe0\\xa2\\x90"},
        {0x0891, "\\xe0\\xa2\\x91"},
        {0x08E2, "\\xe0\\xa3\\xa2"},
        {0x180E, "\\xe1\\xa0\\x8e"},
        {0x200B, "\\xe2\\x80\\x8b"}, // zero width space
        {0x200D, "\\xe2\\x80\\x8d"}, // zero width joiner
        {0x200E, "\\xe2\\x80\\x8e"}, // left-to-right mark
        {0x200F, "\\xe2\\x80\\x8f"},
        {0x2028, "\\xe2\\x80\\xa8"}, // line separator
        {0x2029, "\\xe2\\x80\\xa9"}, // paragraph separator
        {0x202A, "\\xe2\\x80\\xaa"},
        {0x202E, "\\xe2\\x80\\xae"}, // right-to-left override
        {0x2060, "\\xe2\\x81\\xa0"}, // word joiner
        {0x2064, "\\xe2\\x81\\xa4"},
        {0x2066, "\\xe2\\x81\\xa6"}, // left-to-right isolate
        {0x2069, "\\xe2\\x81\\xa9"}, // pop directional isolate
        {0x206F, "\\xe2\\x81\\xaf"},
        {0xFEFF, "\\xef\\xbb\\xbf"}, // zero width no-break space
        {0xFFF9, "\\xef\\xbf\\xb9"},
        {0xFFFB, "\\xef\\xbf\\xbb"},
        {0x110BD, "\\xf0\\x91\\x82\\xbd"},
        {0x110CD, "\\xf0\\x91\\x83\\x8d"},
        {0x13430, "\\xf0\\x93\\x90\\xb0"},
        {0x1343F, "\\xf0\\x93\\x90\\xbf"},
        {0x1BCA0, "\\xf0\\x9b\\xb2\\xa0"},
        {0x1BCA3, "\\xf0\\x9b\\xb2\\xa3"},
        {0x1D173, "\\xf0\\x9d\\x85\\xb3"},
        {0x1D17A, "\\xf0\\x9d\\x85\\xba"},
        {0xE0001, "\\xf3\\xa0\\x80\\x81"}, // language tag
        {0xE0020, "\\xf3\\xa0\\x80\\xa0"},
        {0xE007F, "\\xf3\\xa0\\x81\\xbf"}, // cancel tag
    };
    for (const auto& [codePoint, shown] : escaped) {
        EXPECT_EQ(ShownPath("a" + Utf8(codePoint) + "b"), "a" + shown + "b") << Named(codePoint);
    }

    // Letters, an emoji, and the visible neighbours of the escaped ranges,
    // spaces among them, stay as they are.
    const std::vector<char32_t> kept = {0x0020, 0x007E, 0x00A0,  0x00AC, 0x00AE, 0x00E9,
                                        0x0606, 0x061B, 0x2027,  0x202F, 0x205F, 0x2070,
                                        0xFEFC, 0xFFFC, 0x1D172, 0x1F600};
    for (const char32_t codePoint : kept) {
        const std::string name = "a" + Utf8(codePoint) + "b";
        EXPECT_EQ(ShownPath(name), name) << Named(codePoint);
    }
    for (const char* name : {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "smile \xf0\x9f\x98\x80"}) {
        EXPECT_EQ(ShownPath(name), name);
    }
}
