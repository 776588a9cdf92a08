#pragma once

#include "VEKCrypt.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Set under an emulator (scripts/test-arm64), where the exhaustive and
// large-size tests take a reduced form.
inline bool ReducedTests() {
    static const bool reduced = std::getenv("VEK_REDUCED_TESTS") != nullptr;
    return reduced;
}

// The Succ column as 65,536 little-endian 16-bit values, the form whose
// SHA-256 pins a table.
inline std::vector<std::uint8_t> SuccColumn(const TableEntry* table) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * TableSize);
    for (std::int32_t v = 0; v < TableSize; ++v) {
        bytes.push_back(static_cast<std::uint8_t>(table[v].Succ));
        bytes.push_back(static_cast<std::uint8_t>(table[v].Succ >> 8));
    }
    return bytes;
}

// Empty when the table is one single cycle with Pred the inverse of Succ;
// otherwise says what is wrong.
inline std::string CycleDefect(const TableEntry* table) {
    for (std::int32_t v = 0; v < TableSize; ++v) {
        if (table[table[v].Succ].Pred != v || table[table[v].Pred].Succ != v) {
            return "Pred is not the inverse of Succ at " + std::to_string(v);
        }
    }
    std::vector<bool> seen(TableSize, false);
    std::uint16_t v = 0;
    for (std::int32_t step = 0; step < TableSize; ++step) {
        if (seen[v]) {
            return "cycle through 0 closes after " + std::to_string(step) + " steps";
        }
        seen[v] = true;
        v = table[v].Succ;
    }
    return v == 0 ? "" : "cycle does not return to 0";
}

// The fixed table, built once for all tests that only read it.
inline const VEKCrypt& FixedCrypt() {
    static VEKCrypt crypt;
    static const bool built = (crypt.Generate(SeedValueA()), true);
    (void)built;
    return crypt;
}
