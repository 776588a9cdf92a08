#pragma once

// Breadth-first walk of a folder tree, one entry at a time, with a single
// open listing however deep the tree: sub-folders are queued as they are met
// and listed once the current folder is exhausted. Every folder is opened
// one name at a time from the held root, never through a symbolic link, so
// the walk cannot leave the tree and no path length limit applies.

#include "FileSystem.h"

#include <string>
#include <vector>

class VEKFileSearch;

// One pending sub-folder of a walk.
class VEKFileSearchQuenue {
public:
    // Appends the node at the back of owner's queue.
    VEKFileSearchQuenue(VEKFileSearch& owner, std::string path);
    // Takes the node out of its owner's queue.
    ~VEKFileSearchQuenue();
    VEKFileSearchQuenue(const VEKFileSearchQuenue&) = delete;
    VEKFileSearchQuenue& operator=(const VEKFileSearchQuenue&) = delete;

    VEKFileSearch* Owner;
    VEKFileSearchQuenue* Newer = nullptr; // toward QueueBack
    VEKFileSearchQuenue* Older = nullptr; // toward QueueFront
    std::string Path; // relative to the walk's root, separated by PathSeparator, none leading or trailing
};

class VEKFileSearch {
public:
    VEKFileSearch() = default;
    ~VEKFileSearch() { Close(); }
    VEKFileSearch(const VEKFileSearch&) = delete;
    VEKFileSearch& operator=(const VEKFileSearch&) = delete;

    // Starts, or restarts, a walk at root; true when there is a first entry,
    // which is then the current one.
    bool First(const std::string& root, const std::string& mask, bool recursive);
    // Moves to the next entry; false at the end of the walk (which closes
    // it) and whenever no walk is under way.
    bool Next();
    // Ends the walk and drops the pending sub-folders.
    void Close();

    bool Active = false;
    bool Recursive = false;
    // Sub-folders whose name this gives true for are listed as entries but
    // never walked into.
    bool (*PassesFolder)(const std::string& name) = nullptr;
    TSearchRec SearchRec;      // the current entry's Name and Attr, and the open listing
    std::string CurrentFolder; // the root as given, else ends in PathSeparator
    // The folder being listed, held open: the current entry's name is
    // resolved relative to it.
    FolderHandle CurrentFolderHandle = 0;
    std::string Root;
    FolderHandle RootHandle = 0;
    // Folders that could not be opened or listed, as the walk met them (the
    // root as given, the others as CurrentFolder would show them); the
    // caller reports and clears them. A folder that vanished is no loss and
    // is not among them.
    std::vector<std::string> FoldersNotListed;
    std::string RelativeFolder; // empty while the root is listed
    std::string Mask;
    VEKFileSearchQuenue* QueueFront = nullptr; // next to be listed
    VEKFileSearchQuenue* QueueBack = nullptr;

private:
    // Queues the current entry when it is a sub-folder to walk.
    void QueueCurrentEntry();
    // Opens the folder at a queued relative path, name by name from the root.
    FolderHandle OpenQueuedFolder(const std::string& relativePath);
    // Starts listing the open folder, which becomes the current one; false
    // when it has no entry or could not be listed (then noted and closed).
    bool ListFolder(FolderHandle folder, const std::string& shownPath);
    void CloseCurrentFolder();
};

// Keeps its historical name, but appends the platform separator (PathSeparator).
std::string WithBackslash(const std::string& path);
