#include "ContainerFormat.h"

#include "FileSystem.h"
#include "VEKCrypt.h"

#include <algorithm>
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
                   VEKCrypt& checkCrypt, const BlockProgress& progress) {
    using namespace Container;
    if (progress) {
        passwordCrypt.Decrypt(block, blockLength, CipherRounds,
                              [&](std::int64_t done) { progress(false, done); });
        progress(true, 0);
    } else {
        passwordCrypt.Decrypt(block, blockLength, CipherRounds);
    }
    checkCrypt.DigestBegin(DigestLength, DigestRounds);
    // Told, the digest goes in pieces of whole blocks, which sum to the same.
    const std::int32_t plaintext = blockLength - PlaintextOffset;
    const std::int32_t piece = progress ? CheckPiece : std::max(plaintext, 1);
    for (std::int32_t done = 0; done < plaintext;) {
        const std::int32_t count = std::min(piece, plaintext - done);
        checkCrypt.DigestAdd(block + PlaintextOffset + done, count);
        done += count;
        if (progress) {
            progress(true, PlaintextOffset + done);
        }
    }
    const std::unique_ptr<std::uint8_t[]> digest = checkCrypt.DigestEnd();
    return std::memcmp(block + DigestOffset, digest.get(), DigestLength) == 0;
}
