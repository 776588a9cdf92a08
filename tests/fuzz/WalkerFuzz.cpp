// The folder walker over trees built from the input: files, folders, deep
// chains and wide folders, FIFOs, hard links and symbolic links to
// ancestors, to the root's parent, to a folder outside, to themselves and to
// nowhere, under names with dots, spaces, wildcards, control characters and
// bytes that are not UTF-8.
//
// Every entry of the tree is yielded exactly once, with the folder bit
// exactly on real folders; "." and ".." once per folder listed; nothing
// outside the tree and nothing through a link; folders in breadth-first
// order; never more than one listing open, none once the walk is over; and
// the walk ends. Without recursion only the root's entries come. A restart
// with First in the middle of a walk starts over cleanly. With one failing
// listing call, the walk still ends, closes its listing and yields no entry
// twice and none from outside.

#include "FaultyFileSystem.h"
#include "TestFiles.h"
#include "VEKFileSearch.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Paths stay well below PATH_MAX: the layer names every entry by its full path.
constexpr std::size_t MaxPathLength = 3000;
constexpr std::size_t MaxEntries = 1500;

void Require(bool holds, const std::string& what) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::abort();
    }
}

struct Places {
    TempDir Dir;
    const std::string Root = Dir.Join("tree");
    // Holds a folder and a file that a walk must never reach.
    const std::string Outside = Dir.Join("outside");
    Places() {
        fs::create_directories(Outside + "/folder");
        WriteFileBytes(Outside + "/folder/file", "outside");
    }
};

// The tree as built: every entry below the root by its path relative to
// the root, and whether it is a real folder.
class Tree {
public:
    explicit Tree(const std::string& root) : Root(root) { Folders.push_back(""); }

    const std::string Root;
    std::map<std::string, bool> Entries;
    std::vector<std::string> Folders; // relative; "" is the root
    std::vector<std::string> Files;   // the regular files

    std::string Full(const std::string& relative) const {
        return relative.empty() ? Root : Root + "/" + relative;
    }

    // A fresh name in a folder, or nothing when the path would grow too long.
    bool NewPath(FuzzedDataProvider& input, const std::string& folder, std::string& path) {
        if (Entries.size() >= MaxEntries) {
            return false;
        }
        static const char* const stems[] = {
            "f",         ".hidden",     "with space",
            "*.*",       "a?b[c]",      "tab\there",
            "new\nline", "back\\slash", "\xff\xfe not UTF-8",
            "...",       "..x",         "x.",
            "-",         "#",           "~",
        };
        std::string name = stems[input.ConsumeIntegralInRange<std::size_t>(
                               0, sizeof stems / sizeof stems[0] - 1)] +
                           std::to_string(Counter++);
        if (input.ConsumeIntegralInRange(0, 15) == 0) {
            name.insert(0, 250 - name.size(), 'L'); // as long as a name may be, nearly
        }
        path = folder.empty() ? name : folder + "/" + name;
        return Full(path).size() < MaxPathLength;
    }

    enum Kind { File, Folder, Other };
    void Add(const std::string& path, Kind kind) {
        Entries[path] = kind == Folder;
        (kind == Folder ? Folders : kind == File ? Files : Others).push_back(path);
    }

private:
    std::vector<std::string> Others;
    unsigned Counter = 0;
};

