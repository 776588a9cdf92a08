// The walk over what only POSIX trees hold: names that are no UTF-8, and
// symbolic links made with symlink.

#include "VEKFileSearch.h"
#include "FaultyFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, std::string>; // CurrentFolder, name

class PosixFileSearchTest : public ::testing::Test {
protected:
    void MakeDir(const std::string& relative) {
        ASSERT_EQ(mkdir(dir.Join(relative).c_str(), 0755), 0) << relative;
    }
    void MakeFile(const std::string& relative) { WriteFileBytes(dir.Join(relative), relative); }

    // Every entry the walk reports from root, with its attributes.
    std::vector<std::pair<Entry, std::uint32_t>> WalkAll() {
        std::vector<std::pair<Entry, std::uint32_t>> entries;
        // First already stands on an entry when it returns true, so the body runs before Next is
        // called.
        for (bool found = walker.First(dir.Path(), "*.*", true); found; found = walker.Next()) {
            entries.push_back({{walker.CurrentFolder, walker.SearchRec.Name}, walker.SearchRec.Attr});
        }
        EXPECT_EQ(faulty.OpenListings(), 0);
        return entries;
    }

    TempDir dir;
    FaultyFileSystem faulty;
    ScopedPlatform useFaulty{faulty};
    // Declared last and so destroyed first, while the platform layer it lists through is still
    // installed.
    VEKFileSearch walker;
};

TEST_F(PosixFileSearchTest, HiddenAndNonUtf8EntriesAreWalkedLikeAnyOther) {
    MakeFile(".hidden-file");
    MakeDir(".hidden-dir");
    MakeFile(".hidden-dir/inside");
    // The bytes ff and fe occur in no UTF-8 text; in the file name below, e9 opens a three-byte
    // sequence that the letter t breaks.
    MakeDir("\xff\xfe");
    MakeFile("\xff\xfe/\xe9t\xe9");
    // A set, because the order in which the system lists names is not fixed.
    std::set<Entry> found;
    for (const auto& [entry, attr] : WalkAll()) {
        found.insert(entry);
    }
    for (const Entry& expected : std::vector<Entry>{
             {dir.Path(), ".hidden-file"},
             {dir.Path(), ".hidden-dir"},
             {dir.Path() + "/.hidden-dir/", "inside"},
             {dir.Path(), "\xff\xfe"},
             {dir.Path() + "/\xff\xfe/", "\xe9t\xe9"},
         }) {
        EXPECT_EQ(found.count(expected), 1u) << expected.first << " " << expected.second;
    }
}

TEST_F(PosixFileSearchTest, LinksToFoldersAreReportedButNeverFollowed) {
    MakeDir("real");
    MakeFile("real/f");
    ASSERT_EQ(symlink("real", dir.Join("link").c_str()), 0);
    // This link points back at the folder that holds it, so a walk that followed links would go
    // round and round.
    ASSERT_EQ(symlink(".", dir.Join("loop").c_str()), 0);

    std::set<std::string> folders;
    std::set<std::string> rootNames;
    for (const auto& [entry, attr] : WalkAll()) {
        folders.insert(entry.first);
        if (entry.first == dir.Path()) {
            rootNames.insert(entry.second);
        }
        if (entry.second == "link" || entry.second == "loop") {
            // The attributes must describe the link itself: both targets are folders, yet the
            // directory bit stays clear.
            EXPECT_EQ(attr & faDirectory, 0u);
        }
    }
    // The root is reported as passed, without a separator, while a folder below it ends in one.
    EXPECT_EQ(folders, (std::set<std::string>{dir.Path(), dir.Path() + "/real/"}));
    EXPECT_EQ(rootNames, (std::set<std::string>{".", "..", "real", "link", "loop"}));
}

} // namespace
