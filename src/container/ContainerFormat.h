#pragma once

// The container, the one file format of VEK Encrypt. With n the plaintext length:
//
//   offset  length  field                                              enciphered
//        0      16  signature: "VEK Encrypt 1.0" and a zero byte        no
//       16      32  check digest of the plaintext (block 32, 1 round)   yes
//       48       8  time stamp: date-time double, little-endian         yes
//       56      10  counter fraction: 80-bit extended, little-endian    yes
//       66       6  filler: random bytes, never read                    yes
//       72       n  the plaintext                                       yes
//
// Everything from offset 16 on is one block of n + 56 bytes, enciphered in one
// piece with the password table and 1 round, so no byte of it can be read
// before the whole block is deciphered. The time stamp, counter fraction and
// filler form the salt: two encryptions of the same file differ everywhere.
// There is no length field; n is the file size less 72.

#include "Extended.h"

#include <cstdint>
#include <functional>

namespace Container {

constexpr std::int32_t SignatureLength = 16;
// The 15 characters and the terminating zero byte make the 16 signature bytes.
constexpr char Signature[SignatureLength + 1] = "VEK Encrypt 1.0\0";

constexpr std::int32_t DigestLength = 32;
constexpr std::int32_t DigestRounds = 1;
constexpr std::int32_t CipherRounds = 1;
// Rounds of the password key schedule: every password table depends on them.
constexpr std::int32_t PasswordRounds = 3;

// Offsets inside the enciphered block.
constexpr std::int32_t DigestOffset = 0;
constexpr std::int32_t TimeStampOffset = DigestOffset + DigestLength; // 32
constexpr std::int32_t CounterOffset = TimeStampOffset + 8;           // 40
constexpr std::int32_t FillerOffset = CounterOffset + 10;             // 50
constexpr std::int32_t PlaintextOffset = FillerOffset + 6;            // 56
constexpr std::int32_t SaltLength = PlaintextOffset - TimeStampOffset; // 24
constexpr std::int32_t FillerLength = PlaintextOffset - FillerOffset;  // 6

// File positions.
constexpr std::int64_t BlockPosition = SignatureLength;                  // 16
constexpr std::int64_t HeaderLength = BlockPosition + PlaintextOffset;   // 72: an empty plaintext

// The block is held in one buffer whose length is a signed 32-bit count.
constexpr std::int64_t MaxBlockLength = 2147483647;
// The largest file a container holds, 2,147,483,591 bytes; a file needs
// about its own size in memory, since its block is enciphered whole.
constexpr std::int64_t MaxPlaintextLength = MaxBlockLength - PlaintextOffset;

// The writer looks for a signature only in files longer than this, so a
// short file that merely starts with the signature is still encrypted.
constexpr std::int64_t WriterProbeAbove = SignatureLength + DigestLength; // 48

// The clustered file the commands use: 3 clusters of 1 MiB.
constexpr std::int32_t ClusterShift = 20;
constexpr std::int32_t ClusterCount = 3;

// The check digest that a watcher follows is taken in pieces of this many
// bytes, whole digest blocks, and the watcher told after each. Each piece is
// shared between two threads on its own: pieces of 16 MiB cost the check
// 3 % of its time, these 0.5 %.
constexpr std::int32_t CheckPiece = std::int32_t{64} << 20;
static_assert(CheckPiece % DigestLength == 0, "a piece holds whole digest blocks");

} // namespace Container

class VEKCrypt;

// Told how far DecipherBlock has come, in bytes of the block: while it
// deciphers (checking false), the share of the transform done, rising to
// blockLength; then (checking true) 0 as the check begins, and after every
// piece of the plaintext the check digest has taken, the bytes of the block
// up to the end of that piece, the last time blockLength.
using BlockProgress = std::function<void(bool checking, std::int64_t done)>;

// Deciphers a container's block (from BlockPosition on) in place and tells
// whether its check digest holds: whether passwordCrypt is its key.
// progress, if given, hears how far it has come.
bool DecipherBlock(std::uint8_t* block, std::int32_t blockLength, const VEKCrypt& passwordCrypt,
                   VEKCrypt& checkCrypt, const BlockProgress& progress = {});

// The counter's 64 bits read backwards as a binary fraction: bit 0 weighs
// one half, bit 63 weighs 2^-64. Exact in extended precision.
Extended CounterFraction(std::uint64_t counter);
// The same for the current value of the high-resolution counter.
Extended CounterFraction();
