/*
 * Walks a folder, and on request its subfolders, one entry per call and level by level. First
 * lists the root; Next goes on in the current folder and, when that is exhausted, turns to the
 * oldest folder in a queue that fills as entries come up. Queued folders are reached from the
 * root's handle, which therefore stays open until Close. Folders that cannot be listed are noted
 * in FoldersNotListed and do not end the walk.
 */
#include "VEKFileSearch.h"

#include <cerrno>
#include <cstring>
#include <utility>

std::string WithBackslash(const std::string& path) {
    if (!path.empty() && std::strchr(PathSeparators, path.back()) != nullptr) {
        return path;
    }
    return path + PathSeparator;
}

VEKFileSearchQuenue::VEKFileSearchQuenue(VEKFileSearch& owner, std::string path)
    : Owner(&owner), Older(owner.QueueBack), Path(std::move(path)) {
    (owner.QueueBack != nullptr ? owner.QueueBack->Newer : owner.QueueFront) = this;
    owner.QueueBack = this;
}

VEKFileSearchQuenue::~VEKFileSearchQuenue() {
    (Older != nullptr ? Older->Newer : Owner->QueueFront) = Newer;
    (Newer != nullptr ? Newer->Older : Owner->QueueBack) = Older;
}

void VEKFileSearch::QueueCurrentEntry() {
    const std::string& name = SearchRec.Name;
    // Queueing "." or ".." would list the same folder again or climb out of the root. A true
    // result from PassesFolder keeps a folder, and so all below it, out of the walk.
    if (!Recursive || (SearchRec.Attr & faDirectory) == 0 || name == "." || name == ".." ||
        (PassesFolder != nullptr && PassesFolder(name))) {
        return;
    }
    new VEKFileSearchQuenue(*this,
                            RelativeFolder.empty() ? name : WithBackslash(RelativeFolder) + name);
}

FolderHandle VEKFileSearch::OpenQueuedFolder(const std::string& relativePath) {
    FolderHandle folder = RootHandle;
    // Opens one path component at a time, each from the handle of the one before: for a path of
    // "a", separator, "b" it opens "a", then "b" inside it, and start becomes 4, past the size of
    // 3.
    for (std::size_t start = 0; start <= relativePath.size();) {
        std::size_t end = relativePath.find(PathSeparator, start);
        if (end == std::string::npos) {
            end = relativePath.size();
        }
        const FolderHandle next =
            Platform().OpenSubfolder(folder, relativePath.substr(start, end - start));
        // Saved before CloseFolder can change it, since ListFolder decides by errno whether to
        // report the folder.
        const int error = errno;
        if (folder != RootHandle) {
            Platform().CloseFolder(folder);
        }
        if (next == InvalidHandle) {
            errno = error;
            return InvalidHandle;
        }
        folder = next;
        start = end + 1;
    }
    return folder;
}

bool VEKFileSearch::ListFolder(FolderHandle folder, const std::string& shownPath) {
    if (folder == InvalidHandle) {
        // A folder that no longer exists, perhaps removed since it was queued, is passed over
        // without a note.
        if (errno != ENOENT) {
            FoldersNotListed.push_back(shownPath);
        }
        return false;
    }
    CurrentFolderHandle = folder;
    if (Platform().FindFirst(folder, Mask, SearchRec)) {
        QueueCurrentEntry();
        return true;
    }
    if (errno != 0 && errno != ENOENT) {
        FoldersNotListed.push_back(shownPath);
    }
    CloseCurrentFolder();
    return false;
}

void VEKFileSearch::CloseCurrentFolder() {
    if (CurrentFolderHandle > 0 && CurrentFolderHandle != RootHandle) {
        Platform().CloseFolder(CurrentFolderHandle);
    }
    CurrentFolderHandle = 0;
}

bool VEKFileSearch::First(const std::string& root, const std::string& mask, bool recursive) {
    if (Active || RootHandle > 0) {
        Close();
    }
    Recursive = recursive;
    Root = root;
    CurrentFolder = root;
    RelativeFolder.clear();
    Mask = mask;
    // As a folder: an empty root is "/", as every path below it would be.
    const FolderHandle rootHandle = Platform().OpenFolder(WithBackslash(root));
    if (rootHandle != InvalidHandle) {
        RootHandle = rootHandle;
    }
    if (!ListFolder(rootHandle, root)) {
        Close();
        return false;
    }
    Active = true;
    return true;
}

bool VEKFileSearch::Next() {
    if (!Active) {
        Close();
        return false;
    }
    if (Platform().FindNext(SearchRec)) {
        QueueCurrentEntry();
        return true;
    }
    if (errno != 0) {
        FoldersNotListed.push_back(CurrentFolder);
    }
    Platform().FindClose(SearchRec);
    CloseCurrentFolder();
    while (QueueFront != nullptr) {
        VEKFileSearchQuenue* const node = QueueFront;
        CurrentFolder = WithBackslash(Root) + WithBackslash(node->Path);
        RelativeFolder = node->Path;
        const FolderHandle folder = OpenQueuedFolder(node->Path);
        // Frees the node, which also takes it off the front of the queue, before ListFolder
        // appends subfolders at the back.
        delete node;
        if (ListFolder(folder, CurrentFolder)) {
            return true;
        }
    }
    Close();
    return false;
}

void VEKFileSearch::Close() {
    while (QueueFront != nullptr) {
        delete QueueFront;
    }
    if (Active) {
        Active = false;
        Platform().FindClose(SearchRec);
    }
    // Must come before RootHandle is cleared: it spares the root by comparing handles, and the
    // root would otherwise be closed twice.
    CloseCurrentFolder();
    if (RootHandle > 0) {
        Platform().CloseFolder(RootHandle);
        RootHandle = 0;
    }
}
