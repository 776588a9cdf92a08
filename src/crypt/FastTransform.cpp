// The schedule of the fast transform: which steps run in which order, and
// on which thread. The substitution kernels it calls are in the
// FastKernels*.cpp files, one per instruction set.

#include "FastTransform.h"

#include "FastKernels.h"
#include "WorkCrew.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include "Wipe.h"
#include <system_error>
#include <thread>
#include <vector>

// How the steps may be reordered. Within one pass (one stride s) the steps
// with j + s < n touch disjoint pairs, so they may run in any order. The
// wrap-around steps (j + s >= n) pair the last positions with the first ones,
// which the same pass has already changed, so they come after all the others;
// in the top pass, when n is below 1.5 times the stride, a wrap step can even
// read what an earlier wrap step wrote, and they must keep their order. Across
// passes, a step must see every earlier pass finished on its two positions.
//
// So a group of consecutive passes with strides Low .. Low * 2^(g-1) splits
// the buffer into super-blocks of Low * 2^g bytes, each closed under those
// passes, and each super-block into columns (offsets modulo Low). A column
// chunk of one super-block can take all g passes while it is in the cache,
// independently of every other chunk. Only the wrap steps reach across: they
// tie the first super-block to the partial one at the end, so those two are
// done together, pass by pass, with the wrap steps after each pass.

using namespace FastKernels;
using WorkCrew::Crew;
using WorkCrew::Worker;

// Asked once: the library reads it from the system on every call.
bool TwoCores() {
    static const bool twoCores = std::thread::hardware_concurrency() >= 2;
    return twoCores;
}

namespace {

#if VEK_X86_KERNELS
bool HasAvx2() {
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    return hasAvx2;
}
#endif

Kernels KernelsFor(KernelSet set) {
    if (set == KernelSet::Best) {
        set = BestKernelSet();
    }
#if VEK_X86_KERNELS
    if (set == KernelSet::Avx2 && HasAvx2()) {
        return Avx2Kernels();
    }
    if (set != KernelSet::Portable) {
        return Sse2Kernels();
    }
#endif
    return PortableKernels();
}

// Consecutive passes with strides Low, 2 Low, ..., Low * 2^(Passes - 1).
struct Group {
    Size Low = 1;
    int Passes = 0;
    // Column chunk width; equal to Low when the passes run over whole super-blocks.
    Size Width = 1;
    Size Span() const { return Low << Passes; }
};

// The wrap-around steps of one pass: low positions [First, End), each paired
// with the position Distance below it.
struct WrapSteps {
    Size First = 0;
    Size End = 0;
    Size Distance = 0;
};

// How far a call has come, told to the caller's progress from the leader's
// thread only, never from a helper, between two pieces of work; the helpers
// keep working meanwhile. Work counts in bytes of passes: a pass over the
// whole buffer is n of it, one round is n times its passes. The schedule
// goes through phases (a group's pieces, or one pass over the linked
// super-blocks); within a phase the leader counts the share of the pieces
// handed out up to its own latest, so the helpers' work counts as well.
class Tracker {
public:
    Tracker(const TransformProgress& tell, Size n, Size step, double work)
        : Tell(tell), N(n), Step(std::max<Size>(step, 1)),
          Scale(static_cast<double>(n) / std::max(work, 1.0)) {}

    // The current phase has come as far as work.
    void Within(double work) { At(Base + work); }

    // The current phase has ended after work; the next one begins.
    void Advance(double work) {
        Base += work;
        At(Base);
    }

    // The call has ended: done is the length, said once.
    void End() {
        if (!Ended) {
            Report(N);
        }
    }

private:
    void At(double work) {
        const Size done = std::min(N, static_cast<Size>(work * Scale));
        if (done >= Told + Step) {
            Report(done);
        }
    }

    void Report(Size done) {
        Told = done;
        Ended = done == N;
        if (Broken) {
            return;
        }
        try {
            Tell(static_cast<std::int64_t>(done));
        } catch (...) {
            Broken = true; // the work goes on untold
        }
    }

