/*
 * Walks small temporary trees with VEKFileSearch and checks which entries it reports, in what
 * order and with what left in its queue. First starts a walk and stands on its first entry, and
 * Next moves on; a recursive walk queues the folders it meets and lists them after the current
 * one. Walk drives this to the end and records a Step per entry, which the tests compare with the
 * system's own listing order. Platform calls go through a FaultyFileSystem, which counts open
 * listings and can refuse one.
 */
#include "VEKFileSearch.h"
#include "FaultyFileSystem.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, std::string>; // CurrentFolder, name

// A copy of the walker's state at one entry, needed because Next overwrites the walker's fields.
// The queue is taken after the entry is reported, so a folder's own step already shows it waiting.
struct Step {
    Entry entry;
    std::uint32_t attr;
    std::vector<std::string> queue; // pending paths, oldest first
};

// The pending paths, checking the links of the queue both ways.
std::vector<std::string> QueuePaths(const VEKFileSearch& walker) {
    // The loop runs from front to back with the node before in older. The front node must
    // therefore have no Older, and the last node visited must be QueueBack; for an empty queue
    // both ends are null.
    std::vector<std::string> paths;
    const VEKFileSearchQuenue* older = nullptr;
    for (const VEKFileSearchQuenue* node = walker.QueueFront; node != nullptr; node = node->Newer) {
        EXPECT_EQ(node->Owner, &walker);
        EXPECT_EQ(node->Older, older);
        paths.push_back(node->Path);
        older = node;
    }
    EXPECT_EQ(walker.QueueBack, older);
    return paths;
}

// Walks to the end through faulty, checking that one listing at most is
// open at any time and none is left open.
std::vector<Step> Walk(FaultyFileSystem& faulty, VEKFileSearch& walker, const std::string& root,
                       const std::string& mask, bool recursive) {
    std::vector<Step> steps;
    for (bool found = walker.First(root, mask, recursive); found; found = walker.Next()) {
        EXPECT_TRUE(walker.Active);
        EXPECT_EQ(faulty.OpenListings(), 1);
        steps.push_back({{walker.CurrentFolder, walker.SearchRec.Name},
                         walker.SearchRec.Attr,
                         QueuePaths(walker)});
        // A cap, so that a walk caught in a cycle fails the test instead of hanging it and filling
        // memory.
        if (steps.size() > 10000) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
    }
    // Once Next has returned false the walker must be idle by itself, so these checks come before
    // Close.
    EXPECT_FALSE(walker.Active);
    EXPECT_EQ(walker.QueueFront, nullptr);
    EXPECT_EQ(walker.QueueBack, nullptr);
    EXPECT_EQ(faulty.OpenListings(), 0);
    // After a break at the cap the walk is still under way; Close ends it before the walker is
    // used again.
    walker.Close();
    return steps;
}

std::vector<Entry> Entries(const std::vector<Step>& steps) {
    std::vector<Entry> entries;
    for (const Step& step : steps) {
        entries.push_back(step.entry);
    }
    return entries;
}

// Appends one folder's entries as the walk reports them, in the order the
// system lists them: the walk must keep that order, whatever it is.
void AppendListing(std::vector<Entry>& entries, const std::string& reportedFolder,
                   const std::string& folder) {
    for (const std::string& name : ListedNames(folder)) {
        entries.emplace_back(reportedFolder, name);
    }
}

class VEKFileSearchTest : public ::testing::Test {
protected:
    void MakeDir(const std::string& relative) {
        ASSERT_TRUE(std::filesystem::create_directory(LibraryPath(dir.Join(relative)))) << relative;
    }
    void MakeFile(const std::string& relative) { WriteFileBytes(dir.Join(relative), relative); }

    // A root holding a file a, a folder S1, a file b and a folder S2, where
    // S1 holds a folder S3 and a file c.
    void MakeExampleTree() {
        // Parents are made before what they hold. The two files and two folders in the root
        // alternate, so the walk has to finish the root before it goes down.
        MakeFile("a");
        MakeDir("S1");
        MakeFile("b");
        MakeDir("S2");
        MakeDir("S1/S3");
        MakeFile("S1/c");
        MakeFile("S1/S3/d");
        MakeFile("S2/e");
    }

    TempDir dir;
    FaultyFileSystem faulty;
    ScopedPlatform useFaulty{faulty};
    // Destroyed before the platform layer and the folder, which are declared above it.
    VEKFileSearch walker;
};

