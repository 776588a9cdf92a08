#include "TestFiles.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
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
    std::string pattern =
        JoinPath(std::filesystem::is_directory(base) ? base : DefaultBase(), "vek-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(const std::string& name) const {
    return JoinPath(path_, name);
}

std::string JoinPath(const std::string& folder, const std::string& relative) {
    std::string path = folder + PathSeparator + relative;
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(folder.size()), path.end(), '/',
                 PathSeparator);
    return path;
}

bool ReducedTests() {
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

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    // In one piece: the crash sweep reads megabytes for every state it checks.
    in.seekg(0, std::ios::end);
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
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
#endif
}
