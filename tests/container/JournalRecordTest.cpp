#include "Records.h"
#include "BlockBuffer.h"
#include "FaultyFileSystem.h"
#include "TestFiles.h"
#include "VEKFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::uint8_t* BytesOf(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

class RecordsTest : public ::testing::Test {
protected:
    RecordsTest() {
        const std::string big = PatternBytes(Big.length, 2);
        std::memcpy(Big.buffer.get(), big.data(), big.size());
    }

    // A small payload, a big one on whole pages of memory, a big one at an
    // odd address, and a small one again.
    Records::Record Mixed() const {
        Records::Record record;
        AddEntry(record, "small", BytesOf(Small), static_cast<std::int64_t>(Small.size()));
        AddEntry(record, "big", Big.buffer.get(), Big.length);
        AddEntry(record, "odd", BytesOf(Odd) + 1, static_cast<std::int64_t>(Odd.size() - 1));
        AddEntry(record, "tail", BytesOf(Small) + 7, 50);
        return record;
    }

    static void AddEntry(Records::Record& record, const std::string& name,
                         const std::uint8_t* payload, std::int64_t length) {
        Records::Entry entry;
        entry.Target = name;
        entry.TargetId = {7, 100 + record.Entries.size(), length - 72};
        entry.Payload = payload;
        entry.PayloadLength = length;
        record.Entries.push_back(entry);
    }

    // Writes the record into folder through the current layer; its name.
    static std::string WriteRecord(const std::string& folder, const Records::Record& record) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        EXPECT_NE(handle, InvalidHandle);
        FileHandle file = 0;
        std::string name;
        try {
            name = Records::Write(handle, record, file);
        } catch (...) {
            EXPECT_EQ(file, 0) << "a failed record is let go";
            Platform().CloseFolder(handle);
            throw;
        }
        Platform().Close(file);
        Platform().CloseFolder(handle);
        return name;
    }

    // What Read finds in the record of that name, with its payloads.
    static Records::Found ReadRecord(const std::string& folder, const std::string& name,
                                     Records::Record& record, std::vector<std::string>& payloads) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        FileHandle file = 0;
        const Records::Found found = Records::Read(handle, name, record, file);
        if (found == Records::Found::Genuine) {
            for (const Records::Entry& entry : record.Entries) {
                std::string payload(static_cast<std::size_t>(entry.PayloadLength), '\0');
                ReadAt(file, entry.PayloadOffset, payload.data(), entry.PayloadLength);
                payloads.push_back(payload);
            }
        }
        if (file > 0) {
            Platform().Close(file);
        }
        Platform().CloseFolder(handle);
        return found;
    }

    void ExpectReadsBack(const std::string& folder, const std::string& name,
                         const Records::Record& written) {
        Records::Record read;
        std::vector<std::string> payloads;
        ASSERT_EQ(ReadRecord(folder, name, read, payloads), Records::Found::Genuine);
        ASSERT_EQ(read.Entries.size(), written.Entries.size());
        for (std::size_t i = 0; i < read.Entries.size(); ++i) {
            const Records::Entry& entry = written.Entries[i];
            SCOPED_TRACE(entry.Target);
            EXPECT_EQ(read.Entries[i].Target, entry.Target);
            EXPECT_EQ(read.Entries[i].TargetId, entry.TargetId);
            EXPECT_EQ(read.Entries[i].TargetId.Size, entry.TargetId.Size);
            EXPECT_TRUE(payloads[i] == std::string(reinterpret_cast<const char*>(entry.Payload),
                                                   static_cast<std::size_t>(entry.PayloadLength)))
                << "the payload read back differs";
        }
    }

    // Whether the file system under folder lets writes bypass the page cache.
    bool BypassesPageCache(const std::string& folder) {
        const FolderHandle handle = Platform().OpenFolder(folder);
        const FileHandle file = Platform().Create(handle, "probe");
        const bool direct =
            Platform().WriteDirect(file, 0, Big.buffer.get(), DirectAlignment) || errno != EINVAL;
        Platform().Close(file);
        Platform().Delete(handle, "probe");
        Platform().CloseFolder(handle);
        return direct;
    }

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
    struct {
        std::int64_t length = (std::int64_t{3} << 20) + 72;
        BlockBuffer buffer{static_cast<std::size_t>(length)};
    } Big;
};

