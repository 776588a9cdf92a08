#include "FolderChoice.h"
#include "CommandRig.h"
#include "ContainerFormat.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(SystemFolders, TheRootAndTheSystemsOwnAreRefusedAUsersAreNot) {
    TempDir dir;
    fs::create_directory_symlink("/etc", dir.Join("settings"));
    fs::create_directory_symlink("/", dir.Join("top"));
    fs::create_directories(dir.Join("mine"));
    struct Case {
        std::string Folder;
        bool Refused;
    };
    const Case cases[] = {
        {"/", true},
        {"//", true},
        {"/etc", true},
        {"/etc/", true},
        {"/usr/lib", true},
        {"/proc/self", true},
        {"/var", true},
        {"/home", true},
        {"/tmp", true},
        // Links are resolved first, names as the system resolves them.
        {dir.Join("settings"), true},
        {dir.Join("top"), true},
        {dir.Join("mine/../../.."), true},
        {dir.Join("settings/.."), true},
        {dir.Path(), false},
        {dir.Join("mine"), false},
        {"/home/someone/Documents", false},
        {"/var/tmp", false},
        {"/run/media/someone/STICK", false},
        {"/mnt/backup", false},
        // A system folder's name as the start of another name is no match.
        {"/usrdata", false},
        {"/etcetera/x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSystemFolder(c.Folder), c.Refused) << c.Folder;
    }
}

TEST(FolderSummary, CountsWhatTheCommandsThenDo) {
    TempDir dir;
    const std::string signature(Container::Signature, Container::SignatureLength);
    fs::create_directories(dir.Join("sub/deeper"));
    WriteFileBytes(dir.Join("a"), PatternBytes(3000, 1));
    WriteFileBytes(dir.Join("sub/b"), "b");
    WriteFileBytes(dir.Join("sub/deeper/empty"), "");
    // Short enough that Encrypt takes it for plaintext, and Decrypt too.
    WriteFileBytes(dir.Join("sub/short"), signature + "1234");
    WriteFileBytes(dir.Join("sub/container"), PatternBytes(500, 2));
    ASSERT_EQ(EncryptFile(At(dir.Join("sub/container")), CommandRig("another").PasswordCrypt,
                          SeedValueA()),
              FileOutcome::Encrypted);
    // Never opened by the commands, so never counted.
    fs::create_symlink(dir.Join("a"), dir.Join("link"));
    WriteFileBytes(dir.Join("sub/.vek-record-0123456789abcdef"), "what may be a record");
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);

    const FolderSummary summary = SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    EXPECT_EQ(summary.Files, 5u);
    EXPECT_EQ(summary.Bytes, 3000 + 1 + 0 + 20 + (500 + Container::HeaderLength));
    EXPECT_EQ(summary.ToRewrite, 4u);
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).ToRewrite, 1u);
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Test).ToRewrite, 0u);

    // The commands agree.
    CommandRig rig;
    const auto count = [](const std::vector<std::string>& lines, const std::string& message) {
        return static_cast<std::uint64_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(message, 0) == 0; }));
    };
    EXPECT_EQ(count(rig.Run(FolderCommand::Encrypt, dir.Path()), "File is encrypted - "), 4u);
    // Decrypt counts every container, whichever password made it.
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).ToRewrite, 5u);
    EXPECT_EQ(count(rig.Run(FolderCommand::Decrypt, dir.Path()), "File is decrypted - "), 4u);
}

TEST(FolderSummary, NamesWhatEncryptWouldLeaveInTheClearAndWhy) {
    TempDir dir;
    WriteFileBytes(dir.Join("plain"), "to encrypt");
    WriteFileBytes(dir.Join("held"), "another program has it");
    fs::create_symlink(dir.Join("plain"), dir.Join("link"));
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    // Sparse: only its length is ever looked at.
    WriteFileBytes(dir.Join("huge"), "");
    fs::resize_file(dir.Join("huge"), Container::MaxBlockLength);
    const int holder = open(dir.Join("held").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    const FolderSummary summary = SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    close(holder);
    EXPECT_EQ(summary.ToRewrite, 1u);
    const ClearTally& left = summary.LeftInClear;
    EXPECT_EQ(left.Total(), 4u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::Held)], 1u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::NotRegular)], 2u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::TooLarge)], 1u);
    std::vector<std::string> named = left.FirstFew;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{dir.Join("fifo"), dir.Join("held"), dir.Join("huge"),
                                               dir.Join("link")}));
    EXPECT_EQ(DescribeLeftUnencrypted(left),
              "4 files were left unencrypted: 1 held by another program, "
              "2 never opened (links and special files), 1 too large");
    // Decrypt opens nothing for writing and names nothing.
    EXPECT_EQ(SummarizeFolder(dir.Path(), FolderCommand::Decrypt).LeftInClear.Total(), 0u);
}

} // namespace
