// Run: build-bench/bench/crypt_bench [--benchmark_filter=...]
// The ratio that matters is the plain loop's time over the fast one's for
// the same length, taken in the same run, since the machine's speed drifts;
// the "_min" lines give the fastest of three runs.

#include "FastTransform.h"
#include "Transform.h"
#include "VEKCrypt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

// Lengths: powers of two, one just above a power of two (the top pass is one
// long chain of wrap steps) and one far from any.
constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t OddLength = 100'000'007;
const std::vector<std::int64_t> Lengths = {MiB, 16 * MiB, 256 * MiB, OddLength, 16 * MiB + 1};

const VEKCrypt& Fixed() {
    static VEKCrypt crypt;
    static const bool built = (crypt.Generate(SeedValueA()), true);
    (void)built;
    return crypt;
}

// One buffer per length, filled once with noise; the benchmarks encrypt it
// in place again and again, which keeps it noise.
std::vector<std::uint8_t>& Buffer(std::int64_t length) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t>& buffer = buffers[length];
    if (buffer.empty()) {
        buffer.resize(static_cast<std::size_t>(length));
        std::uint64_t x = 88172645463325252ull;
        for (auto& b : buffer) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x >> 32);
        }
    }
    return buffer;
}

void ReportSteps(benchmark::State& state, std::int64_t length) {
    std::int64_t passes = 0;
    while ((std::int64_t{1} << passes) < length) {
        ++passes;
    }
    const double steps = static_cast<double>(length / 2) * static_cast<double>(passes);
    state.SetBytesProcessed(state.iterations() * length);
    // An inverted rate: seconds per 10^9 steps, which is nanoseconds per step.
    state.counters["per_Gstep"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * steps / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReferenceEncrypt(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    std::vector<std::uint8_t>& buffer = Buffer(length);
    for (auto _ : state) {
        ReferenceEncrypt(Fixed().Table, buffer.data(), static_cast<std::int32_t>(length), 1);
        benchmark::ClobberMemory();
    }
    ReportSteps(state, length);
}

void BM_FastEncrypt(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    std::vector<std::uint8_t>& buffer = Buffer(length);
    FastTransformOptions options;
    options.Threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // As VEKCrypt::Encrypt does it, deriving the link array included.
        const LinkArray successors(Fixed().Table, LinkArray::Successors);
        FastEncrypt(successors, buffer.data(), static_cast<std::int32_t>(length), 1, options);
        benchmark::ClobberMemory();
    }
    ReportSteps(state, length);
}

// The lesser kernel sets on one thread, beside the best one above.
void BM_FastEncryptKernels(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    const auto kernels = static_cast<KernelSet>(state.range(1));
    if (!KernelSetUsable(kernels)) {
        state.SkipWithError("kernel set not usable here");
        return;
    }
    std::vector<std::uint8_t>& buffer = Buffer(length);
    FastTransformOptions options;
    options.Threads = 1;
    options.Kernels = kernels;
    for (auto _ : state) {
        const LinkArray successors(Fixed().Table, LinkArray::Successors);
        FastEncrypt(successors, buffer.data(), static_cast<std::int32_t>(length), 1, options);
        benchmark::ClobberMemory();
    }
    state.SetLabel(kernels == KernelSet::Portable ? "portable" : "SSE2");
    ReportSteps(state, length);
}

void BM_FastDecrypt(benchmark::State& state) {
    const std::int64_t length = state.range(0);
    std::vector<std::uint8_t>& buffer = Buffer(length);
    FastTransformOptions options;
    options.Threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const LinkArray predecessors(Fixed().Table, LinkArray::Predecessors);
        FastDecrypt(predecessors, buffer.data(), static_cast<std::int32_t>(length), 1, options);
        benchmark::ClobberMemory();
    }
    ReportSteps(state, length);
}

// Three runs each, reported by their fastest as well: a slow run says more
// about other load on the machine than about the code.
void FastestOfThree(benchmark::internal::Benchmark* b) {
    b->Repetitions(3)->ComputeStatistics("min", [](const std::vector<double>& runs) {
        return *std::min_element(runs.begin(), runs.end());
    });
}

void TransformArguments(benchmark::internal::Benchmark* b, bool threads) {
    for (const std::int64_t length : Lengths) {
        if (threads) {
            b->Args({length, 1});
            b->Args({length, 2});
        } else {
            b->Args({length});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    FastestOfThree(b);
}

BENCHMARK(BM_ReferenceEncrypt)->Apply([](auto* b) { TransformArguments(b, false); });
BENCHMARK(BM_FastEncrypt)->Apply([](auto* b) { TransformArguments(b, true); });
void LesserKernelArguments(benchmark::internal::Benchmark* b) {
    for (const KernelSet kernels : {KernelSet::Portable, KernelSet::Sse2}) {
        if (kernels != BestKernelSet()) {
            b->Args({16 * MiB, static_cast<std::int64_t>(kernels)});
            b->Args({256 * MiB, static_cast<std::int64_t>(kernels)});
        }
    }
}

BENCHMARK(BM_FastEncryptKernels)
    ->Apply(LesserKernelArguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(FastestOfThree);
BENCHMARK(BM_FastDecrypt)
    ->Args({256 * MiB, 1})
    ->Args({256 * MiB, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(FastestOfThree);

void BM_Generate(benchmark::State& state) {
    VEKCrypt crypt;
    for (auto _ : state) {
        crypt.Generate(SeedValueA());
        benchmark::DoNotOptimize(crypt.Table);
    }
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond);

void BM_SetPassword(benchmark::State& state) {
    VEKCrypt crypt;
    for (auto _ : state) {
        crypt.SetPassword("benchmark password", 3, SeedValueA());
        benchmark::DoNotOptimize(crypt.Table);
    }
}
BENCHMARK(BM_SetPassword)->Unit(benchmark::kMillisecond);

// The check digest of 16 MiB: fed in pieces below the batching threshold
// (block by block through the plain loop) and in pieces of 1 MiB, as the
// file code feeds it.
void BM_Digest(benchmark::State& state) {
    const std::int64_t length = 16 * MiB;
    const std::int64_t piece = state.range(0);
    const std::vector<std::uint8_t>& data = Buffer(length);
    VEKCrypt crypt;
    crypt.Generate(SeedValueA());
    for (auto _ : state) {
        crypt.DigestBegin(32, 1);
        for (std::int64_t start = 0; start < length; start += piece) {
            crypt.DigestAdd(data.data() + start, static_cast<std::int32_t>(piece));
        }
        benchmark::DoNotOptimize(crypt.DigestEnd());
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_Digest)->Arg(FastDigestMinLength / 2)->Arg(MiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
