#include "Batch.h"

#include "ContainerFormat.h"
#include "VEKCrypt.h"
#include "VEKFile.h"

#include <algorithm>
#include <cerrno>

namespace {

// A batch ends at whichever bound comes first. Fewer batches mean fewer
// flushes, but every file of a batch stays held, with two handles at most:
// the file count keeps them well inside what the system allows. The bytes
// bound what Encrypt keeps in memory between the walk and the rewrite; the
// age keeps lines coming at least once a second, so a window or a terminal
// shows the run moving.
constexpr std::size_t MaxFiles = 1000;
constexpr std::int64_t MaxBytes = std::int64_t{4} << 20;
constexpr std::chrono::milliseconds MaxAge{1000};

std::size_t FilesPerBatch() {
    // Room for the walk's folders, the records and whatever else is open.
    constexpr std::size_t Reserved = 128;
    const std::size_t limit = Platform().HandleLimit();
    return std::clamp<std::size_t>(limit > 3 * Reserved ? (limit - Reserved) / 2 : 1, 1, MaxFiles);
}

// The batches of the commands that are running, outermost first.
std::vector<Batch*>& Running() {
    static std::vector<Batch*> running;
    return running;
}

std::string FolderPart(const PendingChange& change) {
    return change.Path.substr(0, change.Path.size() - change.Entry.Target.size());
}

} // namespace

PendingChange::~PendingChange() {
    // Its swap never began: the container is whole, and the plaintext goes.
    if (!Entry.Temporary.empty()) {
        Platform().Delete(Folder, Entry.Temporary);
    }
    for (const FileHandle handle : {Side, File}) {
        if (handle > 0) {
            Platform().Close(handle);
        }
    }
}

Batch::Batch(Report report, const VEKCrypt& passwordCrypt)
    : ReportLine(std::move(report)), PasswordCrypt(passwordCrypt), FileBound(FilesPerBatch()),
      Started(std::chrono::steady_clock::now()) {
    Running().push_back(this);
}

Batch::~Batch() {
    // Whatever is still here was never committed: nothing has changed the
    // files, and the changes simply go.
    Clear();
    auto& running = Running();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
}

void Batch::CommitRunning() {
    for (Batch* batch : Running()) {
        batch->Commit();
    }
}

FolderHandle Batch::HoldFolder(FolderHandle walkerFolder, const std::string& folderPath) {
    if (walkerFolder == WorkingFolder) {
        return WorkingFolder;
    }
    for (const auto& [path, handle] : Folders) {
        if (path == folderPath) {
            return handle;
        }
    }
    const FolderHandle own = Platform().OpenSubfolder(walkerFolder, ".");
    if (own == InvalidHandle) {
        RaiseFileError("open", errno);
    }
    try {
        Folders.emplace_back(folderPath, own);
    } catch (...) {
        Platform().CloseFolder(own);
        throw;
    }
    return own;
}

void Batch::AddDone(FileOutcome outcome, const std::string& path) {
    if (Changes.empty()) {
        ReportLine(outcome, path);
        return;
    }
    Lines.push_back({outcome, path, nullptr});
}

void Batch::AddPending(std::unique_ptr<PendingChange> change) {
    // Room to close everything without allocating, whatever ends the batch.
    Closing.reserve(2 * (Changes.size() + 1) + Folders.size() + 1);
    Bytes += change->Entry.PayloadLength;
    Lines.push_back({FileOutcome::OpenError, change->Path, change.get()});
    Changes.push_back(std::move(change));
}

bool Batch::SideNameReserved(FolderHandle folder, const std::string& name) const {
    return std::any_of(Changes.begin(), Changes.end(), [&](const auto& change) {
        return change->Folder == folder && change->Entry.Side == name;
    });
}

bool Batch::Full() const {
    return Changes.size() >= FileBound || Bytes >= MaxBytes ||
           (!Changes.empty() && std::chrono::steady_clock::now() - Started >= MaxAge);
}

void Batch::WriteRecords() {
    // One record per folder, beside the files it serves.
    std::vector<bool> done(Changes.size(), false);
    for (std::size_t first = 0; first < Changes.size(); ++first) {
        if (done[first]) {
            continue;
        }
        const FolderHandle folder = Changes[first]->Folder;
        Records::Record record;
        record.RecordKind = Changes[first]->Kind == PendingChange::Step::Rewrite
                                ? Records::Kind::Encrypt
                                : Records::Kind::Decrypt;
        for (std::size_t i = first; i < Changes.size(); ++i) {
            if (!done[i] && Changes[i]->Folder == folder) {
                record.Entries.push_back(Changes[i]->Entry);
                record.Entries.back().Payload = Changes[i]->Bytes.get();
                done[i] = true;
            }
        }
        HeldRecord held{folder, {}, 0};
        held.Name = Records::Write(folder, record, held.Handle);
        Written.push_back(std::move(held));
    }
}

void Batch::Flush() {
    // One flush per file system: it covers every file and name on it.
    std::vector<std::uint64_t> flushed;
    flushed.reserve(Changes.size());
    for (const auto& change : Changes) {
        // The record's identity of the file was taken while the file was held.
        const std::uint64_t device = change->Entry.TargetId.Device;
        if (std::find(flushed.begin(), flushed.end(), device) != flushed.end()) {
            continue;
        }
        if (!Platform().SyncAll(change->Folder)) {
            RaiseFileError("syncfs", errno);
        }
        flushed.push_back(device);
    }
}

