/*
 * Tests that a journal record written through Journal::Writer comes back from Journal::Read with
 * the same names, order, attributes and container bytes, and that damaged, forged or foreign files
 * get the right verdict instead. The fixture builds the containers, WriteRecord turns them into a
 * file in a temporary folder, and ReadRecord returns the verdict and, for a genuine record, the
 * payloads. Both helpers go through Platform(), so a test can put a FaultyFileSystem in place with
 * ScopedPlatform to count calls or make them fail. Damage is done by editing the bytes of a good
 * record and writing them back under the same name.
 */
#include "JournalRecord.h"
#include "BlockBuffer.h"
#include "FaultyFileSystem.h"
#include "LeftRecords.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The pointer leads into the string's own storage, so the string must outlive every entry built
// from it; a temporary passed here would leave the entry dangling.
const std::uint8_t* BytesOf(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Owns the folder and the container bytes for one test. Entries hold raw pointers into Small, Odd
// and Big, so a record from Mixed is good only while the fixture lives.
class JournalRecordTest : public ::testing::Test {
protected:
    JournalRecordTest() {
        const std::string big = PatternBytes(Big.length, 2);
        std::memcpy(Big.buffer.get(), big.data(), big.size());
    }

    using Record = std::vector<Journal::Entry>;

    // A small container, a big one on whole pages of memory, a big one at an
    // odd address, and a small one again.
    Record Mixed() const {
        Record record;
        AddEntry(record, "small", BytesOf(Small), static_cast<std::int64_t>(Small.size()));
        AddEntry(record, "big", Big.buffer.get(), Big.length);
        // Starting one byte in shifts the address off the string's own alignment, and the length
        // shrinks by one to stay inside it: 1052675 - 1 = 1052674 bytes.
        AddEntry(record, "odd", BytesOf(Odd) + 1, static_cast<std::int64_t>(Odd.size() - 1));
        AddEntry(record, "tail", BytesOf(Small) + 7, 50);
        return record;
    }

    // Stores the pointer and not the bytes, so the container must stay alive and unchanged until
    // the record is written and compared.
    static void AddEntry(Record& record, const std::string& name, const std::uint8_t* container,
                         std::int64_t length) {
        Journal::Entry entry;
        entry.Name = name;
        entry.Container = container;
        entry.ContainerLength = length;
        record.push_back(entry);
    }

    // Writes the record into folder through the current layer; its name.
    static std::string WriteRecord(const std::string& folder, const Record& record) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        // An EXPECT and not an ASSERT, since gtest's fatal checks return without a value and
        // cannot stand in a function that returns a string.
        EXPECT_NE(handle, InvalidHandle);
        std::string name;
        // The writer lives inside the try block, so it is destroyed before the folder handle
        // closes, both on the normal way out and when an exception unwinds to the handler.
        try {
            Journal::Writer writer(handle);
            for (const Journal::Entry& entry : record) {
                writer.Add(entry);
            }
            writer.Finish();
            // Release hands the file handle to the caller, who has to close it.
            Platform().Close(writer.Release());
            name = writer.Name();
        } catch (...) {
            Platform().CloseFolder(handle);
            throw;
        }
        Platform().CloseFolder(handle);
        return name;
    }

    // What Read finds in the record of that name, with its payloads.
    static Journal::Found ReadRecord(const std::string& folder, const std::string& name,
                                     Record& record, std::vector<std::string>& payloads) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        // Stays 0 unless Read hands out a file; the check further down relies on that to know
        // whether there is something to close.
        FileHandle file = 0;
        const Journal::Found found = Journal::Read(handle, name, record, file);
        // Offsets and lengths are used only from a genuine record; with any other verdict payloads
        // is left as it was. Payloads are appended, so a vector used for several reads keeps the
        // earlier ones in front.
        if (found == Journal::Found::Genuine) {
            for (const Journal::Entry& entry : record) {
                std::string payload(static_cast<std::size_t>(entry.ContainerLength), '\0');
                ReadAt(file, entry.ContainerOffset, payload.data(), entry.ContainerLength);
                payloads.push_back(payload);
            }
        }
        if (file > 0) {
            Platform().Close(file);
        }
        Platform().CloseFolder(handle);
        return found;
    }

    // The fatal checks here leave only this helper, not the calling test. They keep the loop from
    // indexing past the end when the record is not genuine or has another number of entries.
    void ExpectReadsBack(const std::string& folder, const std::string& name,
                         const Record& written) {
        Record read;
        std::vector<std::string> payloads;
        ASSERT_EQ(ReadRecord(folder, name, read, payloads), Journal::Found::Genuine);
        ASSERT_EQ(read.size(), written.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            const Journal::Entry& entry = written[i];
            SCOPED_TRACE(entry.Name);
            EXPECT_EQ(read[i].Name, entry.Name);
            // Comparing with == inside EXPECT_TRUE keeps megabytes of container bytes out of the
            // failure output.
            EXPECT_TRUE(payloads[i] == std::string(reinterpret_cast<const char*>(entry.Container),
                                                   static_cast<std::size_t>(entry.ContainerLength)))
                << "the container read back differs";
        }
    }

    // Whether the file system under folder lets writes bypass the page cache.
    bool BypassesPageCache(const std::string& folder) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        const FileHandle file = Platform().Create(handle, "probe");
        // Only a refusal with EINVAL counts as no support. errno is looked at just when the write
        // failed, and another error still answers true, so a real fault is not mistaken for a
        // missing feature.
        const bool direct =
            Platform().WriteDirect(file, 0, Big.buffer.get(), DirectAlignment) || errno != EINVAL;
        Platform().Close(file);
        Platform().Delete(handle, "probe");
        Platform().CloseFolder(handle);
        return direct;
    }

    // Adds up the byte counts of the ordinary writes alone; direct writes add 0, so the sum tells
    // how much went through the page cache.
    static std::int64_t BufferedBytes(const FaultyFileSystem& layer) {
        std::int64_t bytes = 0;
        for (const FsCall& call : layer.Calls()) {
            bytes += call.Op == FsOp::Write ? call.Argument : 0;
        }
        return bytes;
    }

    TempDir Dir;
    const std::string Small = PatternBytes(100, 1);
    const std::string Odd = PatternBytes((1 << 20) + 4099, 3);
    // The order of the members matters: buffer is sized from length, which must be initialized
    // first. The length is 3145728 + 72 = 3145800 bytes, so the container does not end on a page
    // boundary.
    struct {
        std::int64_t length = (std::int64_t{3} << 20) + 72;
        BlockBuffer buffer{static_cast<std::size_t>(length)};
    } Big;
};

