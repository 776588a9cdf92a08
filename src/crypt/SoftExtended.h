#pragma once

// The 80-bit extended real computed with integers, for machines whose
// floating-point unit has no such format (arm64, where long double is a
// 128-bit type, or a plain double elsewhere). Every operation gives the bits
// the x87 unit gives with its precision set to a 64-bit significand and
// rounding to nearest, ties to even.
//
// Domain. The table generator keeps its values between about -2^-50 and a
// few thousand, its divisors between 0.001 and 0.003, and the counter
// fraction stays in [0, 1) with steps down to 2^-64: normal numbers of both
// signs and zero, far from both ends of the exponent range. The operations
// still handle every finite value exactly: zeros of both signs (an exact
// cancellation gives +0), subnormal operands, and results that underflow
// into subnormals or to zero, rounded as the x87 unit rounds them with its
// underflow exception masked. What the x87 unit would turn into an infinity
// or a NaN cannot happen in this program, so it is refused instead of being
// imitated: FromBits rejects infinities, NaNs and the encodings the x87 unit
// itself no longer produces (unnormals, pseudo-denormals) with
// std::invalid_argument, FromDouble rejects infinities and NaNs, division by
// zero throws std::domain_error, and a result beyond the largest finite value
// (or a Floor or ToDouble out of range) throws std::overflow_error.
//
// The integer arithmetic needs unsigned __int128 (GCC and Clang on 64-bit
// targets).

#include <cstdint>

class SoftExtended {
public:
    constexpr SoftExtended() = default;
    static SoftExtended FromBits(std::uint16_t signAndExponent, std::uint64_t significand);
    static SoftExtended FromInt(std::int64_t value);
    // Exact: every double is an extended value.
    static SoftExtended FromDouble(double value);

    // The ten bytes of the value in memory order: significand, then sign and
    // exponent, each little-endian whatever the machine.
    void ToBytes(std::uint8_t out[10]) const;
    std::uint16_t SignAndExponent() const { return SignExponent; }
    std::uint64_t Significand() const { return Bits; }

    // The value rounded to a binary64 double, nearest with ties to even.
    double ToDouble() const;
    // The largest integer not above the value; the value must lie within int64_t.
    std::int64_t Floor() const;

    friend SoftExtended operator+(SoftExtended a, SoftExtended b);
    friend SoftExtended operator-(SoftExtended a, SoftExtended b);
    friend SoftExtended operator*(SoftExtended a, SoftExtended b);
    friend SoftExtended operator/(SoftExtended a, SoftExtended b);
    friend bool operator<(SoftExtended a, SoftExtended b);
    friend bool operator>=(SoftExtended a, SoftExtended b) { return !(a < b); }
    friend bool operator==(SoftExtended a, SoftExtended b);

private:
    constexpr SoftExtended(std::uint16_t signAndExponent, std::uint64_t significand)
        : SignExponent(signAndExponent), Bits(significand) {}

    // The fields as the x87 unit stores them.
    std::uint16_t SignExponent = 0;
    std::uint64_t Bits = 0;

    friend struct SoftExtendedArithmetic;
};
