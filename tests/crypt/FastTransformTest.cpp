// The fast transform and the batched digest against the plain loop: every
// byte must come out the same, whatever the length, the rounds, the thread
// count or the instruction set.

#include "FastTransform.h"
#include "CryptTestSupport.h"
#include "Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
// The longest buffers stay out of the sanitized build and, under an
// emulator, out of the reduced tests.
const bool SkipLongest = Sanitized || ReducedTests();

// Under ThreadSanitizer each barrier of a two-thread call costs a sleep and
// a wake-up, and the sweep would take minutes: it takes every 13th length
// there, which still meets every part of the schedule on two threads.
#if defined(__SANITIZE_THREAD__)
constexpr std::int32_t SweepStep = 13;
#else
constexpr std::int32_t SweepStep = 1;
#endif

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    Bytes bytes(n);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(engine());
    }
    return bytes;
}

// Says where two buffers first differ instead of printing them whole.
testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
    if (expected.size() != actual.size()) {
        return testing::AssertionFailure()
               << "sizes " << expected.size() << " and " << actual.size();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            return testing::AssertionFailure()
                   << "first difference at byte " << i << " of " << expected.size();
        }
    }
    return testing::AssertionSuccess();
}

struct Variant {
    std::string Name;
    FastTransformOptions Options;
};

// Blocks and chunks so small that a few thousand bytes pass through every
// part of the schedule: many blocks, column chunks of several super-blocks,
// the first and last super-blocks tied by wrap-around steps, and the top
// pass with its chain of wrap steps when n is just above a power of two.
FastTransformOptions Tiny(int threads, std::size_t linkedUnitBytes) {
    FastTransformOptions options;
    options.Threads = threads;
    options.BlockBytes = 32;
    options.ChunkBytes = 16;
    options.GroupPasses = 2;
    options.PieceBytes = 32;
    options.LinkedUnitBytes = linkedUnitBytes;
    return options;
}

// Schedules of every shape, with the best kernels.
std::vector<Variant> ScheduleVariants() {
    std::vector<Variant> variants;
    // The linked super-blocks split pass by pass between the threads.
    variants.push_back({"tiny, 2 threads", Tiny(2, 0)});
    // Groups of three passes in column chunks: a pair of passes, then one.
    FastTransformOptions odd = Tiny(1, 0);
    odd.GroupPasses = 3;
    variants.push_back({"tiny, groups of three", odd});
    // Groups of three passes over whole columns.
    FastTransformOptions wide = Tiny(1, 0);
    wide.BlockBytes = 64;
    wide.ChunkBytes = 64;
    wide.GroupPasses = 3;
    variants.push_back({"64-byte blocks", wide});
    return variants;
}

// Every part of the schedule on one thread, and what the program itself
// uses (these lengths stay inside one block), with the given kernels.
std::vector<Variant> KernelVariants(KernelSet kernels) {
    std::vector<Variant> variants = {{"tiny, 1 thread", Tiny(1, 0)}, {"default", {}}};
    for (Variant& variant : variants) {
        variant.Options.Threads = 1;
        variant.Options.Kernels = kernels;
    }
    return variants;
}

// Every length up to 3000; in reduced form every length up to 520 and every
// 13th above.
std::vector<std::int32_t> ShortLengths(bool reduced) {
    std::vector<std::int32_t> lengths;
    for (std::int32_t n = 0; n <= 3000; n += reduced && n >= 520 ? 13 : SweepStep) {
        lengths.push_back(n);
    }
    return lengths;
}

