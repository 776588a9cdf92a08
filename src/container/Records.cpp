/*
 * Puts records on disk and reads them back, together with the names that mark them and their
 * temporary files. A record is a 16-byte header, then entries (a 64-byte header, three names, zero
 * padding, a payload), then the entry count and a checksum over everything before it. Writer
 * creates the file and passes its bytes to a RecordWriter, which sums and writes them; it must get
 * its Add calls first, then Finish, then Release, or its destructor deletes the file. Read goes
 * the other way: it opens the file, checks the sum before parsing, and tells a genuine record from
 * a torn or foreign one. Both sides must agree on the offsets, so a change in PutEntryHeader or
 * Writer::Add needs the same change in ReadWhole.
 */
#include "Records.h"

#include "VEKFile.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Records {

namespace {

constexpr std::uint8_t Magic[8] = {'V', 'E', 'K', 'R', 'E', 'C', 0x02, 0x00};
// The magic, the kind in byte 8 and seven zero bytes.
constexpr std::int64_t FixedHeaderLength = 16;
// The digits after the prefix: 12 random ones and 4 check digits.
constexpr std::size_t HexDigits = 16;
constexpr std::int64_t ChecksumLength = 8;
constexpr std::int64_t CountLength = 4;
// Large enough that reading a record streams, small enough to stay in cache.
constexpr std::int64_t ChunkLength = std::int64_t{1} << 20;

// The low byte goes first on every machine: 0x0102 is stored as 02 01.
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
// The inverse of the Put functions, for up to 8 bytes: it starts at the last byte, so 02 01 gives
// 0x0102 again.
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
    // The sum does not depend on how the bytes are split between calls, which lets the writer add
    // small pieces and the reader whole chunks. After 20 bytes, another 20 fill the pending group
    // with 12, run a round and leave 8 pending.
    void Add(const std::uint8_t* data, std::int64_t length) {
        Length += static_cast<std::uint64_t>(length);
        std::int64_t i = 0;
        // Ends either with no bytes pending, so that whole groups can be taken straight from data,
        // or with data used up, when the loops below do nothing.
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

    // Works on a copy of the state, so it changes nothing. The length is mixed in first, and the
    // bytes short of a full group go in one by one.
    std::uint64_t Value() const {
        std::uint64_t hash = Length;
        for (const std::uint64_t lane : Lanes) {
            hash = (hash ^ Mix(0, lane)) * Prime1 + Prime4;
        }
        for (std::size_t i = 0; i < PendingCount; ++i) {
            hash = Rotate(hash ^ (Pending[i] * Prime5), 11) * Prime1;
        }
        // The closing shifts and multiplications let high and low bits affect each other; CheckOf
        // relies on this, since it takes only the low 16 bits.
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

    // bits must lie between 1 and 63, since a shift by 64 is undefined.
    static std::uint64_t Rotate(std::uint64_t value, int bits) {
        return (value << bits) | (value >> (64 - bits));
    }
    static std::uint64_t Mix(std::uint64_t lane, std::uint64_t word) {
        return Rotate(lane + word * Prime2, 31) * Prime1;
    }
    // A little-endian word, read in one piece where the machine is one.
    static std::uint64_t Word(const std::uint8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Copied rather than read through a cast pointer, because data may start at any address.
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
#else
        return Get(at, 8);
#endif
    }
    // Takes 32 bytes, 8 for each lane: lane 2 gets bytes 16 to 23. No lane waits for another's
    // result.
    void Round(const std::uint8_t* group) {
        for (int lane = 0; lane < 4; ++lane) {
            Lanes[lane] = Mix(Lanes[lane], Word(group + 8 * lane));
        }
    }

    std::uint64_t Lanes[4] = {Prime1 + Prime2, Prime2, 0, 0 - Prime1};
    std::uint8_t Pending[32] = {};
    // Below 32 between calls, since a full group is consumed at once.
    std::size_t PendingCount = 0;
    std::uint64_t Length = 0;
};

constexpr std::int64_t EntryHeaderLength = 64;

// Expects a zeroed buffer, as byte 45 is not set here. The lengths are stored in the order
// temporary, target, side, but the names themselves follow as target, side, temporary.
void PutEntryHeader(std::uint8_t* at, const Entry& entry, std::int64_t padding) {
    Put64(at, entry.TargetId.Device);
    Put64(at + 8, entry.TargetId.Inode);
    Put64(at + 16, static_cast<std::uint64_t>(entry.TargetId.Size));
    Put64(at + 24, entry.SideId.Device);
    Put64(at + 32, entry.SideId.Inode);
    Put32(at + 40, entry.Attributes);
    at[44] = entry.SideNamedEarly ? 1 : 0;
    Put16(at + 46, static_cast<std::uint16_t>(entry.Temporary.size()));
    Put16(at + 48, static_cast<std::uint16_t>(entry.Target.size()));
    Put16(at + 50, static_cast<std::uint16_t>(entry.Side.size()));
    Put32(at + 52, static_cast<std::uint32_t>(padding));
    Put64(at + 56, static_cast<std::uint64_t>(entry.PayloadLength));
}

// Writes a record's bytes in order and sums them. Small pieces are gathered
// up to a bound, which keeps both the writes and the memory few; the whole
// pages of a big payload go past the page cache.
class RecordWriter {
public:
    explicit RecordWriter(FileHandle handle) : Handle(handle) {}

    // Where the next byte goes.
    std::int64_t End() const { return Position + static_cast<std::int64_t>(Gathered.size()); }

    // Summed in the order written; bytes that go to Put alone stay out of the checksum.
    void Add(const std::uint8_t* data, std::int64_t length) {
        Sum.Add(data, length);
        Put(data, length);
    }

    // The zeros to put at 'at' before a payload, for its pages to lie on
    // whole pages of the record; none before a payload too small to go past
    // the page cache.
    static std::int64_t PaddingBefore(const Entry& entry, std::int64_t at) {
        if (entry.PayloadLength < DirectWriteLength) {
            return 0;
        }
        // Makes the payload's file offset and its memory address agree modulo DirectAlignment.
        // Were that 4096, a payload 48 bytes into its page and at = 100 would give 4044 zeros, and
        // 4144 is again 48 past a page. Adding DirectAlignment before the remainder keeps the
        // result from being negative.
        return (PageOffset(entry.Payload) - at % DirectAlignment + DirectAlignment) %
               DirectAlignment;
    }

    void AddZeros(std::int64_t length) {
        // length may not exceed DirectAlignment; the remainder taken in PaddingBefore keeps it
        // below that.
        static const std::uint8_t zeros[DirectAlignment] = {};
        Add(zeros, length);
    }

    // A payload that starts where PaddingBefore puts it.
    void AddPayload(const std::uint8_t* data, std::int64_t length) {
        if (length < DirectWriteLength) {
            Add(data, length);
            return;
        }
        // The gathered bytes belong before the payload, and Position does not count them: without
        // this flush the payload would be written in their place.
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
        // Taken after the count is added and written with Put, so that the checksum covers all
        // that precedes it but not itself.
        Put64(tail, Sum.Value());
        Put(tail, ChecksumLength);
        Flush();
    }

    // Writes what is gathered and lets its memory go.
    void Pause() {
        Flush();
        // clear() would keep the capacity; swapping with an empty vector frees it. Put reserves it
        // again when more comes.
        std::vector<std::uint8_t>().swap(Gathered);
    }

private:
    // Many small files' pieces go in few writes, with little memory held.
    static constexpr std::int64_t GatherLength = std::int64_t{64} << 10;

    template <typename Write>
    void SumWhileWriting(const std::uint8_t* data, std::int64_t length, Write write) {
        // An error of the write is held back until the thread is joined: destroying a joinable
        // thread ends the program, and the thread still uses data and Sum. The join also ensures
        // that the sum is complete before the next piece is added.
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
        // Flushing first keeps the file in order: a piece of GatherLength or more finds Gathered
        // empty and can be written directly at Position.
        if (static_cast<std::int64_t>(Gathered.size()) + length > GatherLength) {
            Flush();
        }
        if (length >= GatherLength) {
            WriteAt(Handle, Position, data, length);
            Position += length;
            return;
        }
        // Reserved once, on first use or after Pause. Gathered never grows past GatherLength, so
        // it is not reallocated as pieces are added.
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
        // Moved only once the write has succeeded; clear() then keeps the memory for the next
        // pieces.
        Position += length;
        Gathered.clear();
    }

    FileHandle Handle;
    Checksum Sum;
    std::vector<std::uint8_t> Gathered;
    // The offset of the next write to the file; End() adds what is still gathered.
    std::int64_t Position = 0;
};

// Lower case only, as ReservedName writes it.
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
    // The low 16 bits of the checksum, lowest digit first: a value ending in 0x12ab gives "ba21".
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

bool IsNameOf(const std::string& name, const char* prefix) {
    // Wraps round for a name shorter than four characters, but HasFormOf then fails and the &&
    // stops before the value is used.
    const std::size_t firstPart = name.size() - CheckDigits;
    return HasFormOf(name, prefix) && name.compare(firstPart, CheckDigits,
                                                   CheckOf(name.substr(0, firstPart))) == 0;
}

// A name no other file takes, short of a collision that creating it
// exclusively catches.
std::string FreshName(const char* prefix) {
    std::uint64_t random = 0;
    if (!Platform().RandomBytes(&random, sizeof random)) {
        RaiseFileError("getrandom", errno);
    }
    return ReservedName(prefix, random);
}

} // namespace

// The same prefix and number give the same name. Only the low 48 bits of random are used, as 12
// digits with the highest first; the check digits cover the prefix too.
std::string ReservedName(const char* prefix, std::uint64_t random) {
    static const char hex[] = "0123456789abcdef";
    std::string name = prefix;
    for (int digit = static_cast<int>(HexDigits - CheckDigits) - 1; digit >= 0; --digit) {
        name += hex[(random >> (4 * digit)) & 0xF];
    }
    return name + CheckOf(name);
}

bool IsRecordName(const std::string& name) {
    return IsNameOf(name, NamePrefix);
}

bool IsTemporaryName(const std::string& name) {
    return IsNameOf(name, TemporaryPrefix);
}

// Looks at the form only: a name with wrong check digits is reserved, though it is neither a
// record's name nor a temporary one.
bool IsReservedName(const std::string& name) {
    return HasFormOf(name, NamePrefix) || HasFormOf(name, TemporaryPrefix);
}

// Tries new names while the one drawn is taken. On any other failure it returns InvalidHandle and
// leaves name as it was.
FileHandle CreateTemporary(FolderHandle folder, std::string& name) {
    for (;;) {
        std::string fresh = FreshName(TemporaryPrefix);
        const FileHandle handle = Platform().Create(folder, fresh);
        if (handle == InvalidHandle && errno == EEXIST) {
            continue;
        }
        if (handle != InvalidHandle) {
            name = std::move(fresh);
        }
        return handle;
    }
}

// RecordWriter is local to this source file, so Writer holds it through this nested type, which
// can be named outside.
struct Writer::Output {
    explicit Output(FileHandle handle) : Out(handle) {}
    RecordWriter Out;
};

Writer::Writer(FolderHandle folder, Kind kind) : FolderOf(folder) {
    for (;;) {
        RecordName = FreshName(NamePrefix);
        RecordHandle = Platform().Create(folder, RecordName);
        if (RecordHandle != InvalidHandle) {
            break;
        }
        if (errno != EEXIST) {
            // Zero stands for no file held, which is what Abandon tests.
            RecordHandle = 0;
            RaiseFileError("create", errno);
        }
    }
    // The destructor does not run for an object whose constructor throws, so the new file has to
    // be removed here.
    try {
        Bytes = std::make_unique<Output>(RecordHandle);
        std::uint8_t fixed[FixedHeaderLength] = {};
        std::memcpy(fixed, Magic, sizeof Magic);
        fixed[8] = static_cast<std::uint8_t>(kind);
        Bytes->Out.Add(fixed, FixedHeaderLength);
    } catch (...) {
        Abandon();
        throw;
    }
}

Writer::~Writer() {
    Abandon();
}

// Deletes the unfinished record. With the handle at zero, after Release or an earlier call, it
// does nothing.
void Writer::Abandon() noexcept {
    if (RecordHandle > 0) {
        Platform().Delete(FolderOf, RecordName);
        Platform().Close(RecordHandle);
        RecordHandle = 0;
    }
}

std::int64_t Writer::Add(const Entry& entry) {
    RecordWriter& writer = Bytes->Out;
    const std::int64_t names =
        static_cast<std::int64_t>(entry.Target.size() + entry.Side.size() + entry.Temporary.size());
    // Needed before anything is written, because the entry's header stores it. With End() at 16
    // and 30 bytes of names, the payload would start at 16 + 64 + 30 = 110 without padding.
    const std::int64_t padding =
        RecordWriter::PaddingBefore(entry, writer.End() + EntryHeaderLength + names);
    std::uint8_t header[EntryHeaderLength] = {};
    PutEntryHeader(header, entry, padding);
    writer.Add(header, EntryHeaderLength);
    writer.Add(reinterpret_cast<const std::uint8_t*>(entry.Target.data()),
               static_cast<std::int64_t>(entry.Target.size()));
    writer.Add(reinterpret_cast<const std::uint8_t*>(entry.Side.data()),
               static_cast<std::int64_t>(entry.Side.size()));
    writer.Add(reinterpret_cast<const std::uint8_t*>(entry.Temporary.data()),
               static_cast<std::int64_t>(entry.Temporary.size()));
    writer.AddZeros(padding);
    // Where the payload's first byte lies in the record, past the padding; ReadWhole finds the
    // same offset as PayloadOffset.
    const std::int64_t payloadOffset = writer.End();
    writer.AddPayload(entry.Payload, entry.PayloadLength);
    ++Count;
    return payloadOffset;
}

void Writer::Pause() {
    Bytes->Out.Pause();
}

// Comes after the last Add, since the count and the checksum close the record.
void Writer::Finish() {
    Bytes->Out.Finish(Count);
}

// Hands the open file to the caller, who must close it; from here on the destructor leaves the
// record in place.
FileHandle Writer::Release() {
    return std::exchange(RecordHandle, 0);
}

std::string Write(FolderHandle folder, const Record& record, FileHandle& handle) {
    // If an Add or Finish throws, this object's destructor deletes the partial record, and handle
    // is not touched.
    Writer writer(folder, record.RecordKind);
    for (const Entry& entry : record.Entries) {
        writer.Add(entry);
    }
    writer.Finish();
    handle = writer.Release();
    return writer.Name();
}

namespace {

// Reads the record behind handle into record.
Found ReadWhole(FileHandle handle, Record& record) {
    // Foreign means that the leading bytes are neither zeros nor the magic; any later mismatch is
    // Torn. After Torn, record may hold some of the entries and should not be used.
    FileIdentity self;
    if (!Platform().Identify(handle, self)) {
        RaiseFileError("fstat", errno);
    }
    // A record cut short right after it was created may have no magic yet,
    // or zeros in its place: a crash can keep a file's length and later
    // pages but lose its first page, which then reads as zeros.
    std::uint8_t fixed[FixedHeaderLength] = {};
    // A file shorter than the magic is compared on the bytes it has. An empty one has none, which
    // counts as all zeros, so it is Torn.
    const std::int64_t magicPart = std::min<std::int64_t>(self.Size, sizeof Magic);
    ReadAt(handle, 0, fixed, magicPart);
    if (std::all_of(fixed, fixed + magicPart, [](std::uint8_t byte) { return byte == 0; })) {
        return Found::Torn;
    }
    if (std::memcmp(fixed, Magic, static_cast<std::size_t>(magicPart)) != 0) {
        return Found::Foreign;
    }
    // Where the checksum starts; negative for a file under 8 bytes, which the next test catches
    // too. The shortest record, with no entries, has 16 + 4 + 8 = 28 bytes.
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

    // Only the magic was read before; this brings in the kind as well.
    ReadAt(handle, 0, fixed, FixedHeaderLength);
    if (fixed[8] != static_cast<std::uint8_t>(Kind::Encrypt) &&
        fixed[8] != static_cast<std::uint8_t>(Kind::Decrypt)) {
        return Found::Torn;
    }
    record.RecordKind = static_cast<Kind>(fixed[8]);
    record.Entries.clear();
    const std::int64_t entriesEnd = end - CountLength;
    std::uint8_t number[CountLength];
    ReadAt(handle, entriesEnd, number, CountLength);
    // Not used to reserve memory: a count larger than the entries present ends as Torn when the
    // bytes run out.
    const auto count = static_cast<std::size_t>(Get(number, CountLength));
    std::int64_t at = FixedHeaderLength;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t header[EntryHeaderLength];
        if (at + EntryHeaderLength > entriesEnd) {
            return Found::Torn;
        }
        ReadAt(handle, at, header, EntryHeaderLength);
        Entry entry;
        entry.TargetId.Device = Get(header, 8);
        entry.TargetId.Inode = Get(header + 8, 8);
        entry.TargetId.Size = static_cast<std::int64_t>(Get(header + 16, 8));
        entry.SideId.Device = Get(header + 24, 8);
        entry.SideId.Inode = Get(header + 32, 8);
        entry.Attributes = static_cast<std::uint32_t>(Get(header + 40, 4));
        entry.SideNamedEarly = header[44] == 1;
        const auto temporaryLength = static_cast<std::int64_t>(Get(header + 46, 2));
        const auto targetLength = static_cast<std::int64_t>(Get(header + 48, 2));
        const auto sideLength = static_cast<std::int64_t>(Get(header + 50, 2));
        const std::int64_t namesLength = targetLength + sideLength + temporaryLength;
        const auto padding = static_cast<std::int64_t>(Get(header + 52, 4));
        entry.PayloadLength = static_cast<std::int64_t>(Get(header + 56, 8));
        at += EntryHeaderLength;
        // The payload's length is compared with the room left rather than added to at, as a huge
        // length could overflow the sum. Names or padding that run past the end make the room
        // negative, so even an empty payload fails: with entriesEnd 200, at 80, names 30 and
        // padding 100, the room is -10. The names are allocated only after this test.
        if (entry.PayloadLength < 0 ||
            entry.PayloadLength > entriesEnd - (at + namesLength + padding)) {
            return Found::Torn;
        }
        std::string names(static_cast<std::size_t>(namesLength), '\0');
        ReadAt(handle, at, names.data(), static_cast<std::int64_t>(names.size()));
        const auto sideAt = static_cast<std::size_t>(targetLength);
        const auto temporaryAt = static_cast<std::size_t>(targetLength + sideLength);
        entry.Target = names.substr(0, sideAt);
        entry.Side = names.substr(sideAt, temporaryAt - sideAt);
        entry.Temporary = names.substr(temporaryAt);
        at += namesLength + padding;
        // Only the place of the payload is kept; its bytes are not loaded, so the caller needs the
        // open handle to get them.
        entry.PayloadOffset = at;
        at += entry.PayloadLength;
        record.Entries.push_back(std::move(entry));
    }
    // The entries must fill the space up to the count exactly; bytes left over make the record
    // Torn.
    return at == entriesEnd ? Found::Genuine : Found::Torn;
}

} // namespace

Found Read(FolderHandle folder, const std::string& name, Record& record, FileHandle& handle) {
    // The caller gets an open handle, and must close it, for Genuine and for Torn; otherwise
    // handle is 0.
    handle = Platform().OpenExisting(folder, name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        handle = 0;
        // Any failure to open other than a file held elsewhere counts as Foreign, a missing file
        // included.
        return errno == EWOULDBLOCK ? Found::Held : Found::Foreign;
    }
    Found found = Found::Foreign;
    try {
        found = ReadWhole(handle, record);
    } catch (...) {
        // A read error leaves no handle behind for the caller to close.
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
