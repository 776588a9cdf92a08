/*
 * Compares DigestFile, which digests a byte range read through a VEKFile, with a VEKCrypt fed the
 * same bytes from memory. The fixture writes a pattern to a temporary file and attaches it; a test
 * then takes the digest of a range and the streaming digest of the matching part of the pattern.
 * Both routes must use the same seed, the length 32 and the argument 1, or the sums differ for
 * reasons that have nothing to do with the reading. Empty ranges are checked against 32 zero bytes
 * instead.
 */
#include "DigestFile.h"

#include "FileSystem.h"
#include "TestFiles.h"
#include "VEKCrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes StreamingDigest(const std::string& data) {
    static VEKCrypt check;
    // The instance is static, so the table is generated on the first call and reused by later
    // ones; DigestBegin starts a fresh sum each time.
    if (check.Table == nullptr) {
        check.Generate(SeedValueA());
    }
    check.DigestBegin(32, 1);
    check.DigestAdd(reinterpret_cast<const std::uint8_t*>(data.data()),
                    static_cast<std::int32_t>(data.size()));
    const auto sum = check.DigestEnd();
    return Bytes(sum.get(), sum.get() + 32);
}

Bytes FileDigest(VEKFile& file, std::int64_t start, std::int64_t end) {
    const auto sum = DigestFile(file, 32, 1, start, end, SeedValueA());
    return Bytes(sum.get(), sum.get() + 32);
}

class DigestFileTest : public ::testing::Test {
protected:
    // Opens a file holding bytes, with the commands' 3 clusters of 1 MiB.
    void OpenWith(const std::string& bytes) {
        WriteFileBytes(Dir.Join("f"), bytes);
        File.Open(Platform().OpenExisting(WorkingFolder, Dir.Join("f"), OpenAccess::ReadWrite), 20, 3);
    }
    TempDir Dir;
    // Declared after Dir and so destroyed before it: the file is closed while its folder still
    // exists.
    VEKFile File;
};

} // namespace

TEST_F(DigestFileTest, EqualsTheStreamingDigest) {
    // Several MiB: more than the three clusters hold at once.
    const std::string data = PatternBytes((5 << 20) + 77, 3);
    OpenWith(data);
    EXPECT_EQ(FileDigest(File, 0, File.Size), StreamingDigest(data));
    // A range starting inside a cluster and ending inside another.
    const std::int64_t start = (1 << 20) - 5, end = (3 << 20) + 9;
    // The end is exclusive: from 1048571, five bytes before the first boundary, to 3145737, nine
    // bytes past the third, makes 2097166 bytes.
    EXPECT_EQ(FileDigest(File, start, end), StreamingDigest(data.substr(start, end - start)));
}

TEST_F(DigestFileTest, CopiesTheBytesItDigests) {
    // Big enough that the copy is digested while it is made, and not a whole
    // number of the pieces that takes.
    const std::string data = PatternBytes((6 << 20) + 3, 6);
    OpenWith(data);
    const std::int64_t start = 7;
    std::string copy(data.size() - start, '\0');
    // The copy buffer must hold end - start bytes, here 6291459 - 7 = 6291452.
    const auto sum = DigestFile(File, 32, 1, start, File.Size, SeedValueA(),
                                reinterpret_cast<std::uint8_t*>(copy.data()));
    EXPECT_EQ(Bytes(sum.get(), sum.get() + 32), StreamingDigest(data.substr(start)));
    EXPECT_TRUE(copy == data.substr(start)) << "the copy holds the bytes from start on, in order";
}

TEST_F(DigestFileTest, TellsHowFarTheReadingAndThenTheDigestHaveCome) {
    const std::string data = PatternBytes((6 << 20) + 3, 6);
    OpenWith(data);
    const std::int64_t start = 7;
    const std::int64_t length = File.Size - start;
    for (const bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "with a copy" : "without a copy");
        std::string copy(static_cast<std::size_t>(length), '\0');
        std::vector<std::int64_t> read;
        std::vector<std::int64_t> digested;
        const auto sum = DigestFile(
            File, 32, 1, start, File.Size, SeedValueA(),
            copying ? reinterpret_cast<std::uint8_t*>(copy.data()) : nullptr,
            [&](std::int64_t bytes) { read.push_back(bytes); },
            [&](std::int64_t bytes) {
                // By the time of a digest report the last read report must already equal the whole
                // length, so the two kinds of progress do not interleave.
                EXPECT_EQ(read.back(), length) << "the digest's rest is told after the reading";
                digested.push_back(bytes);
            });
        EXPECT_EQ(Bytes(sum.get(), sum.get() + 32), StreamingDigest(data.substr(start)));
        ASSERT_FALSE(read.empty());
        EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
        ASSERT_FALSE(digested.empty());
        EXPECT_TRUE(std::is_sorted(digested.begin(), digested.end()));
        EXPECT_GE(digested.front(), 0);
        EXPECT_EQ(digested.back(), length);
        if (!copying) {
            EXPECT_EQ(digested.size(), 1u) << "every byte read was digested at once";
        }
    }
}

TEST_F(DigestFileTest, EmptyRangeGivesZeros) {
    OpenWith("");
    EXPECT_EQ(FileDigest(File, 0, File.Size), Bytes(32, 0));
}

TEST_F(DigestFileTest, SeesBytesNotYetWrittenBack) {
    OpenWith("");
    const std::string data = PatternBytes(1000, 4);
    File.Write(data.data(), 1000, 0);
    // The 1000 bytes are still pending in a cluster, yet File.Size already counts them.
    EXPECT_EQ(FileDigest(File, 0, File.Size), StreamingDigest(data));
    File.Close();
    EXPECT_EQ(ReadFileBytes(Dir.Join("f")), data) << "DigestFile flushes the file first";
}

TEST_F(DigestFileTest, ARangePastTheEndStopsThere) {
    const std::string data = PatternBytes(100, 5);
    OpenWith(data);
    EXPECT_EQ(FileDigest(File, 0, 1 << 22), StreamingDigest(data));
    // Above, the end was cut to the file's 100 bytes; here the start lies past them too, so the
    // range is empty and gives zeros.
    EXPECT_EQ(FileDigest(File, 200, 300), Bytes(32, 0));
}