void ExpectShortLengthsMatch(const std::vector<Variant>& variants, bool reduced) {
    const VEKCrypt& crypt = FixedCrypt();
    const LinkArray successors(crypt.Table, LinkArray::Successors);
    const LinkArray predecessors(crypt.Table, LinkArray::Predecessors);
    for (const std::int32_t n : ShortLengths(reduced)) {
        const Bytes original = RandomBytes(static_cast<std::size_t>(n), static_cast<unsigned>(n));
        for (std::int32_t rounds = 1; rounds <= 3; ++rounds) {
            Bytes encrypted = original;
            ReferenceEncrypt(crypt.Table, encrypted.data(), n, rounds);
            Bytes decrypted = original;
            ReferenceDecrypt(crypt.Table, decrypted.data(), n, rounds);
            for (const Variant& variant : variants) {
                Bytes buffer = original;
                FastEncrypt(successors, buffer.data(), n, rounds, variant.Options);
                ASSERT_TRUE(SameBytes(encrypted, buffer))
                    << "Encrypt, n = " << n << ", rounds = " << rounds << ", " << variant.Name;
                buffer = original;
                FastDecrypt(predecessors, buffer.data(), n, rounds, variant.Options);
                ASSERT_TRUE(SameBytes(decrypted, buffer))
                    << "Decrypt, n = " << n << ", rounds = " << rounds << ", " << variant.Name;
            }
        }
    }
}

// The kernel sets, each checked on its own where it can run.
class FastKernels : public testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        if (!KernelSetUsable(GetParam())) {
#if VEK_X86_KERNELS
            GTEST_SKIP() << "this processor has no AVX2: its kernels cannot be checked here";
#else
            GTEST_SKIP() << "the SSE2 and AVX2 kernels are built for x86 only";
#endif
        }
    }
};