TEST_F(JournalRecordTest, BigContainersBypassThePageCacheAndReadBackWhole) {
    const Record record = Mixed();
    // Probed before the counting layer is put in place, so the probe's own direct write is not
    // among the two expected below.
    const bool direct = BypassesPageCache(Dir.Path());
    FaultyFileSystem counting;
    std::string name;
    {
        // The inner block ends the layer's turn before the record is read back, so the counts
        // cover the writing alone. The layer is declared outside because its calls are examined
        // afterwards.
        ScopedPlatform scoped(counting);
        name = WriteRecord(Dir.Path(), record);
    }
    // One for big and one for odd; small and tail must not cause any. This is expected even where
    // the file system refuses direct writes, as the attempt is still made.
    EXPECT_EQ(counting.Count(FsOp::WriteDirect), 2);
    if (direct) {
        EXPECT_LT(BufferedBytes(counting), 5 * DirectAlignment)
            << "only the ends of the big containers go through the page cache";
    }
    ExpectReadsBack(Dir.Path(), name, record);
}

TEST_F(JournalRecordTest, ManySmallContainersAreGatheredIntoBoundedWrites) {
    Record record;
    const std::string payload = PatternBytes(4096 + 72, 4);
    for (int i = 0; i < 1000; ++i) {
        AddEntry(record, "f" + std::to_string(i), BytesOf(payload),
                 static_cast<std::int64_t>(payload.size()));
    }
    FaultyFileSystem counting;
    std::string name;
    {
        ScopedPlatform scoped(counting);
        name = WriteRecord(Dir.Path(), record);
    }
    std::int64_t largest = 0;
    for (const FsCall& call : counting.Calls()) {
        largest = std::max(largest, call.Op == FsOp::Write ? call.Argument : 0);
    }
    // The two bounds pull against each other. The payloads come to 1000 * 4168 = 4168000 bytes:
    // writes of at most 262144 bytes need at least 16 calls, while one call per container would
    // make 1000 and break the limit of 100.
    EXPECT_LE(largest, 256 << 10) << "gathering holds little memory";
    EXPECT_LE(counting.Count(FsOp::Write), 100) << "yet the pieces are gathered";
    ExpectReadsBack(Dir.Path(), name, record);
}

