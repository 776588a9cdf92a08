/*
 * Builds and takes apart 80-bit extended reals through their bytes, and reads and sets the x87
 * control word. As x86 is little-endian, the significand fills bytes 0 to 7 and the sign and
 * exponent bytes 8 and 9.
 */
#include "X87Extended.h"

#include <cmath>
#include <cstring>

X87Extended X87Extended::FromBits(std::uint16_t signAndExponent, std::uint64_t significand) {
    std::uint8_t bytes[sizeof(long double)] = {};
    std::memcpy(bytes, &significand, 8);
    std::memcpy(bytes + 8, &signAndExponent, 2);
    long double value;
    std::memcpy(&value, bytes, sizeof value);
    return X87Extended(value);
}

void X87Extended::ToBytes(std::uint8_t out[10]) const {
    std::memcpy(out, &Value, 10);
}

std::uint16_t X87Extended::SignAndExponent() const {
    std::uint16_t result;
    std::memcpy(&result, reinterpret_cast<const std::uint8_t*>(&Value) + 8, 2);
    return result;
}

std::uint64_t X87Extended::Significand() const {
    std::uint64_t result;
    std::memcpy(&result, &Value, 8);
    return result;
}

std::int64_t X87Extended::Floor() const {
    // The cast alone would cut toward zero: -1.5 must give -2, not -1.
    return static_cast<std::int64_t>(std::floor(Value));
}

// As the C library's fpu_control.h does it, which Windows' lacks.
std::uint16_t X87ControlWord() {
    std::uint16_t control = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(control));
    return control;
}

void SetX87ControlWord(std::uint16_t control) {
    __asm__ __volatile__("fldcw %0" : : "m"(control));
}

void SetX87ExtendedPrecision() {
    // Or-ing is enough because the wanted setting has both bits set: 0x27F becomes 0x37F.
    SetX87ControlWord(X87ControlWord() | X87PrecisionBits);
}
