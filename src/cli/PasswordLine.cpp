/*
 * Takes one password line off a descriptor and hands it back as bytes, turning UTF-16 into UTF-8
 * on the way. Both readers go through ReadByte, so after a finished line the descriptor stands
 * just past the line end. ReadTextLine gathers bytes until they form a byte-order mark or no
 * longer can, then leaves the rest to the reader for that encoding; ReadLine does not look for
 * marks.
 */
#include "PasswordLine.h"

#include <cerrno>
#include <unistd.h>

namespace {

enum class ByteRead { Byte, End, Failed };

// Retries when a signal interrupts the read, so EINTR does not reach a caller; with another error
// errno stays as read set it.
ByteRead ReadByte(int fd, unsigned char& byte) {
    for (;;) {
        const auto count = read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return ByteRead::Failed;
        }
        return count == 0 ? ByteRead::End : ByteRead::Byte;
    }
}

// Goes on with a line of bytes that starts with line.
LineRead ReadBytesLine(int fd, std::string& line) {
    for (;;) {
        unsigned char byte = 0;
        const ByteRead read = ReadByte(fd, byte);
        if (read == ByteRead::Failed) {
            return LineRead::Failed;
        }
        if (read == ByteRead::End || byte == '\n') {
            break;
        }
        // Checked before the byte is added, so a line of exactly MaxPasswordLength bytes passes
        // when "\n" comes next.
        if (line.size() == MaxPasswordLength) {
            return LineRead::TooLong;
        }
        line += static_cast<char>(byte);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return LineRead::Done;
}

// Following bytes carry six bits each and the lead byte takes what is left: for U+20AC following
// is 2 and the bytes are E2 82 AC. The caller must keep surrogates out.
void AppendUtf8(char32_t point, std::string& text) {
    if (point < 0x80) {
        text += static_cast<char>(point);
        return;
    }
    static const unsigned char Lead[] = {0, 0xC0, 0xE0, 0xF0};
    const int following = point < 0x800 ? 1 : point < 0x10000 ? 2 : 3;
    text += static_cast<char>(Lead[following] | (point >> (6 * following)));
    for (int shift = 6 * (following - 1); shift >= 0; shift -= 6) {
        text += static_cast<char>(0x80 | ((point >> shift) & 0x3F));
    }
}

// The line of UTF-16 after its mark, as UTF-8.
LineRead ReadUtf16Line(int fd, bool bigEndian, std::string& line) {
    std::u16string units;
    for (;;) {
        unsigned char pair[2] = {};
        const ByteRead first = ReadByte(fd, pair[0]);
        const ByteRead second = first == ByteRead::Byte ? ReadByte(fd, pair[1]) : first;
        if (first == ByteRead::Failed || second == ByteRead::Failed) {
            return LineRead::Failed;
        }
        if (first == ByteRead::End) {
            break;
        }
        if (second == ByteRead::End) {
            return LineRead::NotUtf16;
        }
        const char16_t unit =
            bigEndian ? char16_t(pair[0] << 8 | pair[1]) : char16_t(pair[1] << 8 | pair[0]);
        // Compared as a whole unit: U+010A holds a 0x0A byte too but must not end the line.
        if (unit == u'\n') {
            break;
        }
        // Every unit is a byte of UTF-8 at least.
        if (units.size() == MaxPasswordLength) {
            return LineRead::TooLong;
        }
        units += unit;
    }
    if (!units.empty() && units.back() == u'\r') {
        units.pop_back();
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // A pair is consumed in one turn below, so a low surrogate met here has no high one before
        // it.
        if (low ||
            (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF))) {
            return LineRead::NotUtf16;
        }
        if (high) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i steps over the low half.
            AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00), line);
        } else {
            AppendUtf8(unit, line);
        }
    }
    // One unit can become three bytes, so the limit on units does not bound the result.
    return line.size() > MaxPasswordLength ? LineRead::TooLong : LineRead::Done;
}

} // namespace

LineRead ReadLine(int fd, std::string& line) {
    line.clear();
    return ReadBytesLine(fd, line);
}

LineRead ReadTextLine(int fd, std::string& line) {
    static const std::string Utf8Mark = "\xEF\xBB\xBF";
    static const std::string Utf16Marks[] = {"\xFF\xFE", "\xFE\xFF"};
    const auto beginsMark = [&](const std::string& start) {
        for (const std::string& mark : {Utf8Mark, Utf16Marks[0], Utf16Marks[1]}) {
            if (start.size() < mark.size() && mark.compare(0, start.size(), start) == 0) {
                return true;
            }
        }
        return false;
    };
    // Byte by byte while the line may still begin with a mark, so that a
    // mark is gone before the line's length counts.
    line.clear();
    // An empty line counts as a possible start, so at least one byte is asked for. EF BB 41 leaves
    // the loop as three bytes that are no mark, and they stay in line as part of the password.
    while (beginsMark(line)) {
        unsigned char byte = 0;
        const ByteRead read = ReadByte(fd, byte);
        if (read == ByteRead::Failed) {
            return LineRead::Failed;
        }
        if (read == ByteRead::End || byte == '\n') {
            return LineRead::Done; // a line of a mark's first bytes only
        }
        line += static_cast<char>(byte);
    }
    if (line == Utf16Marks[0] || line == Utf16Marks[1]) {
        const bool bigEndian = line == Utf16Marks[1];
        line.clear();
        return ReadUtf16Line(fd, bigEndian, line);
    }
    if (line == Utf8Mark) {
        line.clear();
    }
    return ReadBytesLine(fd, line);
}