void Build(FuzzedDataProvider& input, Tree& tree, const Places& places) {
    auto pickFolder = [&] {
        return tree.Folders[input.ConsumeIntegralInRange<std::size_t>(0, tree.Folders.size() - 1)];
    };
    std::string path;
    for (int op = 0; op < 64 && input.remaining_bytes() > 0; ++op) {
        const std::string folder = pickFolder();
        switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0: // a file
        case 1:
            if (tree.NewPath(input, folder, path)) {
                WriteFileBytes(tree.Full(path), "");
                tree.Add(path, Tree::File);
            }
            break;
        case 2: // a folder
            if (tree.NewPath(input, folder, path)) {
                fs::create_directory(tree.Full(path));
                tree.Add(path, Tree::Folder);
            }
            break;
        case 3: { // a symbolic link
            static const char* const targets[] = {"..", ".", "/", "nowhere", "../..", ""};
            const int kind = input.ConsumeIntegralInRange(0, 8);
            if (!tree.NewPath(input, folder, path)) {
                break;
            }
            std::string target;
            if (kind < 6) {
                target = targets[kind];
            } else if (kind == 6) {
                target = places.Outside; // a folder outside the tree
            } else if (kind == 7) {
                target = tree.Full(pickFolder()); // a folder of the tree, an ancestor maybe
            }
            if (target.empty()) {
                target = tree.Full(path); // itself
            }
            Require(symlink(target.c_str(), tree.Full(path).c_str()) == 0, "symlink");
            tree.Add(path, Tree::Other);
            break;
        }
        case 4: // a FIFO
            if (tree.NewPath(input, folder, path)) {
                Require(mkfifo(tree.Full(path).c_str(), 0600) == 0, "mkfifo");
                tree.Add(path, Tree::Other);
            }
            break;
        case 5: { // a deep chain of folders with a file at the bottom
            std::string at = folder;
            const int depth = input.ConsumeIntegralInRange(1, 60);
            for (int level = 0; level < depth && tree.NewPath(input, at, path); ++level) {
                fs::create_directory(tree.Full(path));
                tree.Add(path, Tree::Folder);
                at = path;
            }
            if (tree.NewPath(input, at, path)) {
                WriteFileBytes(tree.Full(path), "deep");
                tree.Add(path, Tree::File);
            }
            break;
        }
        case 6: { // a wide folder
            const int width = input.ConsumeIntegralInRange(1, 200);
            for (int i = 0; i < width && tree.NewPath(input, folder, path); ++i) {
                WriteFileBytes(tree.Full(path), "");
                tree.Add(path, Tree::File);
            }
            break;
        }
        default: // a second name for a file
            if (!tree.Files.empty() && tree.NewPath(input, folder, path)) {
                const std::string& file =
                    tree.Files[input.ConsumeIntegralInRange<std::size_t>(0, tree.Files.size() - 1)];
                Require(link(tree.Full(file).c_str(), tree.Full(path).c_str()) == 0, "link");
                tree.Add(path, Tree::File);
            }
            break;
        }
    }
}

// The path relative to the root of an entry the walker yields, from its
// CurrentFolder and name; checks the form of CurrentFolder on the way.
std::string RelativeFolderOf(const VEKFileSearch& walker, const std::string& given) {
    const std::string& current = walker.CurrentFolder;
    if (current == given) {
        return "";
    }
    const std::string prefix = WithBackslash(given);
    Require(current.size() > prefix.size() && current.compare(0, prefix.size(), prefix) == 0 &&
                current.back() == '/',
            "CurrentFolder " + current + " is not a folder below the root");
    return current.substr(prefix.size(), current.size() - prefix.size() - 1);
}

std::size_t Depth(const std::string& relative) {
    if (relative.empty()) {
        return 0;
    }
    std::size_t depth = 1;
    for (const char c : relative) {
        depth += c == '/' ? 1 : 0;
    }
    return depth;
}

struct Walked {
    std::map<std::string, int> Entries;                      // relative path: times yielded
    std::map<std::pair<std::string, std::string>, int> Dots; // (folder, "." or ".."): times
    bool Ended = false;
};

