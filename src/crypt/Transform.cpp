/*
 * Replaces byte pairs, read as 16-bit values, with their neighbours in the table's cycle:
 * encryption follows Succ, decryption follows Pred through the steps in reverse.
 */
#include "Transform.h"

namespace {

// One butterfly step: the byte at j is the low half, the byte at k the high half.
template <std::uint16_t TableEntry::*Link>
inline void Substitute(const TableEntry* table, std::uint8_t* buffer, std::int64_t j,
                       std::int64_t k) {
    // With 0x34 at j and 0x12 at k the value is 0x1234; both bytes are read before either is
    // overwritten.
    const std::uint16_t value = static_cast<std::uint16_t>(buffer[j] | (buffer[k] << 8));
    const std::uint16_t next = table[value].*Link;
    buffer[j] = static_cast<std::uint8_t>(next);
    buffer[k] = static_cast<std::uint8_t>(next >> 8);
}

} // namespace

void ReferenceEncrypt(const TableEntry* table, std::uint8_t* buffer, std::int32_t length,
                      std::int32_t rounds) {
    for (std::int32_t round = 0; round < rounds; ++round) {
        ForEachEncryptStep(length, [&](std::int64_t j, std::int64_t k) {
            Substitute<&TableEntry::Succ>(table, buffer, j, k);
        });
    }
}

void ReferenceDecrypt(const TableEntry* table, std::uint8_t* buffer, std::int32_t length,
                      std::int32_t rounds) {
    for (std::int32_t round = 0; round < rounds; ++round) {
        // Steps share bytes, so each must be undone before the ones that ran ahead of it.
        ForEachDecryptStep(length, [&](std::int64_t j, std::int64_t k) {
            Substitute<&TableEntry::Pred>(table, buffer, j, k);
        });
    }
}
