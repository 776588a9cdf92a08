#include "SoftExtended.h"

#include <cstring>
#include <stdexcept>

namespace {

using U128 = unsigned __int128;

constexpr std::uint16_t SignBit = 0x8000;
constexpr int ExponentMask = 0x7FFF;
constexpr std::uint64_t IntegerBit = std::uint64_t{1} << 63;
// A normal value is Significand * 2^(biased exponent - Bias64): the
// exponent's bias plus the 63 fraction bits of the significand.
constexpr int Bias64 = 16383 + 63;
constexpr int MinExponent = 1 - Bias64; // of the smallest normal, and of every subnormal

int LeadingZeros(std::uint64_t x) {
    return __builtin_clzll(x);
}

int LeadingZeros(U128 x) {
    const std::uint64_t high = static_cast<std::uint64_t>(x >> 64);
    return high != 0 ? LeadingZeros(high) : 64 + LeadingZeros(static_cast<std::uint64_t>(x));
}

// A finite value as sign * Significand * 2^Exponent, with the integer bit
// of Significand set; Significand is 0 for a zero. Subnormals come out
// normalised, with an exponent below MinExponent.
struct Unpacked {
    bool Negative;
    int Exponent;
    std::uint64_t Significand;
};

} // namespace

struct SoftExtendedArithmetic {
    static Unpacked Unpack(SoftExtended x) {
        const bool negative = (x.SignExponent & SignBit) != 0;
        const int biased = x.SignExponent & ExponentMask;
        if (biased != 0) {
            return {negative, biased - Bias64, x.Bits};
        }
        if (x.Bits == 0) {
            return {negative, 0, 0};
        }
        const int shift = LeadingZeros(x.Bits);
        return {negative, MinExponent - shift, x.Bits << shift};
    }

    static SoftExtended Zero(bool negative) { return {negative ? SignBit : std::uint16_t{0}, 0}; }

    // Rounds sign * m * 2^exponent to the format: m has its top bit set, and
    // its lowest bit is set whenever the exact value had more bits below it.
    // Those 64 bits below the significand leave room for a right shift into a
    // subnormal before the rounding.
    static SoftExtended Pack(bool negative, int exponent, U128 m) {
        int biased = exponent + 64 + Bias64;
        if (biased < 1) {
            const int shift = 1 - biased;
            if (shift >= 128) {
                m = 1; // below half the smallest subnormal: rounds to zero
            } else {
                const bool lost = (m & ((U128{1} << shift) - 1)) != 0;
                m = (m >> shift) | static_cast<U128>(lost);
            }
            biased = 0;
        }
        std::uint64_t significand = static_cast<std::uint64_t>(m >> 64);
        const std::uint64_t below = static_cast<std::uint64_t>(m);
        const bool half = (below & IntegerBit) != 0;
        const bool moreThanHalf = half && (below & ~IntegerBit) != 0;
        if (moreThanHalf || (half && (significand & 1) != 0)) {
            ++significand;
            if (significand == 0) { // carried out of the top
                significand = IntegerBit;
                ++biased;
            } else if (biased == 0 && significand == IntegerBit) {
                biased = 1; // rounded up from a subnormal to the smallest normal
            }
        }
        if (biased >= ExponentMask) {
            throw std::overflow_error("extended result beyond the largest finite value");
        }
        if (significand == 0) {
            return Zero(negative);
        }
        return {static_cast<std::uint16_t>((negative ? SignBit : 0) | biased), significand};
    }

    static SoftExtended Add(SoftExtended a, SoftExtended b, bool subtract) {
        Unpacked x = Unpack(a);
        Unpacked y = Unpack(b);
        y.Negative = y.Negative != subtract;
        if (y.Significand == 0) {
            if (x.Significand == 0) {
                return Zero(x.Negative && y.Negative);
            }
            return a;
        }
        if (x.Significand == 0) {
            return {static_cast<std::uint16_t>(b.SignExponent ^ (subtract ? SignBit : 0)), b.Bits};
        }
        if (x.Exponent < y.Exponent ||
            (x.Exponent == y.Exponent && x.Significand < y.Significand)) {
            const Unpacked larger = y;
            y = x;
            x = larger;
        }
        // One bit of headroom above for a carry, 63 below for the smaller
        // value's shifted-out bits; anything shifted further only sets the
        // lowest bit.
        const U128 big = U128{x.Significand} << 63;
        U128 small = U128{y.Significand} << 63;
        const int distance = x.Exponent - y.Exponent;
        if (distance >= 127) {
            small = 1;
        } else if (distance > 0) {
            const bool lost = (small & ((U128{1} << distance) - 1)) != 0;
            small = (small >> distance) | static_cast<U128>(lost);
        }
        U128 sum = x.Negative == y.Negative ? big + small : big - small;
        if (sum == 0) {
            return Zero(false); // exact cancellation gives +0
        }
        const int shift = LeadingZeros(sum);
        sum <<= shift;
        return Pack(x.Negative, x.Exponent - 63 - shift, sum);
    }

