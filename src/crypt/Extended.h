#pragma once

// The 80-bit extended real of the x87 unit: sign, 15-bit exponent with bias
// 16,383, 64-bit significand with an explicit integer bit, rounded to nearest
// with ties to even. The table generator and the counter fraction are
// bit-exact only under these rules, so every piece of their arithmetic goes
// through this one type. On a CPU without x87 a software implementation of the
// same format replaces it.

#include <cstdint>
#include <limits>

static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 80-bit extended format");

class Extended {
public:
    constexpr Extended() = default;
    static Extended FromBits(std::uint16_t signAndExponent, std::uint64_t significand);
    static Extended FromInt(std::int64_t value) { return Extended(static_cast<long double>(value)); }
    // Exact: every double is an extended value.
    static Extended FromDouble(double value) { return Extended(static_cast<long double>(value)); }

    // The ten bytes of the value in memory order: significand, then sign and exponent.
    void ToBytes(std::uint8_t out[10]) const;
    std::uint16_t SignAndExponent() const;
    std::uint64_t Significand() const;

    // The value rounded to a binary64 double, nearest with ties to even.
    double ToDouble() const { return static_cast<double>(Value); }
    // The largest integer not above the value; the value must lie within int64_t.
    std::int64_t Floor() const;

    friend Extended operator+(Extended a, Extended b) { return Extended(a.Value + b.Value); }
    friend Extended operator-(Extended a, Extended b) { return Extended(a.Value - b.Value); }
    friend Extended operator*(Extended a, Extended b) { return Extended(a.Value * b.Value); }
    friend Extended operator/(Extended a, Extended b) { return Extended(a.Value / b.Value); }
    friend bool operator<(Extended a, Extended b) { return a.Value < b.Value; }
    friend bool operator>=(Extended a, Extended b) { return a.Value >= b.Value; }
    friend bool operator==(Extended a, Extended b) { return a.Value == b.Value; }

private:
    explicit constexpr Extended(long double value) : Value(value) {}
    long double Value = 0.0L;
};

// Sets the FPU's precision control to a 64-bit significand, leaving the
// rounding mode alone. It is never restored: extended precision holds for the
// rest of the run.
void SetExtendedPrecision();
