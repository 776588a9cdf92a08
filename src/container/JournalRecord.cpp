#include "JournalRecord.h"

#include "VEKFile.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Journal {

namespace {

constexpr std::uint8_t Magic[8] = {'V', 'E', 'K', 'R', 'E', 'C', 0x04, 0x00};
// The part of the magic that every version of the layout shares.
constexpr std::size_t MagicFamily = 6;
// The layout before this one, still read: its entries tell nothing of the
// file but its name, so recovery asks the most of the file it names.
constexpr std::uint8_t PreviousVersion = 0x03;
constexpr std::int64_t PreviousEntryHeaderLength = 16;
constexpr std::int64_t FixedHeaderLength = 16;
constexpr std::size_t HexDigits = 16;
constexpr std::int64_t ChecksumLength = 8;
constexpr std::int64_t CountLength = 4;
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
    // A little-endian word, read in one piece where the machine is one.
    static std::uint64_t Word(const std::uint8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
#else
        return Get(at, 8);
#endif
    }
    void Round(const std::uint8_t* group) {
        for (int lane = 0; lane < 4; ++lane) {
            Lanes[lane] = Mix(Lanes[lane], Word(group + 8 * lane));
        }
    }

    std::uint64_t Lanes[4] = {Prime1 + Prime2, Prime2, 0, 0 - Prime1};
    std::uint8_t Pending[32] = {};
    std::size_t PendingCount = 0;
    std::uint64_t Length = 0;
};

constexpr std::int64_t EntryHeaderLength = 32;
constexpr std::uint32_t NoOwner = 0xFFFFFFFF;
// Marks attributes given: no system's attributes use the bit.
constexpr std::uint32_t AttributesGiven = 0x80000000;

void PutEntryHeader(std::uint8_t* at, const Entry& entry, std::int64_t padding) {
    Put64(at, static_cast<std::uint64_t>(entry.ContainerLength));
    Put16(at + 8, static_cast<std::uint16_t>(entry.Name.size()));
    Put32(at + 12, static_cast<std::uint32_t>(padding));
    Put32(at + 16, entry.Owner ? *entry.Owner : NoOwner);
    Put32(at + 20, entry.Links);
    Put32(at + 24, entry.LentFrom ? *entry.LentFrom | AttributesGiven : 0);
}

// Writes a record's bytes in order and sums them. Small pieces are gathered
// up to a bound, which keeps both the writes and the memory few; the whole
// pages of a big payload go past the page cache.
class RecordWriter {
public:
    explicit RecordWriter(FileHandle handle) : Handle(handle) {}

    // Where the next byte goes.
    std::int64_t End() const { return Position + static_cast<std::int64_t>(Gathered.size()); }

    void Add(const std::uint8_t* data, std::int64_t length) {
        Sum.Add(data, length);
        Put(data, length);
    }

    // The zeros to put at 'at' before a payload, for its pages to lie on
    // whole pages of the record; none before a payload too small to go past
    // the page cache.
    static std::int64_t PaddingBefore(const Entry& entry, std::int64_t at) {
        if (entry.ContainerLength < DirectWriteLength) {
            return 0;
        }
        return (PageOffset(entry.Container) - at % DirectAlignment + DirectAlignment) %
               DirectAlignment;
    }

    void AddZeros(std::int64_t length) {
        static const std::uint8_t zeros[DirectAlignment] = {};
        Add(zeros, length);
    }

    // A payload that starts where PaddingBefore puts it.
    void AddPayload(const std::uint8_t* data, std::int64_t length) {
        if (length < DirectWriteLength) {
            Add(data, length);
            return;
        }
        Flush();
        // The device stores the pages while the processor sums them.
        SumWhileWriting(data, length,
                        [&] { WriteAtMostlyDirect(Handle, Position, data, length); });
        Position += length;
    }

