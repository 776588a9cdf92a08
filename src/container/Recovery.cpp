#include "Recovery.h"

#include "ContainerFormat.h"
#include "Records.h"
#include "VEKFile.h"
#include "VEKFileSearch.h"

#include <cerrno>
#include <memory>
#include <vector>

namespace {

using Records::Entry;
using Records::IsRecordName;
using Records::IsReservedName;
using Records::IsTemporaryName;

enum class Repair {
    Done,    // the file was half-done and is whole now
    Nothing, // the file needed nothing: the record merely outlived its work
    Held,    // a program holds the file: leave the record for another time
    Stale,   // the record no longer matches its file: the file is left alone
};

constexpr std::int64_t CopyChunk = std::int64_t{1} << 20;

// Puts a redo record's container bytes in place of its file.
Repair ReplayRewrite(FolderHandle folder, const Entry& record, FileHandle recordHandle) {
    FileSystem& fs = Platform();
    const FileHandle target = fs.OpenExisting(folder, record.Target, OpenAccess::ReadWrite);
    if (target == InvalidHandle) {
        return errno == EWOULDBLOCK ? Repair::Held : Repair::Stale;
    }
    FileIdentity now;
    const std::int64_t plaintextLength = record.TargetId.Size;
    const bool matches = fs.Identify(target, now) && now == record.TargetId &&
                         record.PayloadLength == plaintextLength + Container::HeaderLength &&
                         now.Size >= plaintextLength && now.Size <= record.PayloadLength;
    if (!matches) {
        fs.Close(target);
        return Repair::Stale;
    }
    try {
        if (!fs.Reserve(target, record.PayloadLength)) {
            RaiseFileError("fallocate", errno);
        }
        const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[CopyChunk]);
        for (std::int64_t at = 0; at < record.PayloadLength;) {
            const std::int64_t length = std::min(CopyChunk, record.PayloadLength - at);
            ReadAt(recordHandle, record.PayloadOffset + at, chunk.get(), length);
            WriteAt(target, at, chunk.get(), length);
            at += length;
        }
        if (!fs.Sync(target)) {
            RaiseFileError("fsync", errno);
        }
    } catch (...) {
        fs.Close(target);
        throw;
    }
    fs.Close(target);
    return Repair::Done;
}

// Finishes or undoes a side file's swap, by what the names show now.
Repair FinishSwap(FolderHandle folder, const Entry& record) {
    FileSystem& fs = Platform();
    FileIdentity atTarget;
    const bool hasTarget = fs.Identify(folder, record.Target, atTarget);
    // The side file under its side name, or still under its temporary one.
    const std::string* side = nullptr;
    for (const std::string* name : {&record.Side, &record.Temporary}) {
        FileIdentity atName;
        if (side == nullptr && !name->empty() && fs.Identify(folder, *name, atName) &&
            atName == record.SideId) {
            side = name;
        }
    }
    const bool hasSide = side != nullptr;
    const std::uint32_t attributes =
        record.Attributes != AttributesFailure ? record.Attributes : Records::FallbackAttributes;
    const bool containerIntact = hasTarget && atTarget == record.TargetId;
    if (containerIntact) {
        const FileHandle held = fs.OpenExisting(folder, record.Target, OpenAccess::ReadOnly);
        if (held == InvalidHandle) {
            return errno == EWOULDBLOCK ? Repair::Held : Repair::Stale;
        }
        fs.Close(held);
        if (!hasSide) {
            return Repair::Nothing;
        }
        if (record.SideNamedEarly) {
            // It may be incomplete; the container is whole, so it just goes.
            fs.Delete(folder, *side);
            return Repair::Nothing;
        }
        // Named only once it was on stable storage: it is complete.
        if (!fs.Delete(folder, record.Target)) {
            RaiseFileError("unlink", errno);
        }
    } else if (hasTarget) {
        if (atTarget == record.SideId) {
            fs.SetAttributes(folder, record.Target, attributes);
            return Repair::Nothing;
        }
        return Repair::Stale; // another file took the name
    }
    if (!hasSide) {
        return Repair::Nothing;
    }
    if (!fs.Rename(folder, *side, record.Target)) {
        RaiseFileError("rename", errno);
    }
    fs.SetAttributes(folder, record.Target, attributes);
    if (!fs.SyncAll(folder)) {
        RaiseFileError("syncfs", errno);
    }
    return Repair::Done;
}

