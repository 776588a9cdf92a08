#pragma once

// The 80-bit extended real on the x87 unit itself, as long double. Only for
// x86 with GCC or Clang, where long double is that format; its results are
// those of SoftExtended as long as the unit's precision control is set to a
// 64-bit significand (SetExtendedPrecision) and it rounds to nearest.

#include <cstdint>

#if !defined(__x86_64__) && !defined(__i386__)
#error "X87Extended needs the x87 unit of an x86 processor"
#endif
static_assert(__LDBL_MANT_DIG__ == 64, "long double must be the x87 80-bit extended format");

class X87Extended {
public:
    constexpr X87Extended() = default;
    static X87Extended FromBits(std::uint16_t signAndExponent, std::uint64_t significand);
    static X87Extended FromInt(std::int64_t value) {
        return X87Extended(static_cast<long double>(value));
    }
    // Exact: every double is an extended value.
    static X87Extended FromDouble(double value) {
        return X87Extended(static_cast<long double>(value));
    }

    // The ten bytes of the value in memory order: significand, then sign and exponent.
    void ToBytes(std::uint8_t out[10]) const;
    std::uint16_t SignAndExponent() const;
    std::uint64_t Significand() const;

    // The value rounded to a binary64 double, nearest with ties to even.
    double ToDouble() const { return static_cast<double>(Value); }
    // The largest integer not above the value; the value must lie within int64_t.
    std::int64_t Floor() const;

    friend X87Extended operator+(X87Extended a, X87Extended b) {
        return X87Extended(a.Value + b.Value);
    }
    friend X87Extended operator-(X87Extended a, X87Extended b) {
        return X87Extended(a.Value - b.Value);
    }
    friend X87Extended operator*(X87Extended a, X87Extended b) {
        return X87Extended(a.Value * b.Value);
    }
    friend X87Extended operator/(X87Extended a, X87Extended b) {
        return X87Extended(a.Value / b.Value);
    }
    friend bool operator<(X87Extended a, X87Extended b) { return a.Value < b.Value; }
    friend bool operator>=(X87Extended a, X87Extended b) { return a.Value >= b.Value; }
    friend bool operator==(X87Extended a, X87Extended b) { return a.Value == b.Value; }

private:
    explicit constexpr X87Extended(long double value) : Value(value) {}
    long double Value = 0.0L;
};

// The x87 unit's control word: bits 8-9 are the precision control (11 for a
// 64-bit significand), bits 10-11 the rounding mode.
constexpr std::uint16_t X87PrecisionBits = 0x300;
constexpr std::uint16_t X87DoublePrecision = 0x200;
std::uint16_t X87ControlWord();
void SetX87ControlWord(std::uint16_t control);

// Sets the x87 unit's precision control to a 64-bit significand, leaving the
// rounding mode alone. It is never restored: extended precision holds for the
// rest of the run. Each thread has its own; Windows starts every thread with
// a 53-bit significand.
void SetX87ExtendedPrecision();