    // The number of entries, summed like the rest, then the checksum.
    void Finish(std::uint32_t count) {
        std::uint8_t number[CountLength];
        Put32(number, count);
        Add(number, CountLength);
        std::uint8_t tail[ChecksumLength];
        Put64(tail, Sum.Value());
        Put(tail, ChecksumLength);
        Flush();
    }

    // Writes what is gathered and lets its memory go.
    void Pause() {
        Flush();
        std::vector<std::uint8_t>().swap(Gathered);
    }

private:
    // Many small files' pieces go in few writes, with little memory held.
    static constexpr std::int64_t GatherLength = std::int64_t{64} << 10;

    template <typename Write>
    void SumWhileWriting(const std::uint8_t* data, std::int64_t length, Write write) {
        std::exception_ptr failed;
        std::thread summing;
        try {
            summing = std::thread([&] { Sum.Add(data, length); });
        } catch (...) {
            Sum.Add(data, length); // no thread to be had: one after the other
        }
        try {
            write();
        } catch (...) {
            failed = std::current_exception();
        }
        if (summing.joinable()) {
            summing.join();
        }
        if (failed) {
            std::rethrow_exception(failed);
        }
    }

    void Put(const std::uint8_t* data, std::int64_t length) {
        if (static_cast<std::int64_t>(Gathered.size()) + length > GatherLength) {
            Flush();
        }
        if (length >= GatherLength) {
            WriteAt(Handle, Position, data, length);
            Position += length;
            return;
        }
        if (Gathered.capacity() == 0) {
            Gathered.reserve(GatherLength);
        }
        Gathered.insert(Gathered.end(), data, data + length);
    }

    void Flush() {
        if (Gathered.empty()) {
            return;
        }
        const auto length = static_cast<std::int64_t>(Gathered.size());
        WriteAt(Handle, Position, Gathered.data(), length);
        Position += length;
        Gathered.clear();
    }

    FileHandle Handle;
    Checksum Sum;
    std::vector<std::uint8_t> Gathered;
    std::int64_t Position = 0;
};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether name is prefix followed by HexDigits hex digits.
bool HasFormOf(const std::string& name, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (name.size() != length + HexDigits || name.compare(0, length, prefix) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(length), name.end(),
                       IsHexDigit);
}

constexpr std::size_t CheckDigits = 4;

// The check digits of a name's first part: prefix and the random digits.
std::string CheckOf(const std::string& firstPart) {
    static const char hex[] = "0123456789abcdef";
    Checksum sum;
    sum.Add(reinterpret_cast<const std::uint8_t*>(firstPart.data()),
            static_cast<std::int64_t>(firstPart.size()));
    const std::uint64_t value = sum.Value();
    std::string check;
    for (std::size_t i = 0; i < CheckDigits; ++i) {
        check += hex[(value >> (4 * i)) & 0xF];
    }
    return check;
}

// The longest file name a folder takes, in bytes.
constexpr std::size_t MaxNameLength = 255;

} // namespace

std::uint64_t ChecksumOf(const std::uint8_t* data, std::int64_t length) {
    Checksum sum;
    sum.Add(data, length);
    return sum.Value();
}

std::string RecordName(std::uint64_t random) {
    static const char hex[] = "0123456789abcdef";
    std::string name = NamePrefix;
    for (int digit = static_cast<int>(HexDigits - CheckDigits) - 1; digit >= 0; --digit) {
        name += hex[(random >> (4 * digit)) & 0xF];
    }
    return name + CheckOf(name);
}

bool IsRecordName(const std::string& name) {
    const std::size_t firstPart = name.size() - CheckDigits;
    return HasFormOf(name, NamePrefix) &&
           name.compare(firstPart, CheckDigits, CheckOf(name.substr(0, firstPart))) == 0;
}

bool IsReservedName(const std::string& name) {
    return HasFormOf(name, NamePrefix);
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.size() <= MaxNameLength && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           !IsReservedName(name);
}

