#include "ContainerFormat.h"

#include "FileSystem.h"
#include "VEKCrypt.h"

#include <cstring>

Extended CounterFraction(std::uint64_t counter) {
    // The salt may be made on any thread, and Windows starts each one with
    // the x87 unit at a 53-bit significand.
    SetExtendedPrecision();
    const Extended half = Extended::FromInt(1) / Extended::FromInt(2);
    Extended sum = Extended::FromInt(0);
    Extended weight = Extended::FromInt(1);
    for (int bit = 0; bit < 64; ++bit) {
        weight = weight * half;
        if ((counter >> bit) & 1u) {
            sum = weight + sum;
        }
    }
    return sum;
}

Extended CounterFraction() {
    return CounterFraction(Platform().Counter());
}

bool DecipherBlock(std::uint8_t* block, std::int32_t blockLength, const VEKCrypt& passwordCrypt,
                   VEKCrypt& checkCrypt, const std::function<void()>& deciphered) {
    using namespace Container;
    passwordCrypt.Decrypt(block, blockLength, CipherRounds);
    if (deciphered) {
        deciphered();
    }
    checkCrypt.DigestBegin(DigestLength, DigestRounds);
    checkCrypt.DigestAdd(block + PlaintextOffset, blockLength - PlaintextOffset);
    const std::unique_ptr<std::uint8_t[]> digest = checkCrypt.DigestEnd();
    return std::memcmp(block + DigestOffset, digest.get(), DigestLength) == 0;
}
