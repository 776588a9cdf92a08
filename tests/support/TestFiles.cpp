/*
 * Gives tests their scratch folders, whole-file reads and writes, repeatable data, and probes of
 * what the process or system is doing. TempDir makes a uniquely named folder and removes it with
 * its content when destroyed; JoinPath builds paths below it, and LibraryPath turns them into what
 * std::filesystem and the streams need on each platform. Failures in the file helpers are thrown
 * as std::runtime_error, while the clean-up in the destructor stays quiet.
 */
#include "TestFiles.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include "WideText.h"
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

std::string DefaultBase() {
    const char* const base = std::getenv("TMPDIR");
#ifdef _WIN32
    std::string path = base != nullptr && *base != '\0'
                           ? base
                           : std::filesystem::temp_directory_path().string();
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
        path.pop_back();
    }
    return path;
#else
    return base != nullptr && *base != '\0' ? base : "/tmp";
#endif
}

#ifdef _WIN32
// Windows' C library has no mkdtemp: a random name, tried until one is new.
char* mkdtemp(char* pattern) {
    std::string text = pattern;
    const std::size_t x = text.rfind("XXXXXX");
    static std::mt19937_64 random{std::random_device{}() ^ GetTickCount64()};
    for (int tries = 0; tries < 100 && x != std::string::npos; ++tries) {
        for (std::size_t i = 0; i < 6; ++i) {
            text[x + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
        }
        std::error_code error;
        // Returns false when the folder already exists, so a name somebody else took leads to
        // another try.
        if (std::filesystem::create_directory(text, error)) {
            text.copy(pattern, text.size());
            return pattern;
        }
    }
    return nullptr;
}
#endif

} // namespace

TempDir::TempDir() : TempDir(DefaultBase()) {}

TempDir::TempDir(const std::string& base) {
    // Must be a writable string of its own, because mkdtemp puts the chosen name over the X
    // characters in place.
    std::string pattern =
        JoinPath(std::filesystem::is_directory(base) ? base : DefaultBase(), "vek-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    // With an error code, a failed removal is reported here instead of thrown out of the
    // destructor.
    std::error_code error;
    fs::remove_all(LibraryPath(path_), error);
    if (error) {
        // Windows deletes no read-only file.
        std::error_code ignored;
        for (fs::recursive_directory_iterator entry(LibraryPath(path_), error), end;
             !error && entry != end; entry.increment(error)) {
            fs::permissions(entry->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
        fs::remove_all(LibraryPath(path_), error);
    }
}

std::string TempDir::Join(const std::string& name) const {
    return JoinPath(path_, name);
}

std::string JoinPath(const std::string& folder, const std::string& relative) {
    std::string path = folder + PathSeparator + relative;
    // Starts after folder, which is kept as given. Where PathSeparator is a backslash, C:/t and
    // a/b give C:/t\a\b.
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(folder.size()), path.end(), '/',
                 PathSeparator);
    return path;
}

#ifndef _WIN32
bool LeasesWork(const std::string& folder) {
    const std::string probe = JoinPath(folder, ".lease-probe");
    // O_EXCL makes the probe a new file that nobody else has open, as a write lease requires. If
    // the name exists, the answer is false and that file is left alone.
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool works = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
    }
    return works;
}
#endif

bool ReducedTests() {
    // Being set is enough, even to 0 or to nothing. The answer is kept from the first call, so
    // later changes to the environment have no effect.
    static const bool reduced = std::getenv("VEK_REDUCED_TESTS") != nullptr;
    return reduced;
}

bool SweepsLeftToNativeRun() {
#ifdef _WIN32
    return false;
#else
    return ReducedTests();
#endif
}

std::filesystem::path LibraryPath(const std::string& path) {
#ifdef _WIN32
    // C:/t/a becomes \\?\C:\t\a, a form free of the usual path length limit. Windows does not
    // convert slashes after that prefix, so it is done here. Relative and network paths pass
    // unchanged, as does a path already prefixed.
    const bool drivePath = path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    std::string whole = drivePath ? "\\\\?\\" + path : path;
    if (drivePath) {
        std::replace(whole.begin(), whole.end(), '/', '\\');
    }
    return std::filesystem::u8path(whole);
#else
    return path;
#endif
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(LibraryPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(LibraryPath(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    // In one piece: the crash sweep reads megabytes for every state it checks.
    in.seekg(0, std::ios::end);
    // The position at the end is the size. Should the file shrink before the read, the read comes
    // up short and the check below throws.
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

std::string PatternBytes(std::size_t count, std::uint32_t seed) {
    std::string bytes(count, '\0');
    std::uint32_t state = (seed * 2654435761u) | 1u; // never 0
    for (char& byte : bytes) {
        // xorshift32: period 2^32 - 1 for any non-zero state
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Takes the top eight bits. Seed 0 starts from state 1, which the first round turns into
        // 270369, so its first byte is 0.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::size_t OpenDescriptors() {
#ifdef _WIN32
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    std::size_t count = 0;
    // The iterator's own descriptor is listed too, so compare two results instead of relying on
    // one number.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
#endif
}

std::map<std::string, std::string> FilesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(LibraryPath(root))) {
        // is_regular_file follows links, so a link to a file has to be ruled out separately.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files[entry.path().u8string()] = ReadFileBytes(entry.path().u8string());
        }
    }
    return files;
}

std::vector<std::string> ListedNames(const std::string& folder) {
    std::vector<std::string> names;
#ifdef _WIN32
    WIN32_FIND_DATAW found{};
    const std::string pattern = folder + (folder.empty() || folder.back() == '\\' ? "*" : "\\*");
    const HANDLE search = FindFirstFileW(Wide(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot list " + folder);
    }
    // The search call has already filled in the first entry, so it is stored before asking for the
    // next.
    do {
        names.push_back(Utf8(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
#else
    DIR* const listing = opendir(folder.c_str());
    if (listing == nullptr) {
        throw std::runtime_error("cannot list " + folder);
    }
    while (const dirent* entry = readdir(listing)) {
        names.emplace_back(entry->d_name);
    }
    closedir(listing);
#endif
    return names;
}

#ifdef _WIN32
HeldFile::HeldFile(const std::string& path)
    : handle_(reinterpret_cast<std::intptr_t>(CreateFileW(Wide(path).c_str(), GENERIC_READ, 0,
                                                          nullptr, OPEN_EXISTING, 0, nullptr))) {
    if (reinterpret_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot hold " + path);
    }
}

HeldFile::~HeldFile() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
#else
HeldFile::HeldFile(const std::string& path) : handle_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Waits while another holder has the lock. It is advisory: it stops those who also use flock,
    // not plain reads or writes.
    if (handle_ >= 0 && flock(static_cast<int>(handle_), LOCK_EX) != 0) {
        // The destructor does not run for a constructor that throws, so the descriptor is closed
        // here.
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
    if (handle_ < 0) {
        throw std::runtime_error("cannot hold " + path);
    }
}

HeldFile::~HeldFile() {
    close(static_cast<int>(handle_));
}
#endif
