#pragma once

// The cipher object: a permutation of all 65,536 16-bit values forming one
// single cycle, the butterfly transform that substitutes byte pairs through
// it, the password key schedule and the keyless check digest.

#include "Extended.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The container format is little-endian, and the code that reads and writes
// it takes the machine's byte order for it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "VEK Encrypt builds only for little-endian machines: so is its file format");

struct TableEntry {
    std::uint16_t Succ; // the value after this one in the cycle
    std::uint16_t Pred; // the value before it
};

constexpr std::int32_t TableSize = 65536;
// The password is spread over this many bytes before the key schedule draws on them.
constexpr std::int32_t KeyBufferSize = 262144;

// Seed value A, the start value of the generator (about 1/pi). Every container
// ever written depends on it: the fixed table, the check digests and every
// password table are built from it.
Extended SeedValueA();
// Seed value B, the generator's starting divisor (about 0.001).
Extended SeedValueB();
// The divisor grows by this value (the extended value nearest 1e-8) at every attempt.
Extended StepIncrement();

class LinkArray;

// Told how far a long transform has come: done of its length in bytes, the
// share of its work that is done. It hears of it on the thread that called
// the transform, now and then while the work goes on (rising, never per
// byte) and once at the end with done equal to the length. It must not
// throw; if it does anyway, it hears nothing more of that call.
using TransformProgress = std::function<void(std::int64_t done)>;

template <typename Real> struct BasicGeneratorState {
    Real Value;
    Real Divisor;
};
using GeneratorState = BasicGeneratorState<Extended>;

class VEKCrypt {
public:
    VEKCrypt();
    ~VEKCrypt();
    VEKCrypt(const VEKCrypt&) = delete;
    VEKCrypt& operator=(const VEKCrypt&) = delete;

    // Exchanges everything with other; never throws. A new key is built in a
    // separate object and swapped in only once it is complete, so a failure
    // halfway never leaves a half-built or stale table in use.
    void Swap(VEKCrypt& other) noexcept;

    // Builds the fixed table from the seed; reuses the table block if there is one.
    void Generate(Extended seed);
    // Makes the table a copy of other's, which must have one.
    void CopyTable(const VEKCrypt& other);
    // Builds the password's own table: the password spread over the key
    // buffer, enciphered with the fixed table, drives the reshuffle.
    void SetPassword(const std::string& password, std::int32_t rounds, Extended seed);
    // The second half of SetPassword: turns the fixed table that the object
    // holds into the password's table.
    void ApplyPassword(const std::string& password, std::int32_t rounds);

    // The butterfly transform, in place; Decrypt undoes Encrypt for the same
    // table, length and rounds. Lengths below 2 and rounds below 1 change nothing.
    void Encrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds) const;
    void Decrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds) const;
    // The same, telling progress how far they have come. The bytes are the
    // same as without it.
    void Encrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds,
                 const TransformProgress& progress) const;
    void Decrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds,
                 const TransformProgress& progress) const;

    void DigestBegin(std::int32_t blockSize, std::int32_t rounds);
    void DigestAdd(const std::uint8_t* data, std::int32_t length);
    // Returns the accumulator, now the caller's; null when no digest runs.
    std::unique_ptr<std::uint8_t[]> DigestEnd();
    void DigestBlock();

    // A promise that Table stays as it is until the next Generate,
    // SetPassword, ResetCycle or SwapNodes (which end it); Table must not be
    // written directly meanwhile. The transform and the digest then keep the
    // link arrays they derive from the table instead of deriving them on every
    // call, which makes many small files cheap.
    void FreezeTable();

    void ResetCycle();
    void SwapNodes(std::uint16_t j, std::uint16_t b);
    static Extended MixNext(GeneratorState& state);
    // Copies the password and a zero byte back to back over KeyBufferSize bytes.
    static void FillKeyBuffer(const std::string& password, std::uint8_t* buffer);

    TableEntry* Table = nullptr;
    std::uint8_t* DigestSum = nullptr;
    std::uint8_t* DigestBuf = nullptr;
    std::int32_t BlockSize = 0;
    std::int32_t DigestRounds = 0;
    std::int32_t FillCount = 0;

private:
    void ReleaseDigest();
    std::int32_t FoldWholeBlocks(const std::uint8_t* data, std::int32_t length);
    void Thaw();
    void Transform(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds, bool forward,
                   const TransformProgress* progress) const;
    // The link array for a call on length bytes: the kept one while the
    // table is frozen, else one derived into scratch when the length pays
    // for deriving it; null when the plain loop is the better choice.
    const LinkArray* Links(bool successors, std::int32_t length, std::int32_t unfrozenMinLength,
                           std::unique_ptr<LinkArray>& scratch) const;

    bool Frozen = false;
    // Built on first use while frozen.
    mutable std::unique_ptr<LinkArray> FrozenSuccessors;
    mutable std::unique_ptr<LinkArray> FrozenPredecessors;
};
