#pragma once

// The butterfly transform written as plainly as its definition. It is the
// reference that any faster version must match byte for byte.

#include "VEKCrypt.h"

#include <cstdint>

// Partner of position j at stride s (1 <= s < n): one stride on, round the end.
inline std::int64_t PartnerIndex(std::int64_t j, std::int64_t s, std::int64_t n) {
    return j + s < n ? j + s : j + s - n;
}

// Calls step(j, k) for every butterfly step of one round of Encrypt, in
// order. Strides are 64-bit so that every length up to 2^31 - 1 ends its
// passes at the last power of two below it.
template <typename Step>
void ForEachEncryptStep(std::int64_t n, Step&& step) {
    for (std::int64_t s = 1; s < n; s *= 2) {
        for (std::int64_t c = 0; c < n; c += 2 * s) {
            for (std::int64_t j = c; j < c + s && j < n; ++j) {
                step(j, PartnerIndex(j, s, n));
            }
        }
    }
}

// The same steps in exactly the reverse order.
template <typename Step>
void ForEachDecryptStep(std::int64_t n, Step&& step) {
    std::int64_t s = 1;
    while (s < n) {
        s *= 2;
    }
    s /= 2;
    for (; s != 0; s /= 2) {
        for (std::int64_t c = ((n - 1) / (2 * s)) * (2 * s); c >= 0; c -= 2 * s) {
            for (std::int64_t j = (c + s < n ? c + s : n) - 1; j >= c; --j) {
                step(j, PartnerIndex(j, s, n));
            }
        }
    }
}

void ReferenceEncrypt(const TableEntry* table, std::uint8_t* buffer, std::int32_t length,
                      std::int32_t rounds);
void ReferenceDecrypt(const TableEntry* table, std::uint8_t* buffer, std::int32_t length,
                      std::int32_t rounds);
