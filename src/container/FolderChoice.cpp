#include "FolderChoice.h"

#include "ContainerFormat.h"
#include "FileSystem.h"
#include "JournalRecord.h"
#include "VEKFileSearch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <system_error>

#ifdef _WIN32
#include <shlobj.h>
#include <vector>
#include <windows.h>
#endif

namespace {

using namespace Container;

#ifdef _WIN32

// Windows' own folders as this machine names them. Nothing inside the
// Windows folder, the program folders or ProgramData belongs to a user:
// encrypting any of it could leave the machine unable to start.
std::vector<std::filesystem::path> SystemTrees() {
    std::vector<std::filesystem::path> trees;
    wchar_t windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        trees.emplace_back(windows);
    }
    for (const KNOWNFOLDERID& known :
         {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_ProgramData}) {
        wchar_t* path = nullptr;
        if (SHGetKnownFolderPath(known, 0, nullptr, &path) == S_OK) {
            trees.emplace_back(path);
        }
        CoTaskMemFree(path);
    }
    return trees;
}

// The folder that holds every user's profile. A drive's root is refused
// apart.
std::vector<std::filesystem::path> SharedFolders() {
    std::vector<std::filesystem::path> shared;
    wchar_t* path = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_UserProfiles, 0, nullptr, &path) == S_OK) {
        shared.emplace_back(path);
    }
    CoTaskMemFree(path);
    return shared;
}

// Names compare as Windows compares them: without regard to case.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool InTree(const std::wstring& path, const std::wstring& tree) {
    return SameName(path, tree) ||
           (path.size() > tree.size() && SameName(path.substr(0, tree.size()), tree) &&
            path[tree.size()] == L'\\');
}

#else

// Nothing inside these belongs to a user: encrypting any of it could leave
// the machine unable to start.
const char* const SystemTrees[] = {
    "bin",  "boot", "dev",  "etc", "lib", "lib32",     "lib64",   "libx32",  "opt",
    "proc", "run",  "sbin", "sys", "usr", "var/cache", "var/lib", "var/log", "var/spool",
};

// These hold the files of every user or of many programs; a folder inside
// them may well be the user's own. "" is the root itself.
const char* const SharedFolders[] = {"",     "home", "media", "mnt",
                                     "snap", "srv",  "tmp",   "var"};

// Where the desktop mounts removable drives.
constexpr char RemovableDrives[] = "run/media";

bool InTree(const std::string& path, const std::string& tree) {
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
                            path[tree.size()] == '/');
}

// A folder of the list as it lies below root.
std::string Below(const std::string& root, const char* name) {
    std::string path = root;
    if (*name != '\0') {
        if (path.back() != '/') {
            path += '/';
        }
        path += name;
    }
    return path;
}

#endif

} // namespace

