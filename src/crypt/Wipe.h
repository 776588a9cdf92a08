#pragma once

// Overwrites bytes that held key material with zeros, in a way the compiler
// keeps although nothing reads them afterwards.

#include <cstddef>

#ifdef _WIN32
#include <cstring>

inline void WipeBytes(void* bytes, std::size_t count) {
    std::memset(bytes, 0, count);
    // The memory counts as read from here on, so the stores above stay.
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}
#else
#include <string.h>

inline void WipeBytes(void* bytes, std::size_t count) {
    explicit_bzero(bytes, count);
}
#endif
