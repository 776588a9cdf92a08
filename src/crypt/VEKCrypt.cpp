#include "VEKCrypt.h"

#include "FastTransform.h"
#include "Generator.h"
#include "Transform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include "Wipe.h"
#include <utility>

Extended SeedValueA() {
    return SeedValueAOf<Extended>();
}

Extended SeedValueB() {
    return SeedValueBOf<Extended>();
}

Extended StepIncrement() {
    return StepIncrementOf<Extended>();
}

namespace {

// The key buffer holds material derived from the password: it is wiped
// before its memory goes back to the heap, in a way the compiler keeps.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : Bytes(new std::uint8_t[size]), Length(size) {}
    ~WipedBuffer() { WipeBytes(Bytes.get(), Length); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    std::uint8_t* Data() { return Bytes.get(); }

private:
    std::unique_ptr<std::uint8_t[]> Bytes;
    std::size_t Length;
};

} // namespace

VEKCrypt::VEKCrypt() = default;

VEKCrypt::~VEKCrypt() {
    delete[] Table;
    Table = nullptr;
    // A digest abandoned by an exception still has its buffers; free them
    // rather than leak them.
    ReleaseDigest();
}

void VEKCrypt::Swap(VEKCrypt& other) noexcept {
    std::swap(Table, other.Table);
    std::swap(DigestSum, other.DigestSum);
    std::swap(DigestBuf, other.DigestBuf);
    std::swap(BlockSize, other.BlockSize);
    std::swap(DigestRounds, other.DigestRounds);
    std::swap(FillCount, other.FillCount);
    std::swap(Frozen, other.Frozen);
    FrozenSuccessors.swap(other.FrozenSuccessors);
    FrozenPredecessors.swap(other.FrozenPredecessors);
}

Extended VEKCrypt::MixNext(GeneratorState& state) {
    return MixNextOf(state);
}

void VEKCrypt::FreezeTable() {
    Frozen = Table != nullptr;
}

void VEKCrypt::Thaw() {
    if (Frozen) {
        Frozen = false;
        FrozenSuccessors.reset();
        FrozenPredecessors.reset();
    }
}

const LinkArray* VEKCrypt::Links(bool successors, std::int32_t length,
                                 std::int32_t unfrozenMinLength,
                                 std::unique_ptr<LinkArray>& scratch) const {
    const LinkArray::Column column = successors ? LinkArray::Successors : LinkArray::Predecessors;
    std::unique_ptr<LinkArray>& kept = successors ? FrozenSuccessors : FrozenPredecessors;
    // Without memory for a link array the plain loop, which needs none, does
    // the work: the transform never fails for want of memory.
    if (Frozen && length >= FrozenFastMinLength) {
        if (kept == nullptr) {
            kept.reset(new (std::nothrow) LinkArray(Table, column));
        }
        if (kept != nullptr && kept->Data() != nullptr) {
            return kept.get();
        }
    }
    if (length < unfrozenMinLength) {
        return nullptr;
    }
    scratch.reset(new (std::nothrow) LinkArray(Table, column));
    return scratch != nullptr && scratch->Data() != nullptr ? scratch.get() : nullptr;
}

void VEKCrypt::ResetCycle() {
    Thaw();
    for (std::int32_t v = 0; v < TableSize; ++v) {
        Table[v].Succ = static_cast<std::uint16_t>(v + 1);
        Table[v].Pred = static_cast<std::uint16_t>(v - 1);
    }
}

void VEKCrypt::SwapNodes(std::uint16_t j, std::uint16_t b) {
    Thaw();
    const std::uint16_t nj = Table[j].Succ;
    const std::uint16_t pj = Table[j].Pred;
    const std::uint16_t nb = Table[b].Succ;
    const std::uint16_t pb = Table[b].Pred;
    if (b == nj) { // pj, j, b, nb becomes pj, b, j, nb
        Table[j].Pred = b;
        Table[j].Succ = nb;
        Table[nb].Pred = j;
        Table[b].Pred = pj;
        Table[b].Succ = j;
        Table[pj].Succ = b;
    } else if (b == pj) { // pb, b, j, nj becomes pb, j, b, nj
        Table[j].Pred = pb;
        Table[j].Succ = b;
        Table[pb].Succ = j;
        Table[b].Pred = j;
        Table[b].Succ = nj;
        Table[nj].Pred = b;
    } else { // also b == j, which writes every link back unchanged
        Table[j].Succ = nb;
        Table[j].Pred = pb;
        Table[nb].Pred = j;
        Table[pb].Succ = j;
        Table[b].Succ = nj;
        Table[b].Pred = pj;
        Table[nj].Pred = b;
        Table[pj].Succ = b;
    }
}

void VEKCrypt::Generate(Extended seed) {
    if (Table == nullptr) {
        Table = new TableEntry[TableSize];
    }
    SetExtendedPrecision();
    ShuffleFixedTable(*this, seed);
}

void VEKCrypt::CopyTable(const VEKCrypt& other) {
    Thaw();
    if (Table == nullptr) {
        Table = new TableEntry[TableSize];
    }
    std::copy(other.Table, other.Table + TableSize, Table);
}

void VEKCrypt::FillKeyBuffer(const std::string& password, std::uint8_t* buffer) {
    const std::size_t copyLength = password.size() + 1; // with the terminating zero byte
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(KeyBufferSize);
         offset += copyLength) {
        const std::size_t room = KeyBufferSize - offset;
        const std::size_t count = copyLength < room ? copyLength : room;
        // c_str() supplies the zero byte after the password's bytes.
        std::memcpy(buffer + offset, password.c_str(), count);
    }
}

void VEKCrypt::SetPassword(const std::string& password, std::int32_t rounds, Extended seed) {
    Generate(seed);
    ApplyPassword(password, rounds);
}