// Walks on from an entry that First or Next just made current, up to limit entries.
void WalkOn(VEKFileSearch& walker, FaultyFileSystem& faulty, const Tree& tree,
            const std::string& given, bool found, std::size_t limit, Walked& walked) {
    std::size_t lastDepth = 0;
    for (std::size_t count = 0; found; found = walker.Next()) {
        Require(walker.Active, "an entry came from a walk that is not active");
        Require(faulty.OpenListings() == 1, "not exactly one listing open during the walk");
        const std::string folder = RelativeFolderOf(walker, given);
        const std::size_t depth = Depth(folder);
        Require(depth >= lastDepth, "a folder came before one nearer the root");
        lastDepth = depth;
        const std::string& name = walker.SearchRec.Name;
        const bool isFolder = (walker.SearchRec.Attr & faDirectory) != 0;
        if (name == "." || name == "..") {
            Require(isFolder, ". or .. without the folder bit");
            ++walked.Dots[{folder, name}];
        } else {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            const auto known = tree.Entries.find(path);
            Require(known != tree.Entries.end(), "an entry not in the tree: " + path);
            Require(known->second == isFolder, "the folder bit is wrong on " + path);
            ++walked.Entries[path];
        }
        if (++count == limit) {
            return;
        }
        Require(count < 4 * MaxEntries, "the walk does not end");
    }
    walked.Ended = true;
    Require(!walker.Active && walker.QueueFront == nullptr && walker.QueueBack == nullptr,
            "the walk ended but is still active or has folders queued");
    Require(faulty.OpenListings() == 0, "a listing is left open after the walk");
    Require(!walker.Next() && !walker.Active, "Next after the end found something");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Places places;
    FuzzedDataProvider input(data, size);
    const bool recursive = input.ConsumeIntegralInRange(0, 7) != 0;
    const bool trailingSlash = input.ConsumeBool();
    // 0: walk to the end; 1: Close after some entries; 2: First again after some.
    const int interruption = input.ConsumeIntegralInRange(0, 5) < 4 ? 0 : input.ConsumeBool() + 1;
    const auto interruptAfter = input.ConsumeIntegralInRange<std::size_t>(1, 300);
    // 0: no fault; 1: a FindFirst fails; 2: a FindNext fails.
    const int fault = input.ConsumeIntegralInRange(0, 9) < 8 ? 0 : input.ConsumeBool() + 1;
    const int faultNth = input.ConsumeIntegralInRange(1, 40);

    fs::remove_all(places.Root);
    fs::create_directory(places.Root);
    Tree tree(places.Root);
    Build(input, tree, places);

    const std::string given = places.Root + (trailingSlash ? "/" : "");
    FaultyFileSystem faulty;
    const ScopedPlatform scope(faulty);
    VEKFileSearch walker;
    Walked walked;
    if (interruption != 0) {
        WalkOn(walker, faulty, tree, given, walker.First(given, "*.*", recursive), interruptAfter,
               walked);
        if (!walked.Ended && interruption == 1) {
            walker.Close();
            Require(!walker.Active && walker.QueueFront == nullptr && faulty.OpenListings() == 0,
                    "Close left the walk going");
            Require(!walker.Next(), "Next after Close found something");
            return 0;
        }
        walked = Walked{};
    }
    if (fault != 0) {
        faulty.FailAt(fault == 1 ? FsOp::FindFirst : FsOp::FindNext, faultNth);
    }
    WalkOn(walker, faulty, tree, given, walker.First(given, "*.*", recursive), 0, walked);
    Require(walked.Ended, "the walk did not end");

    for (const auto& [path, times] : walked.Entries) {
        Require(times == 1, "yielded more than once: " + path);
    }
    for (const auto& [dot, times] : walked.Dots) {
        Require(times == 1, dot.second + " more than once in " + dot.first);
    }
    if (faulty.FaultReached()) {
        return 0; // a listing failed: entries may be missing, but nothing else
    }
    for (const auto& [path, isFolder] : tree.Entries) {
        const bool inRoot = path.find('/') == std::string::npos;
        Require(walked.Entries.count(path) == (recursive || inRoot ? 1u : 0u),
                "not yielded as it should be: " + path);
    }
    for (const std::string& folder : tree.Folders) {
        const std::size_t expected = recursive || folder.empty() ? 1 : 0;
        Require(walked.Dots.count({folder, "."}) == expected &&
                    walked.Dots.count({folder, ".."}) == expected,
                ". and .. not yielded as they should be in " + folder);
    }
    return 0;
}