TEST_F(JournalRecordTest, ARecordCutShortOrWithALostPageIsTornAnotherVersionUntouched) {
    const Record record = Mixed();
    const std::string name = WriteRecord(Dir.Path(), record);
    const std::string path = Dir.Join(name);
    const std::string whole = ReadFileBytes(path);
    Record read;
    std::vector<std::string> payloads;
    ASSERT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Genuine);
    // Mixed puts big at index 1 and odd at index 2. The offsets are taken from the intact record,
    // so the cuts below follow the layout the writer really chose.
    const auto bigAt = static_cast<std::size_t>(read[1].ContainerOffset);
    const auto oddAt = static_cast<std::size_t>(read[2].ContainerOffset);
    ASSERT_EQ(bigAt % DirectAlignment, 0u) << "a big container on whole pages starts on one";

    struct Case {
        const char* What;
        std::string Bytes;
        Journal::Found Expected;
    };
    std::string lostPage = whole;
    // Clears 4096 bytes one mebibyte into big, well within its 3145800. The file keeps its length,
    // so the loss can be noticed only from the contents.
    std::fill_n(lostPage.begin() + static_cast<std::ptrdiff_t>(bigAt + (1 << 20)), 4096, '\0');
    std::string strayZeros = whole;
    // The last byte before big belongs to the filling in front of it and to no container, yet a
    // change there must be noticed too.
    strayZeros[bigAt - 1] = 1;
    std::string oldVersion = whole;
    // Nothing else is adjusted to match this byte, so expecting Untrusted and not Torn means the
    // version has to be judged ahead of the damage.
    oldVersion[6] = 0x02;
    std::string notARecord = whole;
    notARecord[0] = 'X';
    for (const Case& c : std::vector<Case>{
             {"without its last byte", whole.substr(0, whole.size() - 1), Journal::Found::Torn},
             {"cut inside a big container", whole.substr(0, bigAt + (1 << 20)), Journal::Found::Torn},
             {"cut where a container starts", whole.substr(0, oddAt), Journal::Found::Torn},
             {"with a page of zeros", lostPage, Journal::Found::Torn},
             {"with a stray byte in the zeros", strayZeros, Journal::Found::Torn},
             {"of another version, kept for it", oldVersion, Journal::Found::Untrusted},
             {"of no record at all", notARecord, Journal::Found::Foreign},
         }) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(path, c.Bytes);
        // Drops the entries of the case before. Payloads needs no reset, as only the verdict is
        // compared here.
        read = {};
        EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), c.Expected);
    }
}

TEST_F(JournalRecordTest, WhereThePageCacheCannotBeBypassedItTakesTheContainer) {
    const Record record = Mixed();
    {
        FaultyFileSystem refusing;
        // Every direct write is refused from the first on, so big and odd both have to fall back
        // to ordinary writes.
        refusing.FailAt(FsOp::WriteDirect, 1, EINVAL, FaultMode::FromThenOn);
        std::string name;
        {
            ScopedPlatform scoped(refusing);
            name = WriteRecord(Dir.Path(), record);
        }
        // Big and odd together are 3145800 + 1052674 = 4198474 bytes, just above the limit of
        // 4194304, so the check fails if either one is missing from the buffered writes.
        EXPECT_GT(BufferedBytes(refusing), (std::int64_t{4} << 20)) << "every container buffered";
        ExpectReadsBack(Dir.Path(), name, record);
    }
    // tmpfs, which takes direct writes on some kernels and not on others.
    const TempDir memory("/dev/shm");
    ExpectReadsBack(memory.Path(), WriteRecord(memory.Path(), record), record);
}

TEST_F(JournalRecordTest, AFailedDirectWriteIsTheFileErrorAndLeavesNoRecord) {
    FaultyFileSystem faulty;
    // Unlike EINVAL, EIO is no sign that direct writes are unsupported, so it must reach the
    // caller and not be hidden by a buffered retry.
    faulty.FailAt(FsOp::WriteDirect, 1, EIO);
    ScopedPlatform scoped(faulty);
    try {
        WriteRecord(Dir.Path(), Mixed());
        ADD_FAILURE() << "no file error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.SystemError, EIO);
    }
    // The exception has already destroyed the writer inside WriteRecord without Release being
    // called, and by then the unfinished file has to be gone.
    EXPECT_TRUE(fs::is_empty(Dir.Path()));
}

// What another user could plant, or what is not a record this user made,
// is never read as one, whatever its bytes.
TEST_F(JournalRecordTest, OnlyAPlainFileOfTheUsersOwnWithOneLinkAndPlainNamesIsTrusted) {
    Record record;
    AddEntry(record, "small", BytesOf(Small), static_cast<std::int64_t>(Small.size()));
    const std::string name = WriteRecord(Dir.Path(), record);
    const std::string path = Dir.Join(name);
    const std::string whole = ReadFileBytes(path);
    Record read;
    std::vector<std::string> payloads;
    // Shows that the record is genuine before anything is done to it, so each refusal below comes
    // from the one thing changed. Each change is undone before the next.
    ASSERT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Genuine);

    fs::create_hard_link(path, Dir.Join("second-link"));
    EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Untrusted)
        << "a second link: it may be a file of somewhere else";
    fs::remove(Dir.Join("second-link"));

