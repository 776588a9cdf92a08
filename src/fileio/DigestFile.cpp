#include "DigestFile.h"

#include "VEKCrypt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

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

} // namespace

std::unique_ptr<std::uint8_t[]> DigestFile(VEKFile& file, std::int32_t blockSize,
                                           std::int32_t rounds, std::int64_t start,
                                           std::int64_t end, Extended seed, std::uint8_t* copy,
                                           const std::function<void(std::int64_t read)>& progress) {
    file.Flush();
    const std::lock_guard<std::mutex> lock(FixedCryptsGuard);
    VEKCrypt& crypt = FixedCrypt(seed);
    crypt.DigestBegin(blockSize, rounds);
    end = std::min(end, file.Size);
    const std::int64_t first = start;
    const std::uint8_t* const copied = copy;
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
        } else {
            crypt.DigestAdd(cluster->Buffer + offset, static_cast<std::int32_t>(count));
        }
        start += count;
        if (progress) {
            progress(start - first);
        }
    }
    // The copied bytes in pieces as large as DigestAdd takes: the digest
    // shares them between the threads once instead of once per cluster. The
    // pieces are whole blocks, so the blocks stay where they were.
    constexpr std::ptrdiff_t MaxPiece = std::ptrdiff_t{1} << 30;
    for (const std::uint8_t* piece = copied; piece != copy;) {
        const std::ptrdiff_t length = std::min(copy - piece, MaxPiece);
        crypt.DigestAdd(piece, static_cast<std::int32_t>(length));
        piece += length;
    }
    return crypt.DigestEnd();
}
