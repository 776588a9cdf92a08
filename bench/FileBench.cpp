// DigestFile over files of several sizes, read through the clustered file
// from the page cache, as the Encrypt command reads them.

#include "DigestFile.h"
#include "FileSystem.h"
#include "VEKCrypt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The process id and the size in the name keep runs side by side, and the sizes of one run, from
// writing over each other's files.
std::string MakeFile(std::int64_t size) {
    std::string path =
        std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
        "/vek-bench-" + std::to_string(getpid()) + "-" + std::to_string(size);
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\x5a');
    // The last write is cut to what is left, though the count moves on by a whole chunk: size 4096
    // writes 4096 bytes once and ends the loop.
    for (std::int64_t written = 0; written < size;
         written += static_cast<std::int64_t>(chunk.size())) {
        out.write(chunk.data(), static_cast<std::streamsize>(
                                    std::min<std::int64_t>(size - written, chunk.size())));
    }
    return path;
}

void BM_DigestFile(benchmark::State& state) {
    const std::int64_t size = state.range(0);
    const std::string path = MakeFile(size);
    // The file is made before the loop, so its writing is not timed; opening it is, as each round
    // opens it anew.
    for (auto _ : state) {
        VEKFile file;
        file.Open(Platform().OpenExisting(WorkingFolder, path, OpenAccess::ReadOnly), 20, 3);
        benchmark::DoNotOptimize(DigestFile(file, 32, 1, 0, file.Size, SeedValueA()));
    }
    state.SetBytesProcessed(state.iterations() * size);
    unlink(path.c_str());
}

} // namespace

BENCHMARK(BM_DigestFile)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