    const TransformProgress& Tell;
    const Size N;
    const Size Step;
    const double Scale;
    double Base = 0;
    Size Told = 0;
    bool Ended = false;
    bool Broken = false;
};

// Above this many dependent stretches the top pass's wrap steps run on one
// thread instead of being split with a barrier after each stretch.
constexpr Size MaxSplitStretches = 8;

class Schedule {
public:
    Schedule(const std::uint16_t* links, std::uint8_t* buffer, Size n,
             const FastTransformOptions& options)
        : Links(links), Buffer(buffer), N(n),
          PieceBytes(std::max<Size>(options.PieceBytes / 32, 1) * 32),
          LinkedUnitBytes(options.LinkedUnitBytes), Kernel(KernelsFor(options.Kernels)) {
        int passes = 0; // strides 1, 2, 4, ... below n
        while ((Size{1} << passes) < n) {
            ++passes;
        }
        // The packets want blocks, pieces and column chunks in whole
        // multiples of 32 or 16 bytes, and the columns a power of two.
        int blockPasses = 5;
        while ((Size{1} << blockPasses) < options.BlockBytes) {
            ++blockPasses;
        }
        Size width = 16;
        while (2 * width <= options.ChunkBytes) {
            width *= 2;
        }
        // First every stride below a block, block by block; then the larger
        // ones a few at a time, in column chunks.
        Groups[GroupCount++] = Group{1, std::min(blockPasses, passes), 1};
        for (int low = blockPasses; low < passes;) {
            const int count = std::min(std::max(options.GroupPasses, 1), passes - low);
            const Size stride = Size{1} << low;
            Groups[GroupCount++] = Group{stride, count, std::min(width, stride)};
            low += count;
        }
    }

    // The passes of one round.
    int Passes() const {
        int passes = 0;
        for (int i = 0; i < GroupCount; ++i) {
            passes += Groups[i].Passes;
        }
        return passes;
    }

    // tracker is the leader's, null on a helper's thread.
    void Run(Worker& worker, bool forward, std::int32_t rounds, Tracker* tracker) const {
        for (std::int32_t round = 0; round < rounds; ++round) {
            if (forward) {
                for (int i = 0; i < GroupCount; ++i) {
                    GroupSteps<true>(worker, Groups[i], tracker);
                }
            } else {
                for (int i = GroupCount - 1; i >= 0; --i) {
                    GroupSteps<false>(worker, Groups[i], tracker);
                }
            }
        }
    }

private:
    // The first super-block and the partial one at the end, which the wrap
    // steps tie together: [0, HeadEnd) and [TailStart, N).
    struct Linked {
        Size HeadEnd;
        Size TailStart;
    };

    Linked LinkedOf(const Group& group) const {
        const Size span = group.Span();
        if (N < span) {
            return {N, N}; // one partial super-block: the whole buffer
        }
        return {span, N / span * span};
    }

    void Pass(Size s, Size from, Size to) const { Kernel.Pass(Links, Buffer, N, s, from, to); }

    WrapSteps WrapsOf(Size s) const {
        const Size rest = N % (2 * s);
        if (rest == 0) {
            return {};
        }
        const Size lastBlock = N - rest;
        return {std::max(lastBlock, N - s), std::min(lastBlock + s, N), N - s};
    }

    // Wrap steps with low positions [from, to), at most Distance of them, so
    // that none reads what another of them writes.
    void WrapStretch(Size s, Size from, Size to) const {
        Kernel.Run(Links, Buffer + from,
                   static_cast<std::ptrdiff_t>(s) - static_cast<std::ptrdiff_t>(N), to - from);
    }