TEST_F(RecordsTest, BigPayloadsBypassThePageCacheAndReadBackWhole) {
    const Records::Record record = Mixed();
    const bool direct = BypassesPageCache(Dir.Path());
    FaultyFileSystem counting;
    std::string name;
    {
        ScopedPlatform scoped(counting);
        name = WriteRecord(Dir.Path(), record);
    }
    EXPECT_EQ(counting.Count(FsOp::WriteDirect), 2);
    if (direct) {
        EXPECT_LT(BufferedBytes(counting), 5 * DirectAlignment)
            << "only the ends of the big payloads go through the page cache";
    }
    ExpectReadsBack(Dir.Path(), name, record);
}

TEST_F(RecordsTest, ManySmallPayloadsAreGatheredIntoBoundedWrites) {
    Records::Record record;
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
    EXPECT_LE(largest, 256 << 10) << "gathering holds little memory";
    EXPECT_LE(counting.Count(FsOp::Write), 100) << "yet the pieces are gathered";
    ExpectReadsBack(Dir.Path(), name, record);
}

TEST_F(RecordsTest, ARecordCutShortOrWithALostPageIsTorn) {
    const Records::Record record = Mixed();
    const std::string name = WriteRecord(Dir.Path(), record);
    const std::string path = Dir.Join(name);
    const std::string whole = ReadFileBytes(path);
    Records::Record read;
    std::vector<std::string> payloads;
    ASSERT_EQ(ReadRecord(Dir.Path(), name, read, payloads), Records::Found::Genuine);
    const auto bigAt = static_cast<std::size_t>(read.Entries[1].PayloadOffset);
    const auto oddAt = static_cast<std::size_t>(read.Entries[2].PayloadOffset);
    ASSERT_EQ(bigAt % DirectAlignment, 0u) << "a big payload on whole pages starts on one";

    struct Case {
        const char* What;
        std::string Bytes;
        Records::Found Expected;
    };
    std::string lostPage = whole;
    std::fill_n(lostPage.begin() + static_cast<std::ptrdiff_t>(bigAt + (1 << 20)), 4096, '\0');
    std::string strayZeros = whole;
    strayZeros[bigAt - 1] = 1;
    std::string oldVersion = whole;
    oldVersion[6] = 0x01;
    for (const Case& c : std::vector<Case>{
             {"without its last byte", whole.substr(0, whole.size() - 1), Records::Found::Torn},
             {"cut inside a big payload", whole.substr(0, bigAt + (1 << 20)), Records::Found::Torn},
             {"cut where a payload starts", whole.substr(0, oddAt), Records::Found::Torn},
             {"with a page of zeros", lostPage, Records::Found::Torn},
             {"with a stray byte in the zeros", strayZeros, Records::Found::Torn},
             {"of the layout before", oldVersion, Records::Found::Foreign},
         }) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(path, c.Bytes);
        read = {};
        EXPECT_EQ(ReadRecord(Dir.Path(), name, read, payloads), c.Expected);
    }
}

TEST_F(RecordsTest, WhereThePageCacheCannotBeBypassedItTakesThePayload) {
    const Records::Record record = Mixed();
    {
        FaultyFileSystem refusing;
        refusing.FailAt(FsOp::WriteDirect, 1, EINVAL, FaultMode::FromThenOn);
        std::string name;
        {
            ScopedPlatform scoped(refusing);
            name = WriteRecord(Dir.Path(), record);
        }
        EXPECT_GT(BufferedBytes(refusing), (std::int64_t{4} << 20)) << "every payload buffered";
        ExpectReadsBack(Dir.Path(), name, record);
    }
    // tmpfs, which takes direct writes on some kernels and not on others.
    const TempDir memory("/dev/shm");
    ExpectReadsBack(memory.Path(), WriteRecord(memory.Path(), record), record);
}

TEST_F(RecordsTest, AFailedDirectWriteIsTheFileErrorAndLeavesNoRecord) {
    FaultyFileSystem faulty;
    faulty.FailAt(FsOp::WriteDirect, 1, EIO);
    ScopedPlatform scoped(faulty);
    try {
        WriteRecord(Dir.Path(), Mixed());
        ADD_FAILURE() << "no file error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.SystemError, EIO);
    }
    EXPECT_TRUE(fs::is_empty(Dir.Path()));
}

} // namespace
