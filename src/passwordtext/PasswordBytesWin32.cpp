/*
 * Takes a password through UTF-16, the only form Windows normalises. Text beyond ASCII is widened,
 * composed and narrowed again, each step asking for a length before it fills its buffer. A failed
 * conversion ends in Refuse, which throws.
 */
#include "PasswordBytes.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Call it straight after the failing call, before another Windows call can replace the last error.
[[noreturn]] void Refuse(const char* step) {
    throw std::runtime_error(std::string("The password could not be normalised (") + step +
                             ", Windows error " + std::to_string(GetLastError()) + ")");
}

} // namespace

// The same bytes as ICU gives on other systems: Windows' own normalisation
// follows the same Unicode tables, and both read invalid UTF-8 as U+FFFD.
std::string PasswordBytes(const std::string& typed) {
    // An empty password leaves here too, so the conversions below never get length 0, which
    // Windows rejects.
    if (std::all_of(typed.begin(), typed.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return typed;
    }
    const int typedLength = static_cast<int>(typed.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, typed.data(), typedLength, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    if (wideLength <= 0 ||
        MultiByteToWideChar(CP_UTF8, 0, typed.data(), typedLength, wide.data(), wideLength) !=
            wideLength) {
        Refuse("UTF-8");
    }
    // The first answer is an estimate; a short buffer is reported with the
    // length to try next.
    std::wstring composed;
    int composedLength = NormalizeString(NormalizationC, wide.data(), wideLength, nullptr, 0);
    for (int tries = 0; composedLength > 0 && tries < 10; ++tries) {
        composed.resize(static_cast<std::size_t>(composedLength));
        composedLength = NormalizeString(NormalizationC, wide.data(), wideLength, composed.data(),
                                         composedLength);
        if (composedLength > 0) {
            // The result may be shorter than the buffer; leftover zeros would otherwise become
            // password bytes.
            composed.resize(static_cast<std::size_t>(composedLength));
            break;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        // The length to try comes back negated: -12 means 12.
        composedLength = -composedLength;
    }
    if (composedLength <= 0) {
        Refuse("NFC");
    }
    // "é" typed as "e" plus a combining accent: 3 bytes became 2 wide units, composed to 1, which
    // takes 2 bytes here.
    const int bytesLength = WideCharToMultiByte(CP_UTF8, 0, composed.data(), composedLength,
                                                nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(bytesLength), '\0');
    if (bytesLength <= 0 ||
        WideCharToMultiByte(CP_UTF8, 0, composed.data(), composedLength, bytes.data(),
                            bytesLength, nullptr, nullptr) != bytesLength) {
        Refuse("UTF-8");
    }
    return bytes;
}
