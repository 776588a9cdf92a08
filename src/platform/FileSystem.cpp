/*
 * Routes file access through one unowned global pointer, falling back to the system's layer while
 * null.
 */
#include "FileSystem.h"

namespace {

FileSystem* replacement = nullptr;

} // namespace

FileSystem& Platform() {
    return replacement != nullptr ? *replacement : SystemFileSystem();
}

FileSystem* SetPlatform(FileSystem* fileSystem) {
    FileSystem* const previous = &Platform();
    replacement = fileSystem;
    return previous;
}
