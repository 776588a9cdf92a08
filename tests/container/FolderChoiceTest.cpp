/*
 * These tests check that the summary of a folder, taken before a command runs, predicts what that
 * command does. One builds a mixed tree, compares the summaries for the three commands, then
 * really encrypts and decrypts it and counts the report lines. The other checks which files
 * Encrypt would leave in clear, with the reason and the wording shown for them.
 */
#include "FolderChoice.h"
#include "CommandRig.h"
#include "ContainerFormat.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The order of steps matters: the first summaries need the untouched tree, and the later Decrypt
// summary needs the tree as Encrypt left it.
TEST(FolderSummary, CountsWhatTheCommandsThenDo) {
    TempDir dir;
    fs::create_directories(dir.Join("sub/deeper"));
    WriteFileBytes(dir.Join("a"), PatternBytes(3000, 1));
    WriteFileBytes(dir.Join("sub/b"), "b");
    WriteFileBytes(dir.Join("sub/deeper/empty"), "");
    // Short enough that Encrypt takes it for plaintext, and Decrypt too.
    WriteFileBytes(dir.Join("sub/short"), SignatureBytes + "1234");
    WriteFileBytes(dir.Join("sub/container"), PatternBytes(500, 2));
    // Made with a different password from the rig used below, so Encrypt finds a container already
    // there and Decrypt cannot open it.
    ASSERT_EQ(EncryptFile(At(dir.Join("sub/container")), CommandRig("another").PasswordCrypt,
                          SeedValueA()),
              FileOutcome::Encrypted);
    // Never opened by the commands, so never counted.
    WriteFileBytes(dir.Join("sub/.vek-record-0123456789abcdef"), "what may be a record");

    const FolderSummary summary = SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    EXPECT_EQ(summary.Files, 5u);
    // The 20 is the 16 signature bytes plus "1234"; the container counts at its full length on
    // disk, header included.
    EXPECT_EQ(summary.Bytes, 3000 + 1 + 0 + 20 + (500 + Container::HeaderLength));
    EXPECT_EQ(summary.ToRewrite, 4u);
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).ToRewrite, 1u);
    // Test's count, which opens nothing, sees the same files and bytes.
    const FolderSummary tested = SummarizeFolder(dir.Path(), FolderCommand::Test);
    EXPECT_EQ(tested.Files, summary.Files);
    EXPECT_EQ(tested.Bytes, summary.Bytes);
    EXPECT_EQ(tested.ToRewrite, 0u);

    // The commands agree.
    CommandRig rig;
    // Counts lines that begin with the message; rfind from position 0 can match only at the start.
    const auto count = [](const std::vector<std::string>& lines, const std::string& message) {
        return static_cast<std::uint64_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(message, 0) == 0; }));
    };
    EXPECT_EQ(count(rig.Run(FolderCommand::Encrypt, dir.Path()), "File is encrypted - "), 4u);
    // Decrypt counts every container, whichever password made it.
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).ToRewrite, 5u);
    // Four, not the five just predicted, because the container under the other password does not
    // decrypt with this rig.
    EXPECT_EQ(count(rig.Run(FolderCommand::Decrypt, dir.Path()), "File is decrypted - "), 4u);
}

TEST(FolderSummary, NamesWhatEncryptWouldLeaveInTheClearAndWhy) {
    TempDir dir;
    WriteFileBytes(dir.Join("plain"), "to encrypt");
    WriteFileBytes(dir.Join("held"), "another program has it");
    // Sparse where it can be: only its length is ever looked at.
    WriteFileBytes(dir.Join("huge"), "");
    // A length of exactly MaxBlockLength already counts as too large.
    fs::resize_file(LibraryPath(dir.Join("huge")), Container::MaxBlockLength);

    // The lambda limits the hold to the summary: its result is computed before held is destroyed,
    // and the file is free again for the Decrypt summary at the end.
    const FolderSummary summary = [&] {
        const HeldFile held(dir.Join("held"));
        return SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    }();
    EXPECT_EQ(summary.ToRewrite, 1u);
    const ClearTally& left = summary.LeftInClear;
    EXPECT_EQ(left.Total(), 2u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::Held)], 1u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::TooLarge)], 1u);
    std::vector<std::string> named = left.FirstFew;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{dir.Join("held"), dir.Join("huge")}));
    EXPECT_EQ(DescribeLeftUnencrypted(left),
              "2 files were left unencrypted: 1 held by another program, 1 too large");
    // Decrypt opens nothing for writing and names nothing.
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).LeftInClear.Total(), 0u);
}

} // namespace
