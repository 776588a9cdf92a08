/*
 * Converts text both ways by calling the system twice, first to measure the result, then to fill a
 * string of that size.
 */
#pragma once

// Windows only: UTF-8 inside the program, UTF-16 at Windows' API.

#include <windows.h>

#include <string>
#include <string_view>

inline std::wstring Wide(std::string_view text) {
    // The API fails on a length of zero, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    // The size is explicit, so no terminator is counted: a surrogate pair, size 2, gives length 4.
    // CP_UTF8 requires both last arguments to be null.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}