struct Writer::Output {
    explicit Output(FileHandle handle) : Out(handle) {}
    RecordWriter Out;
};

Writer::Writer(FolderHandle folder) : FolderOf(folder) {
    // Create holds the new file before it returns, and gives it back only
    // while its name still leads to it: no other command can have taken it
    // for one that a crash left and removed it in between.
    for (;;) {
        std::uint64_t random = 0;
        if (!Platform().RandomBytes(&random, sizeof random)) {
            RaiseFileError("getrandom", errno);
        }
        RecordName = Journal::RecordName(random);
        RecordHandle = Platform().Create(folder, RecordName);
        if (RecordHandle != InvalidHandle) {
            break;
        }
        if (errno != EEXIST) {
            RecordHandle = 0;
            RaiseFileError("create", errno);
        }
    }
    try {
        Bytes = std::make_unique<Output>(RecordHandle);
        std::uint8_t fixed[FixedHeaderLength] = {};
        std::memcpy(fixed, Magic, sizeof Magic);
        Bytes->Out.Add(fixed, FixedHeaderLength);
    } catch (...) {
        Abandon();
        throw;
    }
}

Writer::~Writer() {
    Abandon();
}

void Writer::Abandon() noexcept {
    if (RecordHandle > 0) {
        Platform().Delete(FolderOf, RecordName);
        Platform().Close(RecordHandle);
        RecordHandle = 0;
    }
}

std::int64_t Writer::Add(const Entry& entry) {
    RecordWriter& writer = Bytes->Out;
    const auto nameLength = static_cast<std::int64_t>(entry.Name.size());
    const std::int64_t padding =
        RecordWriter::PaddingBefore(entry, writer.End() + EntryHeaderLength + nameLength);
    std::uint8_t header[EntryHeaderLength] = {};
    PutEntryHeader(header, entry, padding);
    writer.Add(header, EntryHeaderLength);
    writer.Add(reinterpret_cast<const std::uint8_t*>(entry.Name.data()), nameLength);
    writer.AddZeros(padding);
    const std::int64_t containerOffset = writer.End();
    writer.AddPayload(entry.Container, entry.ContainerLength);
    ++Count;
    return containerOffset;
}

void Writer::Pause() {
    Bytes->Out.Pause();
}

void Writer::Finish() {
    Bytes->Out.Finish(Count);
}

FileHandle Writer::Release() {
    return std::exchange(RecordHandle, 0);
}

namespace {

// A record this user may act on: what another user could have put there
// (or linked there from elsewhere) is never read as one.
bool IsTrustworthy(const FileIdentity& file) {
    return file.Regular && file.Links == 1 && file.OwnedByUser;
}

// Reads the record behind handle into entries.
Found ReadWhole(FileHandle handle, std::vector<Entry>& entries) {
    FileIdentity self;
    if (!Platform().Identify(handle, self)) {
        RaiseFileError("fstat", errno);
    }
    if (!IsTrustworthy(self)) {
        return Found::Untrusted;
    }
    // A record cut short right after it was created may have no magic yet,
    // or zeros in its place: a crash can keep a file's length and later
    // pages but lose its first page, which then reads as zeros.
    std::uint8_t fixed[FixedHeaderLength] = {};
    const std::int64_t magicPart = std::min<std::int64_t>(self.Size, sizeof Magic);
    ReadAt(handle, 0, fixed, magicPart);
    if (std::all_of(fixed, fixed + magicPart, [](std::uint8_t byte) { return byte == 0; })) {
        return Found::Torn;
    }
    const std::size_t family = std::min<std::size_t>(MagicFamily, static_cast<std::size_t>(magicPart));
    if (std::memcmp(fixed, Magic, family) != 0) {
        return Found::Foreign;
    }
    // Another version's record: ours, but not one this program can read.
    const bool previous = magicPart == sizeof Magic && fixed[MagicFamily] == PreviousVersion &&
                          fixed[MagicFamily + 1] == 0;
    if (!previous && std::memcmp(fixed, Magic, static_cast<std::size_t>(magicPart)) != 0) {
        return Found::Untrusted;
    }
    const std::int64_t headerLength = previous ? PreviousEntryHeaderLength : EntryHeaderLength;
    const std::int64_t end = self.Size - ChecksumLength;
    if (end < FixedHeaderLength + CountLength) {
        return Found::Torn;
    }
    // The whole record goes through the checksum before any of it is trusted.
    Checksum checksum;
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[ChunkLength]);
    for (std::int64_t at = 0; at < end;) {
        const std::int64_t length = std::min(ChunkLength, end - at);
        ReadAt(handle, at, chunk.get(), length);
        checksum.Add(chunk.get(), length);
        at += length;
    }
    std::uint8_t tail[ChecksumLength];
    ReadAt(handle, end, tail, ChecksumLength);
    if (Get(tail, 8) != checksum.Value()) {
        return Found::Torn;
    }