void VEKCrypt::ApplyPassword(const std::string& password, std::int32_t rounds) {
    WipedBuffer key(KeyBufferSize);
    FillKeyBuffer(password, key.Data());
    Encrypt(key.Data(), KeyBufferSize, rounds);
    ResetCycle();
    const std::uint8_t* bytes = key.Data();
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(TableSize - 1); ++i) {
        const std::uint64_t v = (std::uint64_t{bytes[4 * i]} << 24) |
                                (std::uint64_t{bytes[4 * i + 1]} << 16) |
                                (std::uint64_t{bytes[4 * i + 2]} << 8) | bytes[4 * i + 3];
        // i + floor((65536 - i) * V / 2^32): exact, the product needs at most 48 bits.
        const std::uint64_t b = i + (((TableSize - i) * v) >> 32);
        SwapNodes(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(b));
    }
}

// Short buffers (the digest's blocks above all) stay with the plain loop:
// copying out the link column would cost more than it saves. So does a
// buffer for which that copy cannot be allocated, since the transform itself
// must not fail; a progress then hears only of the end.
void VEKCrypt::Transform(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds,
                         bool forward, const TransformProgress* progress) const {
    std::unique_ptr<LinkArray> scratch;
    if (rounds > 0) {
        if (const LinkArray* links = Links(forward, length, FastTransformMinLength, scratch)) {
            FastTransformOptions options;
            options.Progress = progress;
            if (forward) {
                FastEncrypt(*links, buffer, length, rounds, options);
            } else {
                FastDecrypt(*links, buffer, length, rounds, options);
            }
            return;
        }
    }
    if (forward) {
        ReferenceEncrypt(Table, buffer, length, rounds);
    } else {
        ReferenceDecrypt(Table, buffer, length, rounds);
    }
    if (progress != nullptr && *progress) {
        try {
            (*progress)(std::max<std::int64_t>(length, 0));
        } catch (...) {
        }
    }
}

void VEKCrypt::Encrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds) const {
    Transform(buffer, length, rounds, true, nullptr);
}

void VEKCrypt::Decrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds) const {
    Transform(buffer, length, rounds, false, nullptr);
}

void VEKCrypt::Encrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds,
                       const TransformProgress& progress) const {
    Transform(buffer, length, rounds, true, &progress);
}

void VEKCrypt::Decrypt(std::uint8_t* buffer, std::int32_t length, std::int32_t rounds,
                       const TransformProgress& progress) const {
    Transform(buffer, length, rounds, false, &progress);
}

void VEKCrypt::ReleaseDigest() {
    delete[] DigestSum;
    DigestSum = nullptr;
    if (DigestBuf != nullptr) {
        WipeBytes(DigestBuf, static_cast<std::size_t>(BlockSize));
        delete[] DigestBuf;
        DigestBuf = nullptr;
    }
}

void VEKCrypt::DigestBegin(std::int32_t blockSize, std::int32_t rounds) {
    ReleaseDigest();
    BlockSize = blockSize;
    DigestRounds = rounds;
    FillCount = 0;
    DigestSum = new std::uint8_t[blockSize]();
    DigestBuf = new std::uint8_t[blockSize];
}

void VEKCrypt::DigestAdd(const std::uint8_t* data, std::int32_t length) {
    while (length > 0) {
        if (FillCount == 0 && length >= (Frozen ? FrozenFastMinLength : FastDigestMinLength)) {
            const std::int32_t folded = FoldWholeBlocks(data, length);
            data += folded;
            length -= folded;
            if (length == 0) {
                return;
            }
        }
        if (FillCount + length < BlockSize) {
            std::memcpy(DigestBuf + FillCount, data, static_cast<std::size_t>(length));
            FillCount += length;
            return;
        }
        const std::int32_t count = BlockSize - FillCount;
        std::memcpy(DigestBuf + FillCount, data, static_cast<std::size_t>(count));
        data += count;
        length -= count;
        FillCount = BlockSize;
        DigestBlock();
    }
}

// Folds every whole block at the start of data at once, the same sum as
// block by block; returns the bytes it took, none if the block size does not
// suit the batched path or its link array cannot be had.
std::int32_t VEKCrypt::FoldWholeBlocks(const std::uint8_t* data, std::int32_t length) {
    const bool powerOfTwo = (BlockSize & (BlockSize - 1)) == 0;
    if (BlockSize < 32 || BlockSize > 16384 || !powerOfTwo) {
        return 0;
    }
    std::unique_ptr<LinkArray> scratch;
    const LinkArray* successors = Links(true, length, FastDigestMinLength, scratch);
    if (successors == nullptr) {
        return 0;
    }
    const std::int32_t blocks = length / BlockSize;
    FastDigestBlocks(*successors, data, static_cast<std::size_t>(blocks), BlockSize, DigestRounds,
                     DigestSum);
    return blocks * BlockSize;
}

void VEKCrypt::DigestBlock() {
    if (FillCount <= 0) {
        return;
    }
    if (FillCount < BlockSize) {
        std::memset(DigestBuf + FillCount, 0, static_cast<std::size_t>(BlockSize - FillCount));
    }
    Encrypt(DigestBuf, BlockSize, DigestRounds);
    for (std::int32_t i = 0; i < BlockSize; ++i) {
        DigestSum[i] = static_cast<std::uint8_t>(DigestSum[i] + DigestBuf[i]);
    }
    FillCount = 0;
}

std::unique_ptr<std::uint8_t[]> VEKCrypt::DigestEnd() {
    if (DigestSum == nullptr) {
        return nullptr;
    }
    DigestBlock();
    std::unique_ptr<std::uint8_t[]> result(DigestSum);
    DigestSum = nullptr;
    ReleaseDigest();
    return result;
}