    // All wrap steps of one pass, stretch by stretch in order.
    template <bool Forward> void WrapChain(Size s) const {
        const WrapSteps w = WrapsOf(s);
        if (w.First >= w.End) {
            return;
        }
        if (Kernel.Chain != nullptr && w.Distance >= MinChainDistance &&
            w.Distance <= MaxChainDistance && w.End - w.First >= 2 * w.Distance) {
            Kernel.Chain(Links, Buffer, w.First, w.End, w.Distance, Forward);
            return;
        }
        if (w.Distance < PacketPairs) {
            // Stretches too short for a packet: one step after the other.
            // Each step waits for a lookup of the step d before it; nothing
            // makes that chain shorter.
            if (Forward) {
                for (Size j = w.First; j < w.End; ++j) {
                    Substitute(Links, Buffer + j, Buffer + j - w.Distance);
                }
            } else {
                for (Size j = w.End; j-- > w.First;) {
                    Substitute(Links, Buffer + j, Buffer + j - w.Distance);
                }
            }
            return;
        }
        const Size last = w.First + (w.End - 1 - w.First) / w.Distance * w.Distance;
        for (Size from = Forward ? w.First : last;;) {
            WrapStretch(s, from, std::min(from + w.Distance, w.End));
            if (Forward ? from == last : from == w.First) {
                return;
            }
            from = Forward ? from + w.Distance : from - w.Distance;
        }
    }

    // Whether the group starts with the passes of strides 1 to 16, which the
    // kernel can take all at once over whole 32-byte groups.
    static bool HasSmallStrides(const Group& group) {
        return group.Low == 1 && group.Passes >= SmallPasses;
    }

    // The group's passes over one column chunk of a whole super-block: the
    // small strides at once, the others two at a time in tiles.
    template <bool Forward> void Unit(const Group& group, Size base, Size column) const {
        const int first = HasSmallStrides(group) ? SmallPasses : 0;
        if (Forward && first > 0) {
            Kernel.SmallStrides(Links, Buffer, base, base + group.Span(), true);
        }
        for (int done = 0; done < group.Passes - first;) {
            const int count = std::min(2, group.Passes - first - done);
            const int low = Forward ? first + done : group.Passes - done - count;
            Tiles<Forward>(group, base, column, low, count);
            done += count;
        }
        if (!Forward && first > 0) {
            Kernel.SmallStrides(Links, Buffer, base, base + group.Span(), false);
        }
    }

    // Passes low and low + 1 (count 2) or low alone of the group over one
    // column chunk of a whole super-block.
    template <bool Forward>
    void Tiles(const Group& group, Size base, Size column, int low, int count) const {
        const Size d = group.Low << low;
        if (group.Width == group.Low) { // rows of d bytes, one after the other
            for (Size at = base; at < base + group.Span(); at += d << count) {
                Kernel.Tile(Links, Buffer + at, d, d, count, Forward);
            }
            return;
        }
        // The chunk's rows are Low apart; a tile takes those that differ only
        // in the bits of its passes.
        const Size rows = Size{1} << group.Passes;
        const Size tileBits = ((Size{1} << count) - 1) << low;
        for (Size row = 0; row < rows; ++row) {
            if ((row & tileBits) == 0) {
                Kernel.Tile(Links, Buffer + base + row * group.Low + column, d, group.Width, count,
                            Forward);
            }
        }
    }

    // The group's passes over the linked super-blocks, on one thread; run by
    // the leader, it tells the tracker after each pass.
    template <bool Forward> void LinkedUnit(const Group& group, Tracker* tracker) const {
        const Linked linked = LinkedOf(group);
        // The wrap steps of strides 1 to 16 touch only the first 32-byte
        // group and the partial one at the end: every whole group between
        // them takes those passes at once, and only the two ends go pass by
        // pass with their wrap steps.
        const bool small = HasSmallStrides(group) && N >= 64;
        const Size groupsEnd = N / 32 * 32;
        auto smallStrides = [&](bool forward) {
            Kernel.SmallStrides(Links, Buffer, 32, std::min(linked.HeadEnd, groupsEnd), forward);
            Kernel.SmallStrides(Links, Buffer, linked.TailStart, groupsEnd, forward);
        };
        if (Forward && small) {
            smallStrides(true);
        }
        for (int t = 0; t < group.Passes; ++t) {
            const int pass = Forward ? t : group.Passes - 1 - t;
            const Size s = group.Low << pass;
            const bool ends = small && pass < SmallPasses;
            if (!Forward) {
                WrapChain<false>(s);
            }
            Pass(s, 0, ends ? 32 : linked.HeadEnd);
            Pass(s, ends ? groupsEnd : linked.TailStart, N);
            if (Forward) {
                WrapChain<true>(s);
            }
            if (tracker != nullptr) {
                tracker->Within(static_cast<double>(t + 1) *
                                static_cast<double>(linked.HeadEnd + N - linked.TailStart));
            }
        }
        if (!Forward && small) {
            smallStrides(false);
        }
    }