FolderSummary SummarizeFolder(const std::string& folder, FolderCommand command) {
    FolderSummary summary;
    FileSystem& fs = Platform();
    // Encrypt opens a file to write it; Decrypt lends itself write
    // permission, which a count must not, so it counts what it can read.
    const bool encrypt = command == FolderCommand::Encrypt;
    const OpenAccess access = encrypt ? OpenAccess::ReadWrite : OpenAccess::ReadOnly;
    // Files with more than one name, by identity.
    struct LinkedNames {
        std::uint64_t Links = 0;
        bool Rewrites = false;
        std::vector<std::string> Paths;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, LinkedNames> linkedFiles;
    VEKFileSearch search;
    search.PassesFolder = Journal::IsReservedName;
    for (bool more = search.First(folder, "*.*", true); more; more = search.Next()) {
        if (!IsFileEntry(search)) {
            continue;
        }
        const std::string& name = search.SearchRec.Name;
        const FileInFolder file{search.CurrentFolderHandle, name};
        // Only a file left in the clear is named.
        const auto path = [&] { return WithBackslash(search.CurrentFolder) + name; };
        const std::int64_t n = search.SearchRec.Size;
        // Every file counts, the ones the command cannot open too: the
        // user is told what the folder holds, then what stays as it is.
        ++summary.Files;
        summary.Bytes += n;
        // Test rewrites nothing and leaves nothing in the clear: its count
        // is the walk's alone, no file opened.
        if (command == FolderCommand::Test) {
            continue;
        }
        const FileHandle handle = fs.OpenExisting(file.Folder, file.Name, access);
        if (handle == InvalidHandle) {
            if (encrypt) {
                summary.LeftInClear.Add(OpenFailure(file, errno), path());
            }
            continue;
        }
        char probe[SignatureLength];
        const bool hasSignature = n >= SignatureLength &&
                                  fs.Read(handle, probe, SignatureLength) == SignatureLength &&
                                  std::memcmp(probe, Signature, SignatureLength) == 0;
        FileIdentity seen;
        const bool linked = fs.Identify(handle, seen) && seen.Links > 1;
        fs.Close(handle);
        const bool plain = !(hasSignature && n > WriterProbeAbove);
        const bool tooLarge = encrypt && plain && n > MaxPlaintextLength;
        const bool rewrites = encrypt ? plain && !tooLarge
                                      : command == FolderCommand::Decrypt && hasSignature &&
                                            n >= HeaderLength && n - BlockPosition <= MaxBlockLength;
        if (linked && !tooLarge) {
            // Counted once the walk has met every name it will meet.
            LinkedNames& names = linkedFiles[{seen.Device, seen.Inode}];
            names.Links = seen.Links;
            names.Rewrites = rewrites;
            names.Paths.push_back(path());
        } else if (tooLarge) {
            summary.LeftInClear.Add(ClearReason::TooLarge, path());
        } else if (rewrites) {
            ++summary.ToRewrite;
        }
    }
    // As the command does: a file is rewritten once when all its names are
    // inside, and left as it is when one lies outside.
    for (const auto& [identity, names] : linkedFiles) {
        if (names.Paths.size() < names.Links) {
            for (const std::string& path : names.Paths) {
                if (encrypt && names.Rewrites) {
                    summary.LeftInClear.Add(ClearReason::LinksOutside, path);
                }
            }
        } else if (names.Rewrites) {
            ++summary.ToRewrite;
        }
    }
    return summary;
}

namespace {

// The folder as the system resolves it: links, ".", ".." and doubled
// separators gone; where it cannot be resolved, as it reads.
std::filesystem::path Resolved(const std::string& folder) {
    namespace fs = std::filesystem;
#ifdef _WIN32
    const fs::path given = fs::u8path(folder); // not the ANSI code page
#else
    const fs::path given = folder;
#endif
    std::error_code error;
    fs::path resolved = fs::canonical(given, error);
    if (error) {
        resolved = fs::absolute(given, error).lexically_normal();
    }
    return resolved;
}

} // namespace

#ifdef _WIN32

bool IsSystemFolder(const std::string& folder) {
    std::filesystem::path resolved = Resolved(folder);
    resolved.make_preferred();
    if (resolved.relative_path().empty()) {
        return true; // a drive's root
    }
    std::wstring path = resolved.wstring();
    while (!path.empty() && path.back() == L'\\') {
        path.pop_back();
    }
    // The folder of every profile, and a profile as a whole, which holds the
    // system's settings for its user beside the user's files; a folder
    // inside a profile may be chosen.
    const std::wstring parent = std::filesystem::path(path).parent_path().wstring();
    for (const std::filesystem::path& profiles : SharedFolders()) {
        if (SameName(path, profiles.wstring()) || SameName(parent, profiles.wstring())) {
            return true;
        }
    }
    for (const std::filesystem::path& tree : SystemTrees()) {
        if (InTree(path, tree.wstring())) {
            return true;
        }
    }
    return false;
}

#else

bool IsSystemFolder(const std::string& folder) {
    return IsSystemFolderBelow(folder, "/");
}

bool IsSystemFolderBelow(const std::string& folder, const std::string& root) {
    std::string path = Resolved(folder).string();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    for (const char* shared : SharedFolders) {
        if (path == Below(root, shared)) {
            return true;
        }
    }
    const std::string removable = Below(root, RemovableDrives);
    if (InTree(path, removable) && path != removable) {
        return false;
    }
    for (const char* tree : SystemTrees) {
        if (InTree(path, Below(root, tree))) {
            return true;
        }
    }
    return false;
}

#endif
