// The folder walker over trees built from the input: files, folders, deep
// chains and wide folders, FIFOs, hard links and symbolic links to
// ancestors, to the root's parent, to a folder outside, to themselves and to
// nowhere, under names with dots, spaces, wildcards, control characters and
// bytes that are not UTF-8.
//
// Every entry of the tree is yielded exactly once, with the folder bit
// exactly on real folders; "." and ".." once per folder listed; nothing
// outside the tree and nothing through a link; folders in breadth-first
// order; never more than one listing open, and no listing or folder handle
// once the walk is over; and the walk ends. Trees may go deeper than any
// path can name. Without recursion only the root's entries come. A restart
// with First in the middle of a walk starts over cleanly. When one call that
// opens or lists a folder fails, the walk still ends, yields no entry twice
// and none from outside, and every entry it misses lies in a folder that it
// reports as not listed.

#include "FaultyFileSystem.h"
#include "TestFiles.h"
#include "VEKFileSearch.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>
#include <fcntl.h>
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

// Long enough to go past PATH_MAX: the walker opens folders name by name,
// and so does the tree's builder here.
constexpr std::size_t MaxPathLength = 6000;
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

// Removes the entry name in the folder parent and all below it, name by
// name, so that no path gets too long.
void RemoveTree(int parent, const std::string& name) {
    struct stat status {};
    if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        const int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        Require(folder >= 0, "cannot open a folder to remove it");
        DIR* const listing = fdopendir(folder);
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..") {
                names.push_back(child);
            }
        }
        for (const std::string& child : names) {
            RemoveTree(folder, child);
        }
        closedir(listing);
    }
    Require(unlinkat(parent, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0,
            "cannot remove " + name);
}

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

    // A descriptor of a folder of the tree, opened name by name from the root.
    int Open(const std::string& relative) const {
        int folder = open(Root.c_str(), O_RDONLY | O_DIRECTORY);
        for (std::size_t start = 0; !relative.empty() && start <= relative.size();) {
            const std::size_t end = std::min(relative.find('/', start), relative.size());
            const int next = openat(folder, relative.substr(start, end - start).c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            close(folder);
            folder = next;
            start = end + 1;
        }
        Require(folder >= 0, "cannot open the folder " + relative);
        return folder;
    }

    // The folder part and the name of a path of the tree.
    static std::pair<std::string, std::string> Split(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return {"", path};
        }
        return {path.substr(0, slash), path.substr(slash + 1)};
    }

    // Calls make(descriptor of the path's folder, the path's name).
    template <typename Make> void At(const std::string& path, Make&& make) const {
        const auto [folder, name] = Split(path);
        const int descriptor = Open(folder);
        make(descriptor, name.c_str());
        close(descriptor);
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
        if (kind == Folder) {
            Folders.push_back(path);
        } else if (kind == File) {
            Files.push_back(path);
        }
    }

private:
    unsigned Counter = 0;
};

void MakeFile(const Tree& tree, const std::string& path) {
    tree.At(path, [](int at, const char* name) {
        const int file = openat(at, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        Require(file >= 0, "cannot make a file");
        close(file);
    });
}

void MakeFolder(const Tree& tree, const std::string& path) {
    tree.At(path, [](int at, const char* name) {
        Require(mkdirat(at, name, 0755) == 0, "cannot make a folder");
    });
}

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
                MakeFile(tree, path);
                tree.Add(path, Tree::File);
            }
            break;
        case 2: // a folder
            if (tree.NewPath(input, folder, path)) {
                MakeFolder(tree, path);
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
            if (target.empty() || target.size() >= PATH_MAX) {
                target = Tree::Split(path).second; // itself
            }
            tree.At(path, [&](int at, const char* name) {
                Require(symlinkat(target.c_str(), at, name) == 0, "symlink");
            });
            tree.Add(path, Tree::Other);
            break;
        }
        case 4: // a FIFO
            if (tree.NewPath(input, folder, path)) {
                tree.At(path, [](int at, const char* name) {
                    Require(mkfifoat(at, name, 0600) == 0, "mkfifo");
                });
                tree.Add(path, Tree::Other);
            }
            break;
        case 5: { // a deep chain of folders with a file at the bottom
            std::string at = folder;
            const int depth = input.ConsumeIntegralInRange(1, 60);
            for (int level = 0; level < depth && tree.NewPath(input, at, path); ++level) {
                MakeFolder(tree, path);
                tree.Add(path, Tree::Folder);
                at = path;
            }
            if (tree.NewPath(input, at, path)) {
                MakeFile(tree, path);
                tree.Add(path, Tree::File);
            }
            break;
        }
        case 6: { // a wide folder
            const int width = input.ConsumeIntegralInRange(1, 200);
            for (int i = 0; i < width && tree.NewPath(input, folder, path); ++i) {
                MakeFile(tree, path);
                tree.Add(path, Tree::File);
            }
            break;
        }
        default: // a second name for a file
            if (!tree.Files.empty() && tree.NewPath(input, folder, path)) {
                const std::string& file =
                    tree.Files[input.ConsumeIntegralInRange<std::size_t>(0, tree.Files.size() - 1)];
                const std::pair<std::string, std::string> source = Tree::Split(file);
                const std::string& fileName = source.second;
                const int from = tree.Open(source.first);
                tree.At(path, [&](int at, const char* name) {
                    Require(linkat(from, fileName.c_str(), at, name, 0) == 0, "link");
                });
                close(from);
                tree.Add(path, Tree::File);
            }
            break;
        }
    }
}

