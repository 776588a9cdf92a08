// Choosing a folder on a POSIX system: which folders are the system's own,
// and what a summary makes of links and special files.

#include "FolderChoice.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Each row pairs a folder with the verdict IsSystemFolder must give, so both a missed system
// folder and a wrongly refused user folder fail. The links are made in a fresh temporary folder,
// which must itself be accepted; a refused row below it therefore owes its refusal to where the
// path leads, not to where it starts.
TEST(SystemFolders, TheRootAndTheSystemsOwnAreRefusedAUsersAreNot) {
    TempDir dir;
    fs::create_directory_symlink("/etc", dir.Join("settings"));
    fs::create_directory_symlink("/", dir.Join("top"));
    fs::create_directories(dir.Join("mine"));
    struct Case {
        std::string Folder;
        bool Refused;
    };
    // Resolution order matters for the row settings/.. in particular: settings leads to /etc, so
    // its parent lies outside the temporary folder and is refused. Cancelling the two names as
    // text would give dir.Path(), which another row expects to be accepted.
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

// The three entries split into one file to rewrite and two left in clear. Opening the fifo for
// reading could block until a writer appears, so a summary that opened it might hang here instead
// of failing.
TEST(FolderSummary, LinksAndSpecialFilesAreNeverOpenedAndSaySo) {
    TempDir dir;
    WriteFileBytes(dir.Join("plain"), "to encrypt");
    fs::create_symlink(dir.Join("plain"), dir.Join("link"));
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);

    const FolderSummary summary = SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    EXPECT_EQ(summary.Files, 3u) << "what the folder holds counts files never opened too";
    EXPECT_EQ(summary.ToRewrite, 1u);
    const ClearTally& left = summary.LeftInClear;
    EXPECT_EQ(left.Total(), 2u);
    EXPECT_EQ(left.Files[static_cast<std::size_t>(ClearReason::NotRegular)], 2u);
    // A directory walk promises no order, so the names are sorted before they are compared.
    std::vector<std::string> named = left.FirstFew;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{dir.Join("fifo"), dir.Join("link")}));
    EXPECT_EQ(DescribeLeftUnencrypted(left),
              "2 files were left unencrypted: 2 never opened (links and special files)");
}

// Four names give three results: shared is left alone, twice and sub/again are one rewrite, and
// single is another. The counts therefore do not add up to Files when a file has several names
// inside the folder.
TEST(FolderSummary, HardLinksCountAsTheCommandWillTreatThem) {
    TempDir dir;
    TempDir elsewhere;
    // One file with a name outside, one with both names inside.
    WriteFileBytes(elsewhere.Join("shared"), "also elsewhere");
    // A hard link cannot cross file systems, so both temporary folders must be on the same one;
    // otherwise this assertion ends the test.
    ASSERT_EQ(link(elsewhere.Join("shared").c_str(), dir.Join("shared").c_str()), 0);
    WriteFileBytes(dir.Join("twice"), "two names");
    fs::create_directories(dir.Join("sub"));
    ASSERT_EQ(link(dir.Join("twice").c_str(), dir.Join("sub/again").c_str()), 0);
    WriteFileBytes(dir.Join("single"), "one name");

    const FolderSummary summary = SummarizeFolder(dir.Path(), FolderCommand::Encrypt);
    EXPECT_EQ(summary.Files, 4u);
    EXPECT_EQ(summary.ToRewrite, 2u) << "the file with two names inside is rewritten once";
    EXPECT_EQ(summary.LeftInClear.FirstFew, std::vector<std::string>{dir.Join("shared")});
    EXPECT_EQ(DescribeLeftUnencrypted(summary.LeftInClear),
              "1 file was left unencrypted: 1 with links outside the folder");
}

} // namespace
