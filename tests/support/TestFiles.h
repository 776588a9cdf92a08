#pragma once

// Temporary folders and whole-file helpers for tests that work on real files.

#include "FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A fresh, empty folder of its own below $TMPDIR (or /tmp), removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // Below base instead, when it is a folder (else as above).
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of name inside the folder.
    std::string Join(const std::string& name) const;

private:
    std::string path_;
};

// The path of relative, with "/" between its names, inside folder, written
// with the system's separator throughout as the program shows paths.
std::string JoinPath(const std::string& folder, const std::string& relative);

// Set under an emulator (scripts/test-arm64) or Wine (scripts/test-windows),
// where the exhaustive and large-size tests take a reduced form.
bool ReducedTests();
// Whether the crash and fault sweeps are left out of a reduced run. Under
// an emulator of this same system they would only repeat the native run;
// under Wine they sweep the Win32 layer, which no native run here reaches,
// and run in a reduced form.
bool SweepsLeftToNativeRun();

#ifndef _WIN32
// Whether the file system that holds folder gives write leases, with which
// a file being rewritten stays shut to other programs' opens.
bool LeasesWork(const std::string& folder);
#endif

// path, as the program holds it (UTF-8), for the C++ library's file
// functions: on Windows in the long form, so that no length limits it.
std::filesystem::path LibraryPath(const std::string& path);

void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// count bytes that differ for every seed and show no short period, so a
// misplaced block of data cannot match by accident.
std::string PatternBytes(std::size_t count, std::uint32_t seed);

// How many descriptors the process has open.
std::size_t OpenDescriptors();

// Every regular file below root, links not followed, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root);

// Every name the system lists in folder, "." and ".." included where it
// gives them, in its own order.
std::vector<std::string> ListedNames(const std::string& folder);

// Holds a file open as another program does that keeps others out of it:
// with flock on POSIX, sharing nothing on Windows.
class HeldFile {
public:
    explicit HeldFile(const std::string& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    std::intptr_t handle_;
};