// The path relative to the root of an entry the walker yields, from its
// CurrentFolder and name; checks the form of CurrentFolder on the way.
std::string RelativeFolderOf(const std::string& current, const std::string& given) {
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
        const std::string folder = RelativeFolderOf(walker.CurrentFolder, given);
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
    // Now and then one call that opens or lists a folder fails.
    static const FsOp faultOps[] = {FsOp::OpenFolder, FsOp::OpenSubfolder, FsOp::FindFirst,
                                    FsOp::FindNext};
    const bool fault = input.ConsumeIntegralInRange(0, 4) == 0;
    const FsOp faultOp = faultOps[input.ConsumeIntegralInRange(0, 3)];
    const int faultNth = input.ConsumeIntegralInRange(1, 40);

    RemoveTree(AT_FDCWD, places.Root);
    fs::create_directory(places.Root);
    Tree tree(places.Root);
    Build(input, tree, places);

    const std::string given = places.Root + (trailingSlash ? "/" : "");
    const std::size_t descriptors = OpenDescriptors();
    FaultyFileSystem faulty;
    const ScopedPlatform scope(faulty);
    VEKFileSearch walker;
    Walked walked;
    if (interruption != 0) {
        WalkOn(walker, faulty, tree, given, walker.First(given, "*.*", recursive), interruptAfter,
               walked);
        if (!walked.Ended && interruption == 1) {
            walker.Close();
            Require(!walker.Active && walker.QueueFront == nullptr && faulty.OpenListings() == 0 &&
                        OpenDescriptors() == descriptors,
                    "Close left the walk going or a folder open");
            Require(!walker.Next(), "Next after Close found something");
            return 0;
        }
        walked = Walked{};
    }
    if (fault) {
        faulty.FailAt(faultOp, faultNth);
    }
    walker.FoldersNotListed.clear();
    WalkOn(walker, faulty, tree, given, walker.First(given, "*.*", recursive), 0, walked);
    Require(walked.Ended, "the walk did not end");
    Require(OpenDescriptors() == descriptors, "the walk left a folder open");

    for (const auto& [path, times] : walked.Entries) {
        Require(times == 1, "yielded more than once: " + path);
    }
    for (const auto& [dot, times] : walked.Dots) {
        Require(times == 1, dot.second + " more than once in " + dot.first);
    }
    // The folders reported as not listed, relative to the root.
    std::set<std::string> notListed;
    for (const std::string& shown : walker.FoldersNotListed) {
        notListed.insert(shown == given ? "" : RelativeFolderOf(shown, given));
    }
    Require(faulty.FaultReached() == !notListed.empty(),
            faulty.FaultReached() ? "a folder that could not be listed was not reported"
                                  : "a folder was reported as not listed for no reason");
    // Entries may be missing only in or below a folder reported as not listed.
    auto unreached = [&](std::string folder) {
        for (;; folder = Tree::Split(folder).first) {
            if (notListed.count(folder) != 0) {
                return true;
            }
            if (folder.empty()) {
                return false;
            }
        }
    };
    for (const auto& [path, isFolder] : tree.Entries) {
        const bool inRoot = path.find('/') == std::string::npos;
        const bool expected = recursive || inRoot;
        Require(walked.Entries.count(path) == (expected ? 1u : 0u) ||
                    (expected && unreached(Tree::Split(path).first)),
                "not yielded as it should be: " + path);
    }
    for (const std::string& folder : tree.Folders) {
        const std::size_t expected = recursive || folder.empty() ? 1 : 0;
        Require((walked.Dots.count({folder, "."}) == expected &&
                 walked.Dots.count({folder, ".."}) == expected) ||
                    unreached(folder),
                ". and .. not yielded as they should be in " + folder);
    }
    return 0;
}