    entries.clear();
    const std::int64_t entriesEnd = end - CountLength;
    std::uint8_t number[CountLength];
    ReadAt(handle, entriesEnd, number, CountLength);
    const auto count = static_cast<std::size_t>(Get(number, CountLength));
    std::int64_t at = FixedHeaderLength;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t header[EntryHeaderLength] = {};
        if (at + headerLength > entriesEnd) {
            return Found::Torn;
        }
        ReadAt(handle, at, header, headerLength);
        Entry entry;
        entry.ContainerLength = static_cast<std::int64_t>(Get(header, 8));
        const auto nameLength = static_cast<std::int64_t>(Get(header + 8, 2));
        const auto padding = static_cast<std::int64_t>(Get(header + 12, 4));
        if (!previous) {
            const auto owner = static_cast<std::uint32_t>(Get(header + 16, 4));
            if (owner != NoOwner) {
                entry.Owner = owner;
            }
            entry.Links = static_cast<std::uint32_t>(Get(header + 20, 4));
            const auto lentFrom = static_cast<std::uint32_t>(Get(header + 24, 4));
            if ((lentFrom & AttributesGiven) != 0) {
                entry.LentFrom = lentFrom & ~AttributesGiven;
            }
        }
        at += headerLength;
        if (entry.ContainerLength < 0 ||
            entry.ContainerLength > entriesEnd - (at + nameLength + padding)) {
            return Found::Torn;
        }
        entry.Name.resize(static_cast<std::size_t>(nameLength));
        ReadAt(handle, at, entry.Name.data(), nameLength);
        if (!IsPlainFileName(entry.Name)) {
            return Found::Untrusted;
        }
        at += nameLength + padding;
        entry.ContainerOffset = at;
        at += entry.ContainerLength;
        entries.push_back(std::move(entry));
    }
    return at == entriesEnd ? Found::Genuine : Found::Torn;
}

} // namespace

Found Read(FolderHandle folder, const std::string& name, std::vector<Entry>& entries,
           FileHandle& handle) {
    handle = 0;
    // Looked at before it is opened, and again once it is.
    FileIdentity seen;
    if (!Platform().Identify(folder, name, seen)) {
        return Found::Foreign; // gone meanwhile
    }
    if (!IsTrustworthy(seen)) {
        return Found::Untrusted;
    }
    handle = Platform().OpenExisting(folder, name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        handle = 0;
        return errno == EWOULDBLOCK ? Found::Held : Found::Untrusted;
    }
    Found found = Found::Foreign;
    try {
        found = ReadWhole(handle, entries);
    } catch (...) {
        Platform().Close(handle);
        handle = 0;
        throw;
    }
    if (found != Found::Genuine && found != Found::Torn) {
        Platform().Close(handle);
        handle = 0;
    }
    return found;
}

} // namespace Journal