// Calls visit(search, name) for every entry below root, folders aside, whose
// name passes test.
template <typename Visit>
void ForEachNamed(const std::string& root, bool (*test)(const std::string&), Visit visit) {
    VEKFileSearch search;
    search.SearchRec.Details = false;
    for (bool more = search.First(root, "*.*", true); more; more = search.Next()) {
        const std::string& name = search.SearchRec.Name;
        if ((search.SearchRec.Attr & faDirectory) == 0 && test(name)) {
            visit(search, name);
        }
    }
}

// Removes every file below root under a temporary name that no command
// holds and that no record left in place names (by path, in named): it was
// written before any record that covers it was on stable storage, so its
// container was never touched.
void RemoveLeftoverSideFiles(const std::string& root, const std::set<std::string>& named) {
    ForEachNamed(root, IsTemporaryName, [&](VEKFileSearch& search, const std::string& name) {
        if (named.count(WithBackslash(search.CurrentFolder) + name) != 0) {
            return;
        }
        const FolderHandle folder = search.CurrentFolderHandle;
        const FileHandle leftover = Platform().OpenExisting(folder, name, OpenAccess::ReadOnly);
        if (leftover == InvalidHandle) {
            return; // a running command's, or no file of ours
        }
        Platform().Delete(folder, name);
        Platform().Close(leftover);
    });
}

} // namespace

void RecoverFolder(const std::string& root,
                   const std::function<void(FileOutcome, const std::string&)>& report) {
    bool temporaryFound = false;
    std::set<std::string> stillNamed;
    ForEachNamed(root, IsReservedName, [&](VEKFileSearch& search, const std::string& name) {
        if (IsTemporaryName(name)) {
            temporaryFound = true;
            return;
        }
        if (!IsRecordName(name)) {
            return;
        }
        const FolderHandle folder = search.CurrentFolderHandle;
        Records::Record record;
        FileHandle handle = 0;
        const Records::Found found = Records::Read(folder, name, record, handle);
        if (found == Records::Found::Held || found == Records::Found::Foreign) {
            return;
        }
        // A torn record never reached stable storage, so nothing was
        // changed on its account: it has no entries to finish.
        if (found == Records::Found::Torn) {
            record.Entries.clear();
        }
        bool held = false;
        std::vector<std::string> repaired;
        try {
            for (const Entry& entry : record.Entries) {
                const Repair repair = record.RecordKind == Records::Kind::Encrypt
                                          ? ReplayRewrite(folder, entry, handle)
                                          : FinishSwap(folder, entry);
                held |= repair == Repair::Held;
                if (repair == Repair::Done) {
                    repaired.push_back(entry.Target);
                }
            }
        } catch (...) {
            Platform().Close(handle);
            throw;
        }
        // A record with a file that another program holds stays for the
        // next time; what it already finished it finishes again harmlessly.
        const bool kept = held || !Platform().Delete(folder, name);
        Platform().Close(handle);
        if (kept) {
            for (const Entry& entry : record.Entries) {
                if (!entry.Temporary.empty()) {
                    stillNamed.insert(WithBackslash(search.CurrentFolder) + entry.Temporary);
                }
            }
        }
        for (const std::string& target : repaired) {
            report(FileOutcome::Recovered, WithBackslash(search.CurrentFolder) + target);
        }
    });
    // Only now: a temporary file that a record names may hold the one copy
    // of a plaintext whose container is gone, until that record is handled.
    if (temporaryFound) {
        RemoveLeftoverSideFiles(root, stillNamed);
    }
}

std::set<std::string> FindHalfDone(const std::string& root) {
    std::set<std::string> halfDone;
    ForEachNamed(root, IsRecordName, [&](VEKFileSearch& search, const std::string& name) {
        Records::Record record;
        FileHandle handle = 0;
        if (Records::Read(search.CurrentFolderHandle, name, record, handle) ==
            Records::Found::Genuine) {
            const std::string folder = WithBackslash(search.CurrentFolder);
            for (const Entry& entry : record.Entries) {
                halfDone.insert(folder + entry.Target);
                if (!entry.Side.empty()) {
                    halfDone.insert(folder + entry.Side);
                }
            }
        }
        if (handle > 0) {
            Platform().Close(handle);
        }
    });
    return halfDone;
}
