#pragma once

// Records as a command cut short leaves them, for tests of what the next
// command does with them.

#include "FileSystem.h"
#include "JournalRecord.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Writes a whole record into folder, naming each file by its name with its
// container's bytes; returns the record's path.
inline std::string LeaveRecord(const std::string& folder,
                               const std::vector<std::pair<std::string, std::string>>& files) {
    const FolderHandle handle = Platform().OpenFolder(folder);
    Journal::Writer writer(handle);
    for (const auto& [name, container] : files) {
        Journal::Entry entry;
        entry.Name = name;
        entry.Container = reinterpret_cast<const std::uint8_t*>(container.data());
        entry.ContainerLength = static_cast<std::int64_t>(container.size());
        writer.Add(entry);
    }
    writer.Finish();
    Platform().Close(writer.Release());
    Platform().CloseFolder(handle);
    return folder + "/" + writer.Name();
}