    // The non-wrapping steps of one pass over the linked super-blocks, split
    // between the threads; work is theirs for the tracker.
    void SplitPass(Worker& worker, const Group& group, Size s, Tracker* tracker,
                   double work) const {
        const Linked linked = LinkedOf(group);
        const Size piece = PieceBytes;
        const Size headPieces = (linked.HeadEnd + piece - 1) / piece;
        const Size tailPieces = (N - linked.TailStart + piece - 1) / piece;
        const Size count = headPieces + tailPieces;
        worker.ForEach(count, [&](Size i) {
            const Size from =
                i < headPieces ? i * piece : linked.TailStart + (i - headPieces) * piece;
            const Size end = i < headPieces ? linked.HeadEnd : N;
            Pass(s, from, std::min(from + piece, end));
            if (tracker != nullptr) {
                tracker->Within(work * static_cast<double>(i + 1) / static_cast<double>(count));
            }
        });
        if (tracker != nullptr) {
            tracker->Advance(work);
        }
    }

    // The wrap steps of one pass, split between the threads stretch by
    // stretch, or on one thread when the stretches are many and short; work
    // is theirs for the tracker, two bytes a step.
    template <bool Forward>
    void SplitWraps(Worker& worker, Size s, Tracker* tracker, double work) const {
        const WrapSteps w = WrapsOf(s);
        if (w.First < w.End) {
            WrapPieces<Forward>(worker, s, w, tracker, work);
        }
        if (tracker != nullptr) {
            tracker->Advance(work);
        }
    }

    // The wrap steps of SplitWraps, which has some.
    template <bool Forward>
    void WrapPieces(Worker& worker, Size s, const WrapSteps& w, Tracker* tracker,
                    double work) const {
        const Size stretches = (w.End - w.First + w.Distance - 1) / w.Distance;
        if (stretches > MaxSplitStretches) {
            worker.ForEach(1, [&](Size) { WrapChain<Forward>(s); });
            return;
        }
        const Size piece = PieceBytes;
        Size stepsBefore = 0; // in the stretches done, for the tracker
        for (Size k = 0; k < stretches; ++k) {
            const Size from = w.First + (Forward ? k : stretches - 1 - k) * w.Distance;
            const Size end = std::min(from + w.Distance, w.End);
            worker.ForEach((end - from + piece - 1) / piece, [&](Size i) {
                WrapStretch(s, from + i * piece, std::min(from + (i + 1) * piece, end));
                if (tracker != nullptr) {
                    const Size steps = stepsBefore + std::min((i + 1) * piece, end - from);
                    tracker->Within(std::min(work, 2 * static_cast<double>(steps)));
                }
            });
            stepsBefore += end - from;
        }
    }