TEST_F(VEKFileSearchTest, WalksBreadthFirstInListingOrder) {
    MakeExampleTree();
    // Both spellings of the root must lead to the same paths below it. The root's own entries are
    // reported under the spelling that was passed in.
    for (const std::string& root : {dir.Path(), dir.Path() + PathSeparator}) {
        SCOPED_TRACE(root);
        const std::string base = dir.Path() + PathSeparator; // exactly one after the root
        const std::string S1S3 = std::string("S1") + PathSeparator + "S3";
        std::vector<Entry> expected;
        AppendListing(expected, root, dir.Path());
        std::vector<std::string> rootFolders;
        // S1 and S2 may be listed in either order, and the walk has to visit them in that same
        // order.
        for (const std::string& name : ListedNames(dir.Path())) {
            if (name == "S1" || name == "S2") {
                rootFolders.push_back(name);
            }
        }
        for (const std::string& name : rootFolders) {
            AppendListing(expected, dir.Join(name + "/"), dir.Join(name));
        }
        // S3 comes last in both cases: S1 and S2 were queued while the root was listed, S3 not
        // before S1 was.
        AppendListing(expected, dir.Join("S1/S3/"), dir.Join("S1/S3"));

        const std::vector<Step> steps = Walk(faulty, walker, root, "*.*", true);
        EXPECT_EQ(Entries(steps), expected);

        // Once the root is listed, its folders wait in the order it gave them;
        // S3 joins behind them under its path below the root.
        std::size_t rootEntries = ListedNames(dir.Path()).size();
        ASSERT_GE(steps.size(), rootEntries);
        // The step at index rootEntries - 1 is the last entry of the root, where its folders are
        // queued and none has been taken off yet.
        EXPECT_EQ(steps[rootEntries - 1].queue, rootFolders);
        for (const Step& step : steps) {
            if (step.entry.second == "S3") {
                EXPECT_EQ(step.queue.back(), S1S3);
            }
        }
        EXPECT_EQ(walker.Root, root);
        // The finished walk keeps the last folder it listed, here without the closing separator
        // that CurrentFolder carries.
        EXPECT_EQ(walker.RelativeFolder, S1S3);
    }
}

TEST_F(VEKFileSearchTest, NonRecursiveWalkListsOnlyTheRoot) {
    MakeExampleTree();
    std::vector<Entry> expected;
    AppendListing(expected, dir.Path(), dir.Path());
    // S1 and S2 are still reported as entries, but without recursion they must not be queued.
    const std::vector<Step> steps = Walk(faulty, walker, dir.Path(), "*.*", false);
    EXPECT_EQ(Entries(steps), expected);
    for (const Step& step : steps) {
        EXPECT_TRUE(step.queue.empty());
    }

    // An empty root is the file system's root folder (the current drive's).
    std::vector<Entry> top;
    // The reported folder stays the empty string that was passed, while the names come from the
    // separator alone.
    AppendListing(top, "", std::string(1, PathSeparator));
    EXPECT_EQ(Entries(Walk(faulty, walker, "", "*.*", false)), top);
}

TEST_F(VEKFileSearchTest, DotEntriesAreReportedButNeverQueued) {
    MakeDir("sub");
    const std::vector<Step> steps = Walk(faulty, walker, dir.Path(), "*.*", true);
    // A multiset, so that a dot entry reported twice would show.
    std::multiset<Entry> dots;
    for (const Step& step : steps) {
        if (step.entry.second == "." || step.entry.second == "..") {
            EXPECT_NE(step.attr & faDirectory, 0u);
            dots.insert(step.entry);
        }
        for (const std::string& pending : step.queue) {
            // The directory bit is set on dot entries too, so the walk has to tell them apart by
            // name; queuing them would list the same folders again.
            EXPECT_EQ(pending, "sub");
        }
    }
    const std::string sub = dir.Join("sub/");
    EXPECT_EQ(dots, (std::multiset<Entry>{
                        {dir.Path(), "."}, {dir.Path(), ".."}, {sub, "."}, {sub, ".."}}));
}

TEST_F(VEKFileSearchTest, AQueuedFolderThatCannotBeListedIsSkipped) {
    MakeDir("gone");
    MakeFile("gone/x");
    MakeDir("kept");
    MakeFile("kept/y");

    // Removed between being queued and being listed.
    std::set<Entry> found;
    for (bool more = walker.First(dir.Path(), "*.*", true); more; more = walker.Next()) {
        found.emplace(walker.CurrentFolder, walker.SearchRec.Name);
        // The folder is queued by the time it is reported, so removing it now leaves a pending
        // path that leads nowhere.
        if (walker.SearchRec.Name == "gone") {
            std::filesystem::remove_all(dir.Join("gone"));
        }
    }
    EXPECT_EQ(found.count({dir.Join("kept/"), "y"}), 1u);
    for (const Entry& entry : found) {
        EXPECT_NE(entry.first, dir.Join("gone/"));
    }

    // Refused, as a folder without access would be: the first queued
    // folder's listing fails and the walk goes on with the next.
    MakeDir("first");
    MakeFile("first/z");
    // The count starts here: listing 1 is the root, listing 2 the first folder queued. Of "kept"
    // and "first", whichever the system lists first is refused, so the checks below count folders
    // instead of naming them.
    faulty.FailAt(FsOp::FindFirst, 2);
    const std::vector<Entry> entries = Entries(Walk(faulty, walker, dir.Path(), "*.*", true));
    std::set<std::string> folders;
    for (const Entry& entry : entries) {
        folders.insert(entry.first);
    }
    EXPECT_TRUE(faulty.FaultReached());
    EXPECT_EQ(folders.size(), 2u) << "the root and the one folder left";
    EXPECT_EQ(folders.count(dir.Path()), 1u);
}

