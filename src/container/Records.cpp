#include "Records.h"

#include "VEKFile.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace Records {

namespace {

constexpr std::uint8_t Magic[8] = {'V', 'E', 'K', 'R', 'E', 'C', 0x01, 0x00};
constexpr std::int64_t FixedHeaderLength = 64;
constexpr std::size_t HexDigits = 16;
constexpr std::int64_t ChecksumLength = 8;
// Large enough that reading a record streams, small enough to stay in cache.
constexpr std::int64_t ChunkLength = std::int64_t{1} << 20;

void Put16(std::uint8_t* at, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
void Put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
void Put64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
std::uint64_t Get(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// A 64-bit checksum against torn and stray bytes, not against forgery: four
// independent lanes keep it at memory speed on a big container.
class Checksum {
public:
    void Add(const std::uint8_t* data, std::int64_t length) {
        Length += static_cast<std::uint64_t>(length);
        std::int64_t i = 0;
        while (PendingCount > 0 && i < length) {
            Pending[PendingCount++] = data[i++];
            if (PendingCount == sizeof Pending) {
                Round(Pending);
                PendingCount = 0;
            }
        }
        for (; i + 32 <= length; i += 32) {
            Round(data + i);
        }
        while (i < length) {
            Pending[PendingCount++] = data[i++];
        }
    }

    std::uint64_t Value() const {
        std::uint64_t hash = Length;
        for (const std::uint64_t lane : Lanes) {
            hash = (hash ^ Mix(0, lane)) * Prime1 + Prime4;
        }
        for (std::size_t i = 0; i < PendingCount; ++i) {
            hash = Rotate(hash ^ (Pending[i] * Prime5), 11) * Prime1;
        }
        hash ^= hash >> 33;
        hash *= Prime2;
        hash ^= hash >> 29;
        hash *= Prime3;
        return hash ^ (hash >> 32);
    }

private:
    static constexpr std::uint64_t Prime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t Prime2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr std::uint64_t Prime3 = 0x165667B19E3779F9ull;
    static constexpr std::uint64_t Prime4 = 0x85EBCA77C2B2AE63ull;
    static constexpr std::uint64_t Prime5 = 0x27D4EB2F165667C5ull;

    static std::uint64_t Rotate(std::uint64_t value, int bits) {
        return (value << bits) | (value >> (64 - bits));
    }
    static std::uint64_t Mix(std::uint64_t lane, std::uint64_t word) {
        return Rotate(lane + word * Prime2, 31) * Prime1;
    }
    void Round(const std::uint8_t* group) {
        for (int lane = 0; lane < 4; ++lane) {
            Lanes[lane] = Mix(Lanes[lane], Get(group + 8 * lane, 8));
        }
    }

    std::uint64_t Lanes[4] = {Prime1 + Prime2, Prime2, 0, 0 - Prime1};
    std::uint8_t Pending[32] = {};
    std::size_t PendingCount = 0;
    std::uint64_t Length = 0;
};

std::vector<std::uint8_t> Header(const Record& record) {
    std::vector<std::uint8_t> header(static_cast<std::size_t>(FixedHeaderLength) +
                                     record.Target.size() + record.Side.size() + 8);
    std::uint8_t* at = header.data();
    std::memcpy(at, Magic, sizeof Magic);
    at[8] = static_cast<std::uint8_t>(record.RecordKind);
    at[9] = record.SideNamedEarly ? 1 : 0;
    Put32(at + 12, record.Attributes);
    Put64(at + 16, record.TargetId.Device);
    Put64(at + 24, record.TargetId.Inode);
    Put64(at + 32, static_cast<std::uint64_t>(record.TargetId.Size));
    Put64(at + 40, record.SideId.Device);
    Put64(at + 48, record.SideId.Inode);
    Put16(at + 56, static_cast<std::uint16_t>(record.Target.size()));
    Put16(at + 58, static_cast<std::uint16_t>(record.Side.size()));
    at += FixedHeaderLength;
    at = std::copy(record.Target.begin(), record.Target.end(), at);
    at = std::copy(record.Side.begin(), record.Side.end(), at);
    Put64(at, static_cast<std::uint64_t>(record.PayloadLength));
    return header;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

bool IsRecordName(const std::string& name) {
    const std::size_t prefix = sizeof NamePrefix - 1;
    if (name.size() != prefix + HexDigits || name.compare(0, prefix, NamePrefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix; i < name.size(); ++i) {
        if (!IsHexDigit(name[i])) {
            return false;
        }
    }
    return true;
}

std::string Write(FolderHandle folder, const Record& record, const std::uint8_t* payload,
                  FileHandle& handle) {
    static const char hex[] = "0123456789abcdef";
    for (;;) {
        std::uint8_t random[HexDigits / 2];
        if (!Platform().RandomBytes(random, sizeof random)) {
            RaiseFileError("getrandom", errno);
        }
        std::string name = NamePrefix;
        for (const std::uint8_t byte : random) {
            name += hex[byte >> 4];
            name += hex[byte & 0xF];
        }
        handle = Platform().Create(folder, name);
        if (handle == InvalidHandle) {
            if (errno == EEXIST) {
                continue;
            }
            RaiseFileError("create", errno);
        }
        try {
            const std::vector<std::uint8_t> header = Header(record);
            Checksum checksum;
            checksum.Add(header.data(), static_cast<std::int64_t>(header.size()));
            checksum.Add(payload, record.PayloadLength);
            std::uint8_t tail[ChecksumLength];
            Put64(tail, checksum.Value());
            const auto headerLength = static_cast<std::int64_t>(header.size());
            WriteAt(handle, 0, header.data(), headerLength);
            WriteAt(handle, headerLength, payload, record.PayloadLength);
            WriteAt(handle, headerLength + record.PayloadLength, tail, ChecksumLength);
        } catch (...) {
            Platform().Delete(folder, name);
            Platform().Close(handle);
            handle = 0;
            throw;
        }
        return name;
    }
}

namespace {

// Reads the record behind handle into record.
Found ReadWhole(FileHandle handle, Record& record) {
    FileIdentity self;
    if (!Platform().Identify(handle, self)) {
        RaiseFileError("fstat", errno);
    }
    // A record cut short right after it was created may have no magic yet.
    std::uint8_t fixed[FixedHeaderLength] = {};
    const std::int64_t magicPart = std::min<std::int64_t>(self.Size, sizeof Magic);
    ReadAt(handle, 0, fixed, magicPart);
    if (std::memcmp(fixed, Magic, static_cast<std::size_t>(magicPart)) != 0) {
        return Found::Foreign;
    }
    if (self.Size < FixedHeaderLength + 8 + ChecksumLength) {
        return Found::Torn;
    }
    ReadAt(handle, 0, fixed, FixedHeaderLength);
    if (fixed[8] != static_cast<std::uint8_t>(Kind::Encrypt) &&
        fixed[8] != static_cast<std::uint8_t>(Kind::Decrypt)) {
        return Found::Torn;
    }
    record.RecordKind = static_cast<Kind>(fixed[8]);
    record.SideNamedEarly = fixed[9] == 1;
    record.Attributes = static_cast<std::uint32_t>(Get(fixed + 12, 4));
    record.TargetId.Device = Get(fixed + 16, 8);
    record.TargetId.Inode = Get(fixed + 24, 8);
    record.TargetId.Size = static_cast<std::int64_t>(Get(fixed + 32, 8));
    record.SideId.Device = Get(fixed + 40, 8);
    record.SideId.Inode = Get(fixed + 48, 8);
    const auto targetLength = static_cast<std::int64_t>(Get(fixed + 56, 2));
    const auto sideLength = static_cast<std::int64_t>(Get(fixed + 58, 2));
    const std::int64_t namesEnd = FixedHeaderLength + targetLength + sideLength;
    if (namesEnd + 8 + ChecksumLength > self.Size) {
        return Found::Torn;
    }
    std::vector<std::uint8_t> names(static_cast<std::size_t>(targetLength + sideLength + 8));
    ReadAt(handle, FixedHeaderLength, names.data(), static_cast<std::int64_t>(names.size()));
    record.Target.assign(names.begin(), names.begin() + targetLength);
    record.Side.assign(names.begin() + targetLength, names.end() - 8);
    record.PayloadLength = static_cast<std::int64_t>(Get(names.data() + names.size() - 8, 8));
    record.PayloadOffset = namesEnd + 8;
    if (record.PayloadLength < 0 ||
        record.PayloadOffset + record.PayloadLength + ChecksumLength != self.Size) {
        return Found::Torn;
    }
    Checksum checksum;
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[ChunkLength]);
    for (std::int64_t at = 0; at < self.Size - ChecksumLength;) {
        const std::int64_t length = std::min(ChunkLength, self.Size - ChecksumLength - at);
        ReadAt(handle, at, chunk.get(), length);
        checksum.Add(chunk.get(), length);
        at += length;
    }
    std::uint8_t tail[ChecksumLength];
    ReadAt(handle, self.Size - ChecksumLength, tail, ChecksumLength);
    return Get(tail, 8) == checksum.Value() ? Found::Genuine : Found::Torn;
}

} // namespace

Found Read(FolderHandle folder, const std::string& name, Record& record, FileHandle& handle) {
    handle = Platform().OpenExisting(folder, name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        handle = 0;
        return errno == EWOULDBLOCK ? Found::Held : Found::Foreign;
    }
    Found found = Found::Foreign;
    try {
        found = ReadWhole(handle, record);
    } catch (...) {
        Platform().Close(handle);
        handle = 0;
        throw;
    }
    if (found == Found::Foreign) {
        Platform().Close(handle);
        handle = 0;
    }
    return found;
}

} // namespace Records
