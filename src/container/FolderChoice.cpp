#include "FolderChoice.h"

#include "ContainerFormat.h"
#include "FileSystem.h"
#include "JournalRecord.h"
#include "VEKFileSearch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

using namespace Container;

// Nothing inside these belongs to a user: encrypting any of it could leave
// the machine unable to start.
const char* const SystemTrees[] = {
    "/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32",     "/lib64",   "/libx32",  "/opt",
    "/proc", "/run",  "/sbin", "/sys", "/usr", "/var/cache", "/var/lib", "/var/log", "/var/spool",
};

// These hold the files of every user or of many programs; a folder inside
// them may well be the user's own.
const char* const SharedFolders[] = {"/",     "/home", "/media", "/mnt",
                                     "/snap", "/srv",  "/tmp",   "/var"};

// Where the desktop mounts removable drives.
constexpr char RemovableDrives[] = "/run/media/";

bool InTree(const std::string& path, const std::string& tree) {
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
                            path[tree.size()] == '/');
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

FolderSummary SummarizeFolder(const std::string& folder, FolderCommand command) {
    FolderSummary summary;
    FileSystem& fs = Platform();
    // Encrypt opens a file to write it; Decrypt lends itself write
    // permission, which a count must not, so it counts what it can read.
    const bool encrypt = command == FolderCommand::Encrypt;
    const OpenAccess access = encrypt ? OpenAccess::ReadWrite : OpenAccess::ReadOnly;
    VEKFileSearch search;
    for (bool more = search.First(folder, "*.*", true); more; more = search.Next()) {
        const std::string& name = search.SearchRec.Name;
        if (name == "." || name == ".." || (search.SearchRec.Attr & faDirectory) != 0 ||
            Journal::IsReservedName(name)) {
            continue;
        }
        const FileInFolder file{search.CurrentFolderHandle, name};
        const FileHandle handle = fs.OpenExisting(file.Folder, file.Name, access);
        if (handle == InvalidHandle) {
            if (encrypt) {
                summary.LeftInClear.Add(OpenFailure(file, errno),
                                        WithBackslash(search.CurrentFolder) + name);
            }
            continue;
        }
        const std::int64_t n = search.SearchRec.Size;
        char probe[SignatureLength];
        const bool hasSignature = n >= SignatureLength &&
                                  fs.Read(handle, probe, SignatureLength) == SignatureLength &&
                                  std::memcmp(probe, Signature, SignatureLength) == 0;
        fs.Close(handle);
        ++summary.Files;
        summary.Bytes += n;
        const std::string path = WithBackslash(search.CurrentFolder) + name;
        switch (command) {
        case FolderCommand::Encrypt:
            if (hasSignature && n > WriterProbeAbove) {
                break; // a container already
            }
            if (n + PlaintextOffset <= MaxBlockLength) {
                ++summary.ToRewrite;
            } else {
                summary.LeftInClear.Add(ClearReason::TooLarge, path);
            }
            break;
        case FolderCommand::Decrypt:
            if (hasSignature && n >= HeaderLength && n - BlockPosition <= MaxBlockLength) {
                ++summary.ToRewrite;
            }
            break;
        case FolderCommand::Test:
            break;
        }
    }
    return summary;
}

bool IsSystemFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path resolved = fs::canonical(folder, error);
    if (error) {
        resolved = fs::absolute(folder, error).lexically_normal();
    }
    std::string path = resolved.string();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    for (const char* shared : SharedFolders) {
        if (path == shared) {
            return true;
        }
    }
    if (StartsWith(path, RemovableDrives) && path.size() > std::strlen(RemovableDrives)) {
        return false;
    }
    for (const char* tree : SystemTrees) {
        if (InTree(path, tree)) {
            return true;
        }
    }
    return false;
}