    static SoftExtended Multiply(SoftExtended a, SoftExtended b) {
        const Unpacked x = Unpack(a);
        const Unpacked y = Unpack(b);
        const bool negative = x.Negative != y.Negative;
        if (x.Significand == 0 || y.Significand == 0) {
            return Zero(negative);
        }
        U128 product = U128{x.Significand} * y.Significand; // exact, 127 or 128 bits
        int exponent = x.Exponent + y.Exponent;
        if ((product >> 127) == 0) {
            product <<= 1;
            --exponent;
        }
        return Pack(negative, exponent, product);
    }

    static SoftExtended Divide(SoftExtended a, SoftExtended b) {
        const Unpacked x = Unpack(a);
        const Unpacked y = Unpack(b);
        const bool negative = x.Negative != y.Negative;
        if (y.Significand == 0) {
            throw std::domain_error("extended division by zero");
        }
        if (x.Significand == 0) {
            return Zero(negative);
        }
        // The quotient of the significands, shifted so that it has exactly
        // 64 bits.
        const int shift = x.Significand >= y.Significand ? 63 : 64;
        const U128 dividend = U128{x.Significand} << shift;
        const std::uint64_t quotient = static_cast<std::uint64_t>(dividend / y.Significand);
        const std::uint64_t remainder =
            static_cast<std::uint64_t>(dividend) - quotient * y.Significand;
        // The rest of the quotient, remainder / divisor, needs no more digits
        // for the rounding than the side of one half it lies on. It is never
        // one half exactly: the divisor times an odd 65-bit quotient would
        // need more significant bits than the dividend has.
        std::uint64_t below = 0;
        if (remainder != 0) {
            below = remainder > y.Significand - remainder ? 0xC000000000000000ull
                                                          : 0x4000000000000000ull;
        }
        const U128 m = (U128{quotient} << 64) | below;
        return Pack(negative, x.Exponent - y.Exponent - shift - 64, m);
    }

    // Orders the magnitudes of two canonical encodings; subnormals sort
    // below normals by their zero exponent field.
    static bool MagnitudeLess(SoftExtended a, SoftExtended b) {
        const int ea = a.SignExponent & ExponentMask;
        const int eb = b.SignExponent & ExponentMask;
        return ea != eb ? ea < eb : a.Bits < b.Bits;
    }

    static bool IsZero(SoftExtended x) { return x.Bits == 0; }
    static bool IsNegative(SoftExtended x) { return (x.SignExponent & SignBit) != 0; }
};

using Arithmetic = SoftExtendedArithmetic;

SoftExtended SoftExtended::FromBits(std::uint16_t signAndExponent, std::uint64_t significand) {
    const int biased = signAndExponent & ExponentMask;
    const bool integerBit = (significand & IntegerBit) != 0;
    if (biased == ExponentMask || (biased != 0 && !integerBit) || (biased == 0 && integerBit)) {
        throw std::invalid_argument("not a finite extended value in canonical form");
    }
    return {signAndExponent, significand};
}

SoftExtended SoftExtended::FromInt(std::int64_t value) {
    if (value == 0) {
        return {};
    }
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const int shift = LeadingZeros(magnitude);
    return {static_cast<std::uint16_t>((negative ? SignBit : 0) | (Bias64 - shift)),
            magnitude << shift};
}

SoftExtended SoftExtended::FromDouble(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = (bits >> 63) != 0 ? SignBit : 0;
    const int biased = static_cast<int>(bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF) {
        throw std::domain_error("infinity or NaN has no place in the extended arithmetic");
    }
    if (biased == 0) {
        if (fraction == 0) {
            return {sign, 0};
        }
        // A subnormal double, fraction * 2^-1074, is a normal extended value.
        const int shift = LeadingZeros(fraction);
        return {static_cast<std::uint16_t>(sign | (Bias64 - 1074 - shift)), fraction << shift};
    }
    // (2^52 + fraction) * 2^(biased - 1075), the significand moved up by 11 bits.
    return {static_cast<std::uint16_t>(sign | (biased - 1075 - 11 + Bias64)),
            ((std::uint64_t{1} << 52) | fraction) << 11};
}

