#pragma once

// What the window checks of a chosen folder before a command changes what is
// in it: that it is none of the system's own, and what it holds.

#include "FolderCommands.h"

#include <cstdint>
#include <string>

struct FolderSummary {
    std::uint64_t Files = 0;       // regular files that the commands can open
    std::int64_t Bytes = 0;        // their sizes together
    std::uint64_t Encryptable = 0; // files Encrypt would rewrite
    std::uint64_t Decryptable = 0; // containers Decrypt would restore

    // How many files the command would rewrite in place.
    std::uint64_t ToRewrite(FolderCommand command) const;
};

// Counts what is below folder the way the commands' walk meets it: every
// sub-folder, no link followed, nothing but regular files, and of each only
// its first bytes read.
FolderSummary SummarizeFolder(const std::string& folder);

// Whether folder, with its links resolved, is the root of the file system,
// a folder that holds every user's or every program's files, or lies inside
// the system's own programs, settings, devices and kernel file systems.
bool IsSystemFolder(const std::string& folder);