std::string KernelSetName(const testing::TestParamInfo<KernelSet>& info) {
    switch (info.param) {
    case KernelSet::Portable:
        return "Portable";
    case KernelSet::Sse2:
        return "Sse2";
    case KernelSet::Avx2:
        return "Avx2";
    default:
        return "Best";
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(AllSets, FastKernels,
                         testing::Values(KernelSet::Portable, KernelSet::Sse2, KernelSet::Avx2),
                         KernelSetName);

TEST(FastTransform, EveryLengthUpTo3000MatchesTheReference) {
    // Under an emulator in reduced form: the schedule is the same on every
    // machine, and the kernels get every length below.
    ExpectShortLengthsMatch(ScheduleVariants(), ReducedTests());
}

TEST_P(FastKernels, EveryLengthUpTo3000MatchesTheReference) {
    ExpectShortLengthsMatch(KernelVariants(GetParam()), false);
}

TEST(FastTransform, LongBuffersOfEveryShapeMatchTheReference) {
    // Powers of two never wrap; one byte more leaves a one-byte tail and a
    // top pass that is one long chain of wrap steps; the others leave tails
    // of every size behind blocks and super-blocks. The first lengths sit
    // around the point where Encrypt switches to the fast path.
    std::vector<std::int32_t> lengths = {FastTransformMinLength - 1,
                                         FastTransformMinLength,
                                         (1 << 18) + 1,
                                         3 << 18,
                                         1000003,
                                         (1 << 20) - 1,
                                         1 << 20,
                                         (5 << 19) + 17};
    if (!SkipLongest) {
        lengths.push_back((1 << 22) + 1);
        lengths.push_back(7 << 21);
        lengths.push_back((1 << 24) + 1);
    }
    const VEKCrypt& crypt = FixedCrypt();
    const LinkArray successors(crypt.Table, LinkArray::Successors);
    const LinkArray predecessors(crypt.Table, LinkArray::Predecessors);
    for (const std::int32_t n : lengths) {
        const Bytes original = RandomBytes(static_cast<std::size_t>(n), static_cast<unsigned>(n));
        const std::int32_t rounds = n % 2 == 0 ? 2 : 1;
        Bytes encrypted = original;
        ReferenceEncrypt(crypt.Table, encrypted.data(), n, rounds);
        Bytes decrypted = original;
        ReferenceDecrypt(crypt.Table, decrypted.data(), n, rounds);

        // The object's own Encrypt and Decrypt, as every caller uses them.
        Bytes buffer = original;
        crypt.Encrypt(buffer.data(), n, rounds);
        EXPECT_TRUE(SameBytes(encrypted, buffer)) << "VEKCrypt::Encrypt, n = " << n;
        buffer = original;
        crypt.Decrypt(buffer.data(), n, rounds);
        EXPECT_TRUE(SameBytes(decrypted, buffer)) << "VEKCrypt::Decrypt, n = " << n;

        // The best kernels on one and two threads, and the portable ones
        // where they are not the best.
        std::vector<FastTransformOptions> variants(2);
        variants[0].Threads = 1;
        variants[1].Threads = 2;
        if (BestKernelSet() != KernelSet::Portable) {
            variants.push_back(variants[1]);
            variants.back().Kernels = KernelSet::Portable;
        }
        for (const FastTransformOptions& options : variants) {
            const int threads = options.Threads;
            buffer = original;
            FastEncrypt(successors, buffer.data(), n, rounds, options);
            const char* kernels = options.Kernels == KernelSet::Portable ? ", portable" : "";
            EXPECT_TRUE(SameBytes(encrypted, buffer))
                << "Encrypt, n = " << n << ", threads = " << threads << kernels;
            buffer = original;
            FastDecrypt(predecessors, buffer.data(), n, rounds, options);
            EXPECT_TRUE(SameBytes(decrypted, buffer))
                << "Decrypt, n = " << n << ", threads = " << threads << kernels;
        }
    }
}

TEST(FastTransform, EncryptFollowsATableChangedInPlace) {
    // Nothing may keep a copy of the table that outlives a change to it.
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    const std::int32_t n = 1 << 16;
    const Bytes original = RandomBytes(n, 5);
    Bytes before = original;
    crypt.Encrypt(before.data(), n, 1);

    // Written directly, past every member function that could note it.
    std::swap(crypt.Table[3].Succ, crypt.Table[9].Succ);
    Bytes expected = original;
    ReferenceEncrypt(crypt.Table, expected.data(), n, 1);
    Bytes after = original;
    crypt.Encrypt(after.data(), n, 1);
    EXPECT_TRUE(SameBytes(expected, after));
    EXPECT_NE(before, after);
}

TEST_P(FastKernels, BlocksAreEncipheredEachOnItsOwn) {
    const VEKCrypt& crypt = FixedCrypt();
    const LinkArray successors(crypt.Table, LinkArray::Successors);
    for (const std::int32_t blockSize : {32, 64, 1024}) {
        const std::size_t count = 37;
        const Bytes original = RandomBytes(count * static_cast<std::size_t>(blockSize), 9);
        for (std::int32_t rounds = 0; rounds <= 3; ++rounds) {
            Bytes expected = original;
            for (std::size_t b = 0; b < count; ++b) {
                ReferenceEncrypt(crypt.Table, expected.data() + b * blockSize, blockSize, rounds);
            }
            Bytes buffer = original;
            FastEncryptBlocks(successors, buffer.data(), count, blockSize, rounds, GetParam());
            EXPECT_TRUE(SameBytes(expected, buffer))
                << "block size " << blockSize << ", rounds " << rounds;
        }
    }
}

TEST(FastTransform, BatchedDigestEqualsTheSumOfEncipheredBlocks) {
    // The digest as defined: every 32-byte block, the last one padded with
    // zeros, enciphered on its own and added up byte by byte.
    const VEKCrypt& fixed = FixedCrypt();
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    // Batched on one thread, and above the size where two threads share it.
    for (const std::size_t length :
         {std::size_t{3 * FastDigestMinLength + 45}, std::size_t{2 * ParallelMinLength + 45}}) {
        const Bytes data = RandomBytes(length, 11);
        for (const std::int32_t rounds : {1, 2}) {
            Bytes expected(32, 0);
            for (std::size_t start = 0; start < data.size(); start += 32) {
                Bytes block(32, 0);
                std::copy(data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() +
                              static_cast<std::ptrdiff_t>(std::min(start + 32, data.size())),
                          block.begin());
                ReferenceEncrypt(fixed.Table, block.data(), 32, rounds);
                for (int i = 0; i < 32; ++i) {
                    expected[i] = static_cast<std::uint8_t>(expected[i] + block[i]);
                }
            }
            // In one piece, and starting off a block boundary so that the batch
            // begins after a partly filled block.
            crypt.DigestBegin(32, rounds);
            crypt.DigestAdd(data.data(), static_cast<std::int32_t>(data.size()));
            const auto whole = crypt.DigestEnd();
            EXPECT_TRUE(SameBytes(expected, Bytes(whole.get(), whole.get() + 32)))
                << "rounds " << rounds;

            crypt.DigestBegin(32, rounds);
            crypt.DigestAdd(data.data(), 7);
            crypt.DigestAdd(data.data() + 7, static_cast<std::int32_t>(data.size()) - 7);
            const auto split = crypt.DigestEnd();
            EXPECT_TRUE(SameBytes(expected, Bytes(split.get(), split.get() + 32)))
                << "rounds " << rounds << ", length " << length;
        }
    }
}

namespace {

// What a progress heard of one call, and on which threads.
struct Heard {
    std::vector<std::int64_t> Done;
    std::set<std::thread::id> Threads;
    TransformProgress Progress() {
        return [this](std::int64_t done) {
            Done.push_back(done);
            Threads.insert(std::this_thread::get_id());
        };
    }
    // The largest rise from one report to the next, from 0 on.
    std::int64_t LargestStep() const {
        std::int64_t largest = 0, before = 0;
        for (const std::int64_t done : Done) {
            largest = std::max(largest, done - before);
            before = done;
        }
        return largest;
    }
};

// Every report rises, none passes the length and the last is the length.
testing::AssertionResult RisesToTheLength(const Heard& heard, std::int64_t length) {
    if (heard.Done.empty() || heard.Done.back() != length) {
        return testing::AssertionFailure()
               << "the last report is not the length " << length << " but "
               << (heard.Done.empty() ? std::string("missing") : std::to_string(heard.Done.back()));
    }
    for (std::size_t i = 0; i < heard.Done.size(); ++i) {
        if (heard.Done[i] < 0 || heard.Done[i] > length ||
            (i > 0 && heard.Done[i] <= heard.Done[i - 1])) {
            return testing::AssertionFailure()
                   << "report " << i << " of " << heard.Done.size() << " is " << heard.Done[i];
        }
    }
    return testing::AssertionSuccess();
}

int PassesOf(std::int32_t n) {
    int passes = 0;
    while ((std::int32_t{1} << passes) < n) {
        ++passes;
    }
    return passes;
}

} // namespace

TEST(FastTransform, ProgressRisesToTheLengthOnTheCallingThreadAndChangesNoByte) {
    struct Case {
        std::string Name;
        std::int32_t Length;
        FastTransformOptions Options;
    };
    std::vector<Case> cases = {
        // Every group split between the threads: units, then the linked
        // super-blocks pass by pass with their wrap steps.
        {"tiny, 2 threads, split", 3000, Tiny(2, 0)},
        // The linked super-blocks as one unit of two threads.
        {"tiny, 2 threads, linked units", 2900, Tiny(2, 1 << 20)},
        // Just above a power of two: the top pass is one chain of wrap steps.
        {"tiny, 2 threads, chain", 2048 + 40, Tiny(2, 0)},
        // One thread: the linked super-blocks are one unit, told pass by pass.
        {"tiny, 1 thread", 2999, Tiny(1, 0)},
        // A container's block of about a MiB, as the program runs it.
        {"default, 2 threads", (1 << 20) + 56, {}},
        {"default, 1 thread", (1 << 20) + 56, {}},
        {"default, power of two", 1 << 20, {}},
    };
    cases[4].Options.Threads = 2;
    cases[5].Options.Threads = 1;
    cases[6].Options.Threads = 2;
    const VEKCrypt& crypt = FixedCrypt();
    const LinkArray successors(crypt.Table, LinkArray::Successors);
    const LinkArray predecessors(crypt.Table, LinkArray::Predecessors);
    for (const Case& c : cases) {
        const bool tiny = c.Length < 4096;
        for (std::int32_t rounds = 1; rounds <= 2; ++rounds) {
            for (const bool forward : {true, false}) {
                SCOPED_TRACE(c.Name + ", rounds " + std::to_string(rounds) +
                             (forward ? ", Encrypt" : ", Decrypt"));
                const Bytes original =
                    RandomBytes(static_cast<std::size_t>(c.Length), static_cast<unsigned>(rounds));
                Bytes expected = original;
                Bytes buffer = original;
                Heard heard;
                const TransformProgress progress = heard.Progress();
                FastTransformOptions told = c.Options;
                told.Progress = &progress;
                told.ProgressBytes = tiny ? 1 : 4096;
                if (forward) {
                    FastEncrypt(successors, expected.data(), c.Length, rounds, c.Options);
                    FastEncrypt(successors, buffer.data(), c.Length, rounds, told);
                } else {
                    FastDecrypt(predecessors, expected.data(), c.Length, rounds, c.Options);
                    FastDecrypt(predecessors, buffer.data(), c.Length, rounds, told);
                }
                EXPECT_TRUE(SameBytes(expected, buffer));
                EXPECT_TRUE(RisesToTheLength(heard, c.Length));
                EXPECT_EQ(heard.Threads, std::set<std::thread::id>{std::this_thread::get_id()})
                    << "told from a helper's thread";
                if (!tiny) {
                    // The blocks of 256 KiB, the units of the larger
                    // strides and the split passes are told as they go; of
                    // two threads, the leader may take few of them, but
                    // tells the end of every group.
                    const int least = c.Options.Threads == 1 ? 5 : 2;
                    EXPECT_GE(heard.Done.size(), static_cast<std::size_t>(least * rounds));
                    continue;
                }
                // Each split pass is told at its end at least, whichever
                // thread took its pieces; so is each pass of one thread.
                if (c.Options.LinkedUnitBytes == 0 || c.Options.Threads == 1) {
                    EXPECT_GE(heard.Done.size(),
                              static_cast<std::size_t>(PassesOf(c.Length) * rounds))
                        << "too few reports";
                }
                if (c.Options.Threads == 1) {
                    // One thread takes every piece: no rise is longer than
                    // a pass, the linked super-blocks told pass by pass.
                    EXPECT_LE(heard.LargestStep(), c.Length / PassesOf(c.Length) / rounds + 1);
                }
            }
        }
    }
}

TEST(FastTransform, ProgressIsToldEvenWhereThePlainLoopDoesTheWork) {
    // Short buffers go to the plain loop, which hears only of its end; no
    // work at all is an end too.
    const VEKCrypt& crypt = FixedCrypt();
    for (const std::int32_t n : {0, 1, 100, FastTransformMinLength - 1, FastTransformMinLength}) {
        const Bytes original = RandomBytes(static_cast<std::size_t>(n), 3);
        Bytes expected = original;
        crypt.Encrypt(expected.data(), n, 1);
        Bytes buffer = original;
        Heard heard;
        crypt.Encrypt(buffer.data(), n, 1, heard.Progress());
        EXPECT_TRUE(SameBytes(expected, buffer)) << n;
        EXPECT_TRUE(RisesToTheLength(heard, n)) << n;
        crypt.Decrypt(buffer.data(), n, 1, heard.Progress());
        EXPECT_TRUE(SameBytes(original, buffer)) << n;
        EXPECT_EQ(heard.Done.back(), n);
    }
}

TEST(FastTransform, AProgressThatThrowsHearsNoMoreAndTheWorkGoesOn) {
    const VEKCrypt& crypt = FixedCrypt();
    const LinkArray successors(crypt.Table, LinkArray::Successors);
    const std::int32_t n = 3000;
    const Bytes original = RandomBytes(n, 8);
    Bytes expected = original;
    ReferenceEncrypt(crypt.Table, expected.data(), n, 1);
    for (const int threads : {1, 2}) {
        int calls = 0;
        const TransformProgress progress = [&](std::int64_t) {
            ++calls;
            throw std::runtime_error("no room to show it");
        };
        FastTransformOptions options = Tiny(threads, 0);
        options.Progress = &progress;
        options.ProgressBytes = 1;
        Bytes buffer = original;
        FastEncrypt(successors, buffer.data(), n, 1, options);
        EXPECT_TRUE(SameBytes(expected, buffer)) << threads << " threads";
        EXPECT_EQ(calls, 1) << threads << " threads";
    }
}