TEST_F(VEKFileSearchTest, MaskAppliesToEveryListingIncludingFolders) {
    MakeFile("a.txt");
    MakeFile("a.dat");
    MakeDir("sub.txt");
    MakeFile("sub.txt/in.txt");
    MakeFile("sub.txt/in.dat");
    MakeDir("other");
    MakeFile("other/x.txt");
    const std::vector<Entry> entries = Entries(Walk(faulty, walker, dir.Path(), "*.txt", true));
    // The mask decides about descending as well: "sub.txt" matches and is entered, while "other"
    // does not, so its "x.txt" is missing although that name matches. The dot entries do not match
    // either.
    EXPECT_EQ(std::set<Entry>(entries.begin(), entries.end()),
              (std::set<Entry>{{dir.Path(), "a.txt"},
                               {dir.Path(), "sub.txt"},
                               {dir.Join("sub.txt/"), "in.txt"}}));
}

TEST_F(VEKFileSearchTest, FirstDuringAWalkDropsTheQueue) {
    MakeExampleTree();
    const TempDir other;
    WriteFileBytes(other.Join("only"), "x");

    ASSERT_TRUE(walker.First(dir.Path(), "*.*", true));
    // Stops in mid-walk with at least one folder waiting. The assertion ends the loop should the
    // walk run out first.
    while (walker.QueueFront == nullptr) {
        ASSERT_TRUE(walker.Next());
    }
    ASSERT_TRUE(walker.First(other.Path(), "*.*", true));
    EXPECT_EQ(walker.QueueFront, nullptr);
    EXPECT_EQ(faulty.OpenListings(), 1) << "the first walk's listing is closed";
    std::set<std::string> folders{walker.CurrentFolder};
    while (walker.Next()) {
        folders.insert(walker.CurrentFolder);
    }
    // Had a path from the first walk survived, its folder would turn up here beside the second
    // root.
    EXPECT_EQ(folders, std::set<std::string>{other.Path()});
    EXPECT_EQ(faulty.OpenListings(), 0);
}

TEST_F(VEKFileSearchTest, NextOutsideAWalkReturnsFalseAndChangesNothing) {
    EXPECT_FALSE(walker.Next()) << "a new walker is idle";

    MakeFile("file");
    Walk(faulty, walker, dir.Path(), "*.*", true);
    const std::string folder = walker.CurrentFolder;
    const std::string name = walker.SearchRec.Name;
    EXPECT_FALSE(walker.Next());
    EXPECT_EQ(walker.CurrentFolder, folder);
    EXPECT_EQ(walker.SearchRec.Name, name);

    // Neither a missing path nor a plain file can be listed. First then returns false and leaves
    // the walker idle, but has already set CurrentFolder to the root it was given.
    for (const std::string& root : {dir.Join("missing"), dir.Join("file")}) {
        EXPECT_FALSE(walker.First(root, "*.*", true)) << root;
        EXPECT_FALSE(walker.Active);
        EXPECT_EQ(walker.CurrentFolder, root);
        EXPECT_FALSE(walker.Next());
    }
}

// An empty path gets a separator too, which turns it into the root folder. Separators already
// there are not merged: "dir//" stays as it is.
TEST(WithBackslashTest, AppendsOneSeparatorUnlessTheLastCharacterIsOne) {
    struct Case {
        std::string path;
        bool appended;
    };
    std::vector<Case> cases{{"", true},     {"/", false},    {"dir", true}, {"dir/", false},
                            {"dir//", false}, {"/a/b", true}, {"\xff", true}};
    if (PathSeparator == '\\') {
        // Either separator ends a path on Windows.
        cases.insert(cases.end(), {{"C:\\", false}, {"dir\\", false}, {"C:", true}});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(WithBackslash(c.path), c.appended ? c.path + PathSeparator : c.path) << c.path;
    }
}

} // namespace
