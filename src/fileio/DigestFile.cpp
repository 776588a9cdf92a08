#include "DigestFile.h"

#include "FastTransform.h"
#include "VEKCrypt.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Building the fixed table takes milliseconds, and it is the same for every
// file: it is built once per seed and process, and every DigestFile runs its
// digest on that one object, under the lock.
std::mutex FixedCryptsGuard;

VEKCrypt& FixedCrypt(Extended seed) {
    static std::map<std::array<std::uint8_t, 10>, VEKCrypt> crypts;
    std::array<std::uint8_t, 10> key;
    seed.ToBytes(key.data());
    VEKCrypt& crypt = crypts[key];
    if (crypt.Table == nullptr) {
        crypt.Generate(seed);
        crypt.FreezeTable();
    }
    return crypt;
}

// Digests a copy while it is still being made, piece by piece on a thread of
// its own, so that on two cores reading a big file and digesting it overlap.
// Only whole blocks are taken; whatever is left when the copy is complete is
// the caller's to add.
class TrailingDigest {
public:
    TrailingDigest(VEKCrypt& crypt, std::int32_t blockSize, const std::uint8_t* start)
        : Crypt(crypt), Piece(std::max<std::ptrdiff_t>(1, PieceBytes / blockSize) * blockSize),
          Digested(start), Copied(start) {
        try {
            Helper = std::thread([this] { Run(); });
        } catch (...) {
            // No thread to be had: the caller digests the whole copy itself.
        }
    }
    ~TrailingDigest() { Stop(); }
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    void CopiedUpTo(const std::uint8_t* end) {
        {
            const std::lock_guard<std::mutex> lock(Guard);
            Copied = end;
        }
        Progress.notify_one();
    }

    // Stops the helper and returns where its digest ends.
    const std::uint8_t* Stop() {
        {
            const std::lock_guard<std::mutex> lock(Guard);
            Done = true;
        }
        Progress.notify_one();
        if (Helper.joinable()) {
            Helper.join();
        }
        return Digested;
    }

private:
    static constexpr std::ptrdiff_t PieceBytes = std::ptrdiff_t{512} << 10;

    void Run() {
        std::unique_lock<std::mutex> lock(Guard);
        for (;;) {
            Progress.wait(lock, [this] { return Done || Copied - Digested >= Piece; });
            if (Done) {
                return;
            }
            const std::uint8_t* const from = Digested;
            const std::ptrdiff_t length = (Copied - Digested) / Piece * Piece;
            lock.unlock();
            Crypt.DigestAdd(from, static_cast<std::int32_t>(length));
            lock.lock();
            Digested = from + length;
        }
    }

    VEKCrypt& Crypt;
    const std::ptrdiff_t Piece;
    std::mutex Guard;
    std::condition_variable Progress;
    const std::uint8_t* Digested;
    const std::uint8_t* Copied;
    bool Done = false;
    std::thread Helper;
};

// Below this a copy is digested after it is complete: a thread costs more
// than it saves.
constexpr std::int64_t TrailingDigestMinLength = std::int64_t{4} << 20;

// The rest of a digest that someone follows goes in pieces of about this
// size, each big enough that sharing it between two threads costs little.
constexpr std::ptrdiff_t CheckingPiece = std::ptrdiff_t{64} << 20;

} // namespace

std::unique_ptr<std::uint8_t[]>
DigestFile(VEKFile& file, std::int32_t blockSize, std::int32_t rounds, std::int64_t start,
           std::int64_t end, Extended seed, std::uint8_t* copy,
           const std::function<void(std::int64_t read)>& progress,
           const std::function<void(std::int64_t digested)>& checking) {
    file.Flush();
    const std::lock_guard<std::mutex> lock(FixedCryptsGuard);
    VEKCrypt& crypt = FixedCrypt(seed);
    crypt.DigestBegin(blockSize, rounds);
    end = std::min(end, file.Size);
    const std::int64_t first = start;
    const std::uint8_t* const copyStart = copy;
    const std::uint8_t* copied = copy;
    std::optional<TrailingDigest> trailing;
    if (copy != nullptr && end - start >= TrailingDigestMinLength && TwoCores()) {
        trailing.emplace(crypt, blockSize, copy);
    }
    while (start < end) {
        const VEKFileCluster* cluster = file.GetCluster(start & file.AlignMask);
        const std::int64_t offset = start - cluster->Position;
        const std::int64_t chunkEnd =
            std::min(end - cluster->Position, std::int64_t{cluster->ValidLength});
        const std::int64_t count = chunkEnd - offset;
        if (count <= 0) {
            break; // no valid bytes there: nothing more to read
        }
        if (copy != nullptr) {
            std::memcpy(copy, cluster->Buffer + offset, static_cast<std::size_t>(count));
            copy += count;
            if (trailing) {
                trailing->CopiedUpTo(copy);
            }
        } else {
            crypt.DigestAdd(cluster->Buffer + offset, static_cast<std::int32_t>(count));
        }
        start += count;
        if (progress) {
            progress(start - first);
        }
    }
    if (trailing) {
        copied = trailing->Stop();
    }
    // Without a copy every byte read is digested by now.
    const std::int64_t read = start - first;
    const auto digested = [&](const std::uint8_t* upTo) {
        if (checking) {
            checking(copyStart == nullptr ? read : upTo - copyStart);
        }
    };
    digested(copied);
    // The copied bytes in pieces as large as DigestAdd takes: the digest
    // shares them between the threads once instead of once per cluster. The
    // pieces are whole blocks, so the blocks stay where they were. Someone
    // told hears of it after a smaller piece, still one for both threads.
    const std::ptrdiff_t maxPiece =
        checking ? std::max<std::ptrdiff_t>(1, CheckingPiece / blockSize) * blockSize
                 : std::ptrdiff_t{1} << 30;
    for (const std::uint8_t* piece = copied; piece != copy;) {
        const std::ptrdiff_t length = std::min(copy - piece, maxPiece);
        crypt.DigestAdd(piece, static_cast<std::int32_t>(length));
        piece += length;
        digested(piece);
    }
    return crypt.DigestEnd();
}
