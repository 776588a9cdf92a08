#pragma once

#include "Extended.h"
#include "VEKFile.h"

#include <cstdint>
#include <functional>
#include <memory>

// The check digest of the file's bytes from start up to end, read straight
// out of the file's clusters, under the fixed table built from seed. A range
// reaching past the end of the file stops at the end. Flushes the file first.
// With copy given, the bytes digested are also copied there, in order, so
// that a caller who needs them in memory as well reads the file only once.
// With progress given, it hears how many bytes have been read so far after
// every cluster; with a copy, the digest of the copy mostly runs beside the
// reading, on a thread of its own, and its rest follows the last call.
// With checking given, it hears once the last byte is read how many bytes
// the digest has taken so far, and then after every piece of its rest, up
// to all of them: where the reading outruns the digest, or on one core,
// where nothing runs beside the reading, that rest is a pass of its own.
std::unique_ptr<std::uint8_t[]>
DigestFile(VEKFile& file, std::int32_t blockSize, std::int32_t rounds, std::int64_t start,
           std::int64_t end, Extended seed, std::uint8_t* copy = nullptr,
           const std::function<void(std::int64_t read)>& progress = {},
           const std::function<void(std::int64_t digested)>& checking = {});
