#include "PasswordRule.h"

#include <cstddef>

// Qt's lupdate finds the texts by this mark; here they stay in English.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace {

constexpr char32_t NotDecoded = 0xFFFFFFFF;

// The code point that starts at text[at], moving at past it; NotDecoded for
// a sequence that is no UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut
// short).
char32_t NextCodePoint(const std::string& text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at++);
    if (lead < 0x80) {
        return lead;
    }
    // The bytes that follow the lead, and the least code point that needs
    // them: anything smaller is an overlong form.
    const std::size_t following = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    const char32_t smallest = following == 3 ? 0x10000 : following == 2 ? 0x800 : 0x80;
    if (lead < 0xC2 || lead > 0xF4) {
        return NotDecoded;
    }
    char32_t point = lead & (0x3F >> following);
    for (std::size_t left = following; left > 0; --left, ++at) {
        if (at == text.size() || (byte(at) & 0xC0) != 0x80) {
            return NotDecoded;
        }
        point = point << 6 | (byte(at) & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return NotDecoded;
    }
    return point;
}

PasswordFault FaultOf(char32_t point) {
    switch (point) {
    case NotDecoded:
        return PasswordFault::NotUtf8;
    case U'\t':
        return PasswordFault::Tab;
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
        return PasswordFault::LineBreak;
    default:
        break;
    }
    const bool control = point < 0x20 || (point >= 0x7F && point <= 0x9F);
    return control ? PasswordFault::ControlCharacter : PasswordFault::None;
}

} // namespace

std::string WithoutFinalLineBreak(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

PasswordFault FindPasswordFault(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const PasswordFault fault = FaultOf(NextCodePoint(text, at));
        if (fault != PasswordFault::None) {
            return fault;
        }
    }
    return PasswordFault::None;
}

const char* PasswordFaultText(PasswordFault fault) {
    switch (fault) {
    case PasswordFault::None:
        break;
    case PasswordFault::NotUtf8:
        return QT_TRANSLATE_NOOP("PasswordRule", "a password must be UTF-8 text");
    case PasswordFault::LineBreak:
        return QT_TRANSLATE_NOOP("PasswordRule", "a password cannot hold a line break");
    case PasswordFault::Tab:
        return QT_TRANSLATE_NOOP("PasswordRule", "a password cannot hold a tab");
    case PasswordFault::ControlCharacter:
        return QT_TRANSLATE_NOOP("PasswordRule", "a password cannot hold control characters");
    }
    return "";
}