    template <bool Forward>
    void GroupSteps(Worker& worker, const Group& group, Tracker* tracker) const {
        const Size span = group.Span();
        const Size whole = N / span;
        const bool linked = N % span != 0;
        // Super-blocks and column chunks that take the group's passes on their own.
        const Size first = linked ? 1 : 0;
        const Size chunks = group.Low / group.Width;
        const Size units = whole > first ? (whole - first) * chunks : 0;
        const Size linkedBytes = whole == 0 ? N : span + N % span;
        const bool linkedAsUnit =
            linked && (worker.Members() == 1 || linkedBytes <= LinkedUnitBytes);
        const Size extra = linkedAsUnit ? 1 : 0;
        // The tracker's work of a unit and of the linked one taken as a unit.
        const double passes = group.Passes;
        const double unitWork = passes * static_cast<double>(span / chunks);
        const double extraWork = linkedAsUnit ? passes * static_cast<double>(linkedBytes) : 0;
        auto unit = [&](Size i) {
            if (i < extra) { // first, so that the longest piece does not start last
                LinkedUnit<Forward>(group, tracker);
            } else {
                const Size at = i - extra;
                Unit<Forward>(group, (first + at / chunks) * span, at % chunks * group.Width);
            }
            if (tracker != nullptr) {
                tracker->Within(extraWork + static_cast<double>(i + 1 - extra) * unitWork);
            }
        };
        const bool split = linked && !linkedAsUnit;
        // One pass over the linked super-blocks, split: its wrap steps and the others.
        auto splitPass = [&](int t) {
            const Size s = group.Low << t;
            const WrapSteps w = WrapsOf(s);
            const double wrapWork = w.First < w.End
                                        ? std::min(2 * static_cast<double>(w.End - w.First),
                                                   static_cast<double>(linkedBytes))
                                        : 0;
            const double passWork = static_cast<double>(linkedBytes) - wrapWork;
            if (Forward) {
                SplitPass(worker, group, s, tracker, passWork);
                SplitWraps<true>(worker, s, tracker, wrapWork);
            } else {
                SplitWraps<false>(worker, s, tracker, wrapWork);
                SplitPass(worker, group, s, tracker, passWork);
            }
        };
        if (!Forward && split) {
            for (int t = group.Passes - 1; t >= 0; --t) {
                splitPass(t);
            }
        }
        worker.ForEach(units + extra, unit);
        if (tracker != nullptr) {
            tracker->Advance(extraWork + static_cast<double>(units) * unitWork);
        }
        if (Forward && split) {
            for (int t = 0; t < group.Passes; ++t) {
                splitPass(t);
            }
        }
    }

    const std::uint16_t* const Links;
    std::uint8_t* const Buffer;
    const Size N;
    const Size PieceBytes;
    const Size LinkedUnitBytes;
    const Kernels Kernel;
    // At most one group per stride, and strides stay below 2^31.
    std::array<Group, 40> Groups{};
    int GroupCount = 0;
};

void Transform(const std::uint16_t* links, std::uint8_t* buffer, std::int32_t length,
               std::int32_t rounds, bool forward, const FastTransformOptions& options) {
    const bool told = options.Progress != nullptr && *options.Progress;
    if (length < 2 || rounds < 1) {
        if (told) {
            Tracker(*options.Progress, static_cast<Size>(std::max(length, 0)), 1, 1).End();
        }
        return;
    }
    const Schedule schedule(links, buffer, static_cast<Size>(length), options);
    std::optional<Tracker> tracker;
    if (told) {
        tracker.emplace(*options.Progress, static_cast<Size>(length), options.ProgressBytes,
                        static_cast<double>(length) * schedule.Passes() * rounds);
    }
    int threads = options.Threads;
    if (threads <= 0) {
        threads = length >= ParallelMinLength && TwoCores() ? 2 : 1;
    }
    Crew crew;
    std::vector<std::thread> helpers;
    auto help = [&] {
        if (crew.AwaitStart() > 1) {
            Worker worker(crew, false);
            schedule.Run(worker, forward, rounds, nullptr);
        }
    };
    int started = 1;
    try {
        helpers.reserve(static_cast<Size>(threads - 1));
        for (; started < threads; ++started) {
            helpers.emplace_back(help);
        }
    } catch (...) {
        // No thread to be had: the leader does the work alone.
        started = 1;
    }
    crew.Start(started);
    Worker leader(crew, true);
    schedule.Run(leader, forward, rounds, tracker ? &*tracker : nullptr);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (tracker) {
        tracker->End();
    }
}

} // namespace

bool KernelSetUsable(KernelSet set) {
    switch (set) {
    case KernelSet::Best:
    case KernelSet::Portable:
        return true;
#if VEK_X86_KERNELS
    case KernelSet::Sse2:
        return true;
    case KernelSet::Avx2:
        return HasAvx2();
#endif
    default:
        return false;
    }
}

KernelSet BestKernelSet() {
#if VEK_X86_KERNELS
    return HasAvx2() ? KernelSet::Avx2 : KernelSet::Sse2;
#else
    return KernelSet::Portable;
#endif
}

