#include "DigestFile.h"

#include "VEKCrypt.h"

#include <algorithm>

std::unique_ptr<std::uint8_t[]> DigestFile(VEKFile& file, std::int32_t blockSize,
                                           std::int32_t rounds, std::int64_t start,
                                           std::int64_t end, Extended seed) {
    file.Flush();
    VEKCrypt crypt;
    crypt.Generate(seed);
    crypt.DigestBegin(blockSize, rounds);
    end = std::min(end, file.Size);
    while (start < end) {
        const VEKFileCluster* cluster = file.GetCluster(start & file.AlignMask);
        const std::int64_t offset = start - cluster->Position;
        const std::int64_t chunkEnd =
            std::min(end - cluster->Position, std::int64_t{cluster->ValidLength});
        const std::int64_t count = chunkEnd - offset;
        if (count <= 0) {
            break; // no valid bytes there: nothing more to read
        }
        crypt.DigestAdd(cluster->Buffer + offset, static_cast<std::int32_t>(count));
        start += count;
    }
    return crypt.DigestEnd();
}