#ifndef _WIN32
    // mingw's C++ library makes no symbolic links: on Windows the Win32
    // layer's own suite shows that no reparse point is ever opened.
    fs::rename(path, Dir.Join("real"));
    // The link leads to the same genuine record, so the refusal is about the link and not about
    // the contents.
    fs::create_symlink("real", path);
    EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Untrusted);
    fs::remove(path);
    fs::rename(Dir.Join("real"), path);
#endif

#ifndef _WIN32
    // Only root may give a file away, so other users skip this part. Root can still open the file
    // afterwards, which means the verdict comes from the owner and not from a failed open.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Untrusted)
            << "owned by another user";
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
#endif

    // Names that climb out of the folder, hold a separator, or equal the name of a record. The
    // writer takes them all, so it is the reader that has to refuse them.
    for (const std::string& forged : {std::string("../outside"), std::string("a/b"),
                                      std::string(".."), std::string(name)}) {
        SCOPED_TRACE(forged);
        Record bad;
        AddEntry(bad, forged, BytesOf(Small), static_cast<std::int64_t>(Small.size()));
        const std::string badName = WriteRecord(Dir.Path(), bad);
        EXPECT_EQ(ReadRecord(Dir.Path(), badName, read, payloads), Journal::Found::Untrusted);
        fs::remove(Dir.Join(badName));
    }
    // Holds only if each forged record got a file name of its own; otherwise it would have
    // replaced this one.
    EXPECT_EQ(ReadFileBytes(path), whole) << "reading changes nothing";
}

TEST_F(JournalRecordTest, EachEntryKeepsWhatTheFileWasAndEarlierLayoutsAreRead) {
    // Layout 4 before the lent attributes had zeros where they go: such an
    // entry lends nothing. Layout 3 knows no owner and no links.
    struct Case {
        const char* What;
        std::optional<std::uint32_t> Owner;
        std::uint32_t Links;
        std::optional<std::uint32_t> LentFrom;
    };
    // The last case tells a lent mode of 0 apart from nothing lent: both could be stored as zero,
    // but they must come back as 0 and as an empty optional.
    for (const Case& c : std::vector<Case>{{"nothing lent", 1000, 1, std::nullopt},
                                           {"read-only, lent", 1000, 2, 0440u},
                                           {"no permission at all, lent", std::nullopt, 1, 0u}}) {
        SCOPED_TRACE(c.What);
        Journal::Entry entry;
        entry.Name = "file";
        entry.Owner = c.Owner;
        entry.Links = c.Links;
        entry.LentFrom = c.LentFrom;
        entry.Container = BytesOf(Small);
        entry.ContainerLength = static_cast<std::int64_t>(Small.size());
        const std::string name = WriteRecord(Dir.Path(), {entry});
        Record read;
        std::vector<std::string> payloads;
        ASSERT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Genuine);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].Owner, c.Owner);
        EXPECT_EQ(read[0].Links, c.Links);
        EXPECT_EQ(read[0].LentFrom, c.LentFrom);
        EXPECT_EQ(payloads[0], Small);
        fs::remove(Dir.Join(name));
    }

    // The second container is empty, so an entry of length 0 has to come back as an entry and not
    // be dropped.
    const std::string path = LeaveRecordOfLayout3(Dir.Path(), {{"first", Small}, {"second", ""}});
    const std::string name = fs::path(path).filename().string();
    Record read;
    std::vector<std::string> payloads;
    ASSERT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Genuine);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Name, "first");
    EXPECT_EQ(payloads[0], Small);
    EXPECT_EQ(read[1].Name, "second");
    EXPECT_EQ(payloads[1], "");
    for (const Journal::Entry& entry : read) {
        // What the older layout does not store is filled in with values that claim nothing: no
        // owner, a single link, nothing lent.
        EXPECT_FALSE(entry.Owner.has_value());
        EXPECT_EQ(entry.Links, 1u);
        EXPECT_FALSE(entry.LentFrom.has_value());
    }
    // Its checksum guards it as it guards the present layout.
    std::string torn = ReadFileBytes(path);
    // Flipping a bit changes the byte whatever it held, where assigning a fixed value might leave
    // the file as it was.
    torn[20] ^= 1;
    WriteFileBytes(path, torn);
    EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Journal::Found::Torn);
}

} // namespace