LinkArray::LinkArray(const TableEntry* table, Column column)
    : Links(new (std::nothrow) std::uint16_t[TableSize + 1]) {
    if (Links == nullptr) {
        return;
    }
    for (std::int32_t v = 0; v < TableSize; ++v) {
        Links[v] = column == Successors ? table[v].Succ : table[v].Pred;
    }
    Links[TableSize] = 0; // read, never used, by a gather of the last entry
}

void FastEncrypt(const LinkArray& successors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options) {
    Transform(successors.Data(), buffer, length, rounds, true, options);
}

void FastDecrypt(const LinkArray& predecessors, std::uint8_t* buffer, std::int32_t length,
                 std::int32_t rounds, const FastTransformOptions& options) {
    Transform(predecessors.Data(), buffer, length, rounds, false, options);
}

void FastEncryptBlocks(const LinkArray& successors, std::uint8_t* blocks, std::size_t count,
                       std::int32_t blockSize, std::int32_t rounds, KernelSet kernels) {
    // Every pair of every stride below the block size stays inside its block,
    // so the passes can run over all blocks at once.
    const Size total = count * static_cast<Size>(blockSize);
    if (total == 0) {
        return;
    }
    const Kernels kernel = KernelsFor(kernels);
    for (std::int32_t round = 0; round < rounds; ++round) {
        kernel.SmallStrides(successors.Data(), blocks, 0, total, true);
        for (Size s = Size{1} << SmallPasses; s < static_cast<Size>(blockSize); s *= 2) {
            kernel.Pass(successors.Data(), blocks, total, s, 0, total);
        }
    }
}

namespace {

void DigestBlocksOnOneThread(const LinkArray& successors, const std::uint8_t* data, Size count,
                             std::int32_t blockSize, std::int32_t rounds, std::uint8_t* sum) {
    // Batches small enough for the first-level cache. They hold enciphered
    // input, like the digest's block buffer, and are wiped like it.
    constexpr Size BatchBytes = 16384;
    alignas(16) std::uint8_t batch[BatchBytes];
    const Size size = static_cast<Size>(blockSize);
    const Size perBatch = BatchBytes / size;
    for (Size done = 0; done < count;) {
        const Size blocks = std::min(perBatch, count - done);
        std::memcpy(batch, data + done * size, blocks * size);
        FastEncryptBlocks(successors, batch, blocks, blockSize, rounds);
        for (Size b = 0; b < blocks; ++b) {
            for (Size i = 0; i < size; ++i) {
                sum[i] = static_cast<std::uint8_t>(sum[i] + batch[b * size + i]);
            }
        }
        done += blocks;
    }
    WipeBytes(batch, BatchBytes);
}

} // namespace

void FastDigestBlocks(const LinkArray& successors, const std::uint8_t* data, std::size_t count,
                      std::int32_t blockSize, std::int32_t rounds, std::uint8_t* sum) {
    const Size size = static_cast<Size>(blockSize);
    if (count * size < static_cast<Size>(ParallelMinLength) || !TwoCores()) {
        DigestBlocksOnOneThread(successors, data, count, blockSize, rounds, sum);
        return;
    }
    // The blocks are independent and their sum does not depend on the order:
    // a second thread sums the second half on its own.
    const Size firstHalf = count / 2;
    alignas(16) std::uint8_t secondSum[16384] = {};
    std::thread second;
    try {
        second =
            std::thread(DigestBlocksOnOneThread, std::cref(successors), data + firstHalf * size,
                        count - firstHalf, blockSize, rounds, secondSum);
    } catch (...) {
        // No thread to be had (or no memory to start one): one does it all.
        DigestBlocksOnOneThread(successors, data, count, blockSize, rounds, sum);
        return;
    }
    DigestBlocksOnOneThread(successors, data, firstHalf, blockSize, rounds, sum);
    second.join();
    for (Size i = 0; i < size; ++i) {
        sum[i] = static_cast<std::uint8_t>(sum[i] + secondSum[i]);
    }
}