void SoftExtended::ToBytes(std::uint8_t out[10]) const {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(Bits >> (8 * i));
    }
    out[8] = static_cast<std::uint8_t>(SignExponent);
    out[9] = static_cast<std::uint8_t>(SignExponent >> 8);
}

double SoftExtended::ToDouble() const {
    const Unpacked x = Arithmetic::Unpack(*this);
    std::uint64_t bits = x.Negative ? std::uint64_t{1} << 63 : 0;
    if (x.Significand != 0) {
        // The double's biased exponent, and the bits of the significand that
        // do not fit in its 53 (more of them for a subnormal double).
        const int biased = x.Exponent + 63 + 1023;
        if (biased >= 0x7FF) {
            throw std::overflow_error("extended value beyond the range of a double");
        }
        const int shift = biased >= 1 ? 11 : 11 + 1 - biased;
        std::uint64_t kept = 0;
        bool half = false;
        bool moreThanHalf = false;
        if (shift < 64) {
            kept = x.Significand >> shift;
            half = ((x.Significand >> (shift - 1)) & 1) != 0;
            moreThanHalf = half && (x.Significand & ((std::uint64_t{1} << (shift - 1)) - 1)) != 0;
        } else if (shift == 64) {
            half = true; // the integer bit
            moreThanHalf = (x.Significand & ~IntegerBit) != 0;
        }
        if (moreThanHalf || (half && (kept & 1) != 0)) {
            ++kept;
        }
        // Adding the significand with its leading bit carries into the
        // exponent field, also when the rounding carried out of it.
        const std::uint64_t magnitude =
            biased >= 1 ? (static_cast<std::uint64_t>(biased - 1) << 52) + kept : kept;
        if ((magnitude >> 52) >= 0x7FF) {
            throw std::overflow_error("extended value beyond the range of a double");
        }
        bits |= magnitude;
    }
    double result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}

std::int64_t SoftExtended::Floor() const {
    const Unpacked x = Arithmetic::Unpack(*this);
    if (x.Significand == 0) {
        return 0;
    }
    if (x.Exponent >= 0) {
        // At least 2^63 in magnitude: only -2^63 itself fits.
        if (x.Negative && x.Exponent == 0 && x.Significand == IntegerBit) {
            return INT64_MIN;
        }
        throw std::overflow_error("extended value beyond the range of a 64-bit integer");
    }
    const int shift = -x.Exponent;
    const std::uint64_t whole = shift >= 64 ? 0 : x.Significand >> shift;
    const bool fraction = shift >= 64 || (x.Significand << (64 - shift)) != 0;
    if (!x.Negative) {
        return static_cast<std::int64_t>(whole);
    }
    return -static_cast<std::int64_t>(whole) - (fraction ? 1 : 0);
}

SoftExtended operator+(SoftExtended a, SoftExtended b) {
    return Arithmetic::Add(a, b, false);
}

SoftExtended operator-(SoftExtended a, SoftExtended b) {
    return Arithmetic::Add(a, b, true);
}

SoftExtended operator*(SoftExtended a, SoftExtended b) {
    return Arithmetic::Multiply(a, b);
}

SoftExtended operator/(SoftExtended a, SoftExtended b) {
    return Arithmetic::Divide(a, b);
}

bool operator<(SoftExtended a, SoftExtended b) {
    const bool aZero = Arithmetic::IsZero(a);
    const bool bZero = Arithmetic::IsZero(b);
    if (aZero || bZero) {
        if (aZero && bZero) {
            return false;
        }
        return aZero ? !Arithmetic::IsNegative(b) : Arithmetic::IsNegative(a);
    }
    const bool aNegative = Arithmetic::IsNegative(a);
    if (aNegative != Arithmetic::IsNegative(b)) {
        return aNegative;
    }
    return aNegative ? Arithmetic::MagnitudeLess(b, a) : Arithmetic::MagnitudeLess(a, b);
}

bool operator==(SoftExtended a, SoftExtended b) {
    if (Arithmetic::IsZero(a) && Arithmetic::IsZero(b)) {
        return true;
    }
    return a.SignExponent == b.SignExponent && a.Bits == b.Bits;
}
