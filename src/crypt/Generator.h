#pragma once

// The mixing generator and the shuffle that builds the fixed table with it,
// written once for any type with Extended's operations. The program runs
// them on Extended; a test runs them on the x87 unit and on the software
// format side by side and compares every value.

#include "VEKCrypt.h"

#include <cstdint>

template <typename Real> Real SeedValueAOf() {
    return Real::FromBits(0x3FFD, 0xA2F9836E4E441529ull);
}

template <typename Real> Real SeedValueBOf() {
    return Real::FromBits(0x3FF5, 0x83126E978D4FDF3Bull);
}

// The extended value nearest 1e-8.
template <typename Real> Real StepIncrementOf() {
    return Real::FromBits(0x3FE4, 0xABCC77118461CEFDull);
}

template <typename Real> Real MixNextOf(BasicGeneratorState<Real>& state) {
    const Real half = Real::FromInt(1) / Real::FromInt(2);
    for (;;) {
        state.Value = state.Value / state.Divisor;
        state.Value = state.Value + state.Divisor;
        // The one narrowing of the whole generator: the floor is taken of the
        // value rounded to a double. Just below an integer this rounds up and
        // leaves a small negative Value, which the test below rejects.
        const std::int64_t whole = Real::FromDouble(state.Value.ToDouble()).Floor();
        state.Value = state.Value - Real::FromInt(whole);
        state.Divisor = state.Divisor + StepIncrementOf<Real>();
        if (state.Value >= half) {
            return Real::FromInt(2) * state.Value - Real::FromInt(1);
        }
    }
}

// Reshuffles crypt's table, which must be allocated, into the fixed table
// of the seed: 65,535 exchanges that the generator picks.
template <typename Real> void ShuffleFixedTable(VEKCrypt& crypt, Real seed) {
    BasicGeneratorState<Real> state{seed, SeedValueBOf<Real>()};
    crypt.ResetCycle();
    for (std::int32_t j = 0; j < TableSize - 1; ++j) {
        const Real fraction = MixNextOf(state);
        const Real scaled = fraction * Real::FromInt(TableSize - j);
        const std::int64_t b = (j + scaled.Floor()) % TableSize;
        crypt.SwapNodes(static_cast<std::uint16_t>(j), static_cast<std::uint16_t>(b));
    }
}
