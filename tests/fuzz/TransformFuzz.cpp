// The fast transform against the plain loop: any length, any rounds, either
// direction and any schedule the options allow must give the reference's
// bytes, and the other direction must bring the buffer back.

#include "FastTransform.h"
#include "Transform.h"
#include "VEKCrypt.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A table with both its link arrays.
struct Keyed {
    explicit Keyed(const char* password)
        : Crypt(Made(password)), Successors(Crypt->Table, LinkArray::Successors),
          Predecessors(Crypt->Table, LinkArray::Predecessors) {}

    static std::unique_ptr<VEKCrypt> Made(const char* password) {
        auto crypt = std::make_unique<VEKCrypt>();
        if (password == nullptr) {
            crypt->Generate(SeedValueA());
        } else {
            crypt->SetPassword(password, 3, SeedValueA());
        }
        return crypt;
    }

    std::unique_ptr<VEKCrypt> Crypt;
    LinkArray Successors;
    LinkArray Predecessors;
};

// The fixed table and one password's: the schedule must not depend on which
// permutation it looks values up in.
const Keyed& Table(bool password) {
    static const Keyed fixed(nullptr);
    static const Keyed keyed("fuzz");
    return password ? keyed : fixed;
}

void Require(bool holds, const char* what, std::int32_t length, std::int32_t rounds) {
    if (!holds) {
        std::fprintf(stderr, "%s (length %d, rounds %d)\n", what, length, rounds);
        std::abort();
    }
}

// Options inside the limits FastTransformOptions documents.
FastTransformOptions Options(FuzzedDataProvider& input) {
    FastTransformOptions options;
    options.Threads = input.ConsumeIntegralInRange(0, 3);
    options.BlockBytes = std::size_t{1} << input.ConsumeIntegralInRange(5, 19);
    options.ChunkBytes = std::size_t{1} << input.ConsumeIntegralInRange(4, 16);
    options.GroupPasses = input.ConsumeIntegralInRange(1, 8);
    options.PieceBytes = 32 * input.ConsumeIntegralInRange<std::size_t>(1, 1 << 13);
    options.LinkedUnitBytes = input.ConsumeIntegralInRange<std::size_t>(0, 1 << 22);
    options.AllowAvx2 = input.ConsumeBool();
    return options;
}

// The buffer: the input's bytes, then a cheap generator's where they run out.
Bytes Content(FuzzedDataProvider& input, std::size_t length) {
    Bytes bytes = input.ConsumeBytes<std::uint8_t>(length);
    std::uint64_t state = bytes.size() * 0x9E3779B97F4A7C15u + 1;
    while (bytes.size() < length) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        bytes.push_back(static_cast<std::uint8_t>(state >> 56));
    }
    return bytes;
}

// The transform of whole buffers, with the reference loop as the oracle.
void Transform(FuzzedDataProvider& input, const Keyed& table) {
    // Mostly short buffers, where every part of the schedule is reached with
    // small blocks; now and then long enough for the default options.
    const bool longBuffer = input.ConsumeIntegralInRange(0, 15) == 0;
    const auto length = input.ConsumeIntegralInRange<std::int32_t>(0, longBuffer ? 1 << 17 : 4096);
    const auto rounds = input.ConsumeIntegralInRange<std::int32_t>(-1, 3);
    const bool forward = input.ConsumeBool();
    const FastTransformOptions options = Options(input);
    const Bytes original = Content(input, static_cast<std::size_t>(length));

    Bytes expected = original;
    Bytes actual = original;
    const TableEntry* entries = table.Crypt->Table;
    if (forward) {
        ReferenceEncrypt(entries, expected.data(), length, rounds);
        FastEncrypt(table.Successors, actual.data(), length, rounds, options);
    } else {
        ReferenceDecrypt(entries, expected.data(), length, rounds);
        FastDecrypt(table.Predecessors, actual.data(), length, rounds, options);
    }
    Require(actual == expected, forward ? "FastEncrypt differs" : "FastDecrypt differs", length,
            rounds);
    if (forward) {
        FastDecrypt(table.Predecessors, actual.data(), length, rounds, options);
    } else {
        FastEncrypt(table.Successors, actual.data(), length, rounds, options);
    }
    Require(actual == original, "the other direction does not restore the buffer", length, rounds);
}

// The digest's block batches: every block on its own, and their byte sums.
void Blocks(FuzzedDataProvider& input, const Keyed& table) {
    const std::int32_t blockSize = 32 << input.ConsumeIntegralInRange(0, 5);
    const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 4096 / blockSize);
    const auto rounds = input.ConsumeIntegralInRange<std::int32_t>(0, 3);
    const bool allowAvx2 = input.ConsumeBool();
    const Bytes original = Content(input, count * static_cast<std::size_t>(blockSize));

    Bytes expected = original;
    Bytes sum(static_cast<std::size_t>(blockSize), 0);
    for (std::size_t b = 0; b < count; ++b) {
        std::uint8_t* block = expected.data() + b * static_cast<std::size_t>(blockSize);
        ReferenceEncrypt(table.Crypt->Table, block, blockSize, rounds);
        for (std::int32_t i = 0; i < blockSize; ++i) {
            sum[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum[i] + block[i]);
        }
    }
    Bytes actual = original;
    FastEncryptBlocks(table.Successors, actual.data(), count, blockSize, rounds, allowAvx2);
    Require(actual == expected, "FastEncryptBlocks differs", blockSize, rounds);

    Bytes actualSum(static_cast<std::size_t>(blockSize), 0);
    FastDigestBlocks(table.Successors, original.data(), count, blockSize, rounds, actualSum.data());
    Require(actualSum == sum, "FastDigestBlocks differs", blockSize, rounds);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Keyed& table = Table(input.ConsumeBool());
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        Blocks(input, table);
    } else {
        Transform(input, table);
    }
    return 0;
}
