#pragma once

// Records as a command cut short leaves them, for tests of what the next
// command does with them.

#include "FileSystem.h"
#include "JournalRecord.h"
#include "TestFiles.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Writes a whole record into folder, naming each file by its name with its
// container's bytes and, where given, the owner the files had; returns the
// record's path.
inline std::string LeaveRecord(const std::string& folder,
                               const std::vector<std::pair<std::string, std::string>>& files,
                               std::optional<std::uint32_t> owner = {}) {
    const FolderHandle handle = Platform().OpenFolder(folder);
    Journal::Writer writer(handle);
    for (const auto& [name, container] : files) {
        Journal::Entry entry;
        entry.Name = name;
        entry.Owner = owner;
        entry.Container = reinterpret_cast<const std::uint8_t*>(container.data());
        entry.ContainerLength = static_cast<std::int64_t>(container.size());
        writer.Add(entry);
    }
    writer.Finish();
    Platform().Close(writer.Release());
    Platform().CloseFolder(handle);
    return JoinPath(folder, writer.Name());
}

// Writes a whole record of layout 3, as earlier versions of the program
// left them, byte by byte from its documented layout; returns its path.
inline std::string
LeaveRecordOfLayout3(const std::string& folder,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    std::string bytes("VEKREC\x03\x00", 8);
    bytes.append(8, '\0');
    const auto little = [&](std::uint64_t value, int length) {
        for (int i = 0; i < length; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    for (const auto& [name, container] : files) {
        little(container.size(), 8);
        little(name.size(), 2);
        little(0, 2);
        little(0, 4); // no zeros before the container
        bytes += name + container;
    }
    little(files.size(), 4);
    little(Journal::ChecksumOf(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               static_cast<std::int64_t>(bytes.size())),
           8);
    const std::string path = JoinPath(folder, Journal::RecordName(0x3333));
    WriteFileBytes(path, bytes);
    std::filesystem::permissions(LibraryPath(path), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    return path;
}

// The paths of the files in folder that have a record's name.
inline std::vector<std::string> RecordsIn(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (Journal::IsReservedName(entry.path().filename().string())) {
            paths.push_back(entry.path().string());
        }
    }
    return paths;
}