void Batch::Apply(PendingChange& change, FileOutcome& outcome) {
    FileSystem& fs = Platform();
    const Records::Entry& entry = change.Entry;
    if (change.Kind == PendingChange::Step::Rewrite) {
        // Every block the rewrite touches, holes of a sparse file included,
        // is made sure of before the first byte is overwritten.
        if (!fs.Reserve(change.File, entry.PayloadLength)) {
            RaiseFileError("fallocate", errno);
        }
        try {
            WriteAt(change.File, 0, change.Bytes.get(), entry.PayloadLength);
        } catch (...) {
            // The block in memory still deciphers to the plaintext: put it
            // back, so the file is as it was. Should that fail as well, the
            // record stays and the next command finishes the rewrite.
            try {
                using namespace Container;
                std::uint8_t* const block = change.Bytes.get() + BlockPosition;
                const auto blockLength =
                    static_cast<std::int32_t>(entry.PayloadLength - BlockPosition);
                PasswordCrypt.Decrypt(block, blockLength, CipherRounds);
                const std::int64_t plaintextLength = blockLength - PlaintextOffset;
                WriteAt(change.File, 0, block + PlaintextOffset, plaintextLength);
                RollbackFailed = !fs.Truncate(change.File, plaintextLength) ||
                                 !fs.Sync(change.File);
            } catch (...) {
                RollbackFailed = true;
            }
            throw;
        }
        outcome = FileOutcome::Encrypted;
        return;
    }

    // Noted first: from the link on, nothing may fail for want of memory.
    MadePaths.insert(FolderPart(change) + entry.Side);
    MadePaths.insert(change.Path);
    // Nothing has changed until the side file has its name.
    const bool named = entry.Temporary.empty()
                           ? fs.LinkUnnamed(change.Side, change.Folder, entry.Side)
                           : fs.Rename(change.Folder, entry.Temporary, entry.Side);
    if (!named) {
        outcome = FileOutcome::DecryptionFailed;
        return;
    }
    change.Entry.Temporary.clear();
    // Each step runs whatever the earlier ones gave. Nothing needs clearing
    // before the delete: clearing the container's permissions first would
    // leave an unreadable container behind if the delete never came.
    bool succeeded = entry.Attributes != AttributesFailure;
    succeeded &= fs.Delete(change.Folder, entry.Target);
    succeeded &= fs.Rename(change.Folder, entry.Side, entry.Target);
    // Owner read and write when the container's own permissions were unknown.
    succeeded &= fs.SetAttributes(change.Folder, entry.Target,
                                  entry.Attributes != AttributesFailure ? entry.Attributes
                                                                         : Records::FallbackAttributes);
    outcome = succeeded ? FileOutcome::Decrypted : FileOutcome::DecryptionFailed;
}

void Batch::EndRecords(bool remove) {
    FileSystem& fs = Platform();
    // A record goes while still held, so that no other command can take it
    // for one left by a crash in between.
    for (const HeldRecord& held : Written) {
        if (remove) {
            fs.Delete(held.Folder, held.Name);
        }
        Closing.push_back(held.Handle);
    }
    Written.clear();
}

void Batch::Clear() {
    EndRecords(true);
    for (const auto& change : Changes) {
        for (FileHandle* handle : {&change->Side, &change->File}) {
            if (*handle > 0) {
                Closing.push_back(*handle);
                *handle = 0;
            }
        }
    }
    // Decrypt's containers are deleted by now, and freeing each of them
    // waits on the device: they go together.
    Platform().CloseAll(Closing);
    Closing.clear();
    Changes.clear();
    Lines.clear();
    Bytes = 0;
    InProgress.clear();
    for (const auto& held : Folders) {
        Platform().CloseFolder(held.second);
    }
    Folders.clear();
    Started = std::chrono::steady_clock::now();
}

void Batch::Commit() {
    std::vector<FileOutcome> outcomes(Changes.size(), FileOutcome::DecryptionFailed);
    bool changing = false;
    try {
        if (!Changes.empty()) {
            InProgress = Changes.front()->Path;
            WriteRecords();
            Flush();
            changing = true;
            for (std::size_t i = 0; i < Changes.size(); ++i) {
                InProgress = Changes[i]->Path;
                Apply(*Changes[i], outcomes[i]);
            }
            InProgress = Changes.front()->Path;
            Flush();
        }
    } catch (...) {
        // Files not reached stay as they were. Once the files changed so
        // far are known to be on stable storage the records go; if that
        // cannot be known, they stay, and the next command makes sure.
        bool durable = !changing;
        if (changing) {
            try {
                Flush();
                durable = true;
            } catch (...) {
            }
        }
        EndRecords(durable && !RollbackFailed);
        RollbackFailed = false;
        // Only the lines of files whose outcome was final already: the
        // others are not known to be on stable storage.
        for (const Line& line : Lines) {
            if (line.Change == nullptr) {
                ReportLine(line.Outcome, line.Path);
            }
        }
        const std::string inProgress = InProgress;
        Clear();
        InProgress = inProgress;
        throw;
    }
    EndRecords(true);
    std::size_t next = 0;
    for (const Line& line : Lines) {
        ReportLine(line.Change != nullptr ? outcomes[next++] : line.Outcome, line.Path);
    }
    Clear();
}
