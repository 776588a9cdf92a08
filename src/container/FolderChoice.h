#pragma once

// What the window checks of a chosen folder before a command changes what is
// in it: that it is none of the system's own, and what it holds.

#include "FolderCommands.h"
#include "LeftInClear.h"

#include <cstdint>
#include <string>

struct FolderSummary {
    std::uint64_t Files = 0;     // every file, whether the command can open it or not
    std::int64_t Bytes = 0;      // their sizes together
    std::uint64_t ToRewrite = 0; // files the command would rewrite in place
    // Files Encrypt would leave as they are, in the clear, and why; counted
    // for Encrypt alone.
    ClearTally LeftInClear;
};

// Counts what is below folder the way the command's walk meets it: every
// sub-folder, no link followed, nothing but regular files, each opened as
// the command opens it and only its first bytes read. For Test, which
// rewrites nothing, only the files and their bytes: no file is opened.
FolderSummary SummarizeFolder(const std::string& folder, FolderCommand command);

// Whether folder, with its links resolved, is the root of the file system,
// a folder that holds every user's or every program's files, or lies inside
// the system's own programs, settings, devices and kernel file systems. No
// command enters one.
bool IsSystemFolder(const std::string& folder);
#ifndef _WIN32
// The same for a system whose root is root: a test names its folders in a
// scratch tree, where a refusal that fails changes nothing of the system.
bool IsSystemFolderBelow(const std::string& folder, const std::string& root);
#endif
