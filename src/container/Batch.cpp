#include "Batch.h"

#include "ContainerFormat.h"
#include "VEKCrypt.h"
#include "VEKFile.h"

#include <algorithm>
#include <cerrno>

namespace {

// A batch ends at whichever bound comes first. The file count keeps the
// held files (three descriptors each at most) well inside the usual limit of
// 1,024; the bytes bound what Encrypt keeps in memory between the walk and
// the rewrite; the age keeps lines coming at least once a second, so a
// window or a terminal shows the run moving.
constexpr std::size_t MaxFiles = 128;
constexpr std::int64_t MaxBytes = std::int64_t{4} << 20;
constexpr std::chrono::milliseconds MaxAge{1000};

// The batches of the commands that are running, outermost first.
std::vector<Batch*>& Running() {
    static std::vector<Batch*> running;
    return running;
}

std::string FolderPart(const PendingChange& change) {
    return change.Path.substr(0, change.Path.size() - change.Name.size());
}

} // namespace

PendingChange::~PendingChange() {
    for (const FileHandle handle : {Record, Side, File}) {
        if (handle > 0) {
            Platform().Close(handle);
        }
    }
}

Batch::Batch(Report report, const VEKCrypt& passwordCrypt)
    : ReportLine(std::move(report)), PasswordCrypt(passwordCrypt),
      Started(std::chrono::steady_clock::now()) {
    Running().push_back(this);
}

Batch::~Batch() {
    // Only files whose records never reached stable storage can be here:
    // nothing has changed them, so they and their records simply go.
    for (const auto& change : Changes) {
        LetGo(*change, true);
    }
    ReleaseFolders();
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

void Batch::ReleaseFolders() {
    for (const auto& held : Folders) {
        Platform().CloseFolder(held.second);
    }
    Folders.clear();
}

void Batch::AddDone(FileOutcome outcome, const std::string& path) {
    if (Changes.empty()) {
        ReportLine(outcome, path);
        return;
    }
    Lines.push_back({outcome, path, nullptr});
}

void Batch::AddPending(std::unique_ptr<PendingChange> change) {
    Bytes += change->Length;
    Lines.push_back({FileOutcome::OpenError, change->Path, change.get()});
    Changes.push_back(std::move(change));
}

bool Batch::SideNameReserved(FolderHandle folder, const std::string& name) const {
    return std::any_of(Changes.begin(), Changes.end(), [&](const auto& change) {
        return change->Folder == folder && change->SideName == name;
    });
}

bool Batch::Full() const {
    return Changes.size() >= MaxFiles || Bytes >= MaxBytes ||
           (!Changes.empty() && std::chrono::steady_clock::now() - Started >= MaxAge);
}

void Batch::Flush() {
    // One flush per file system: it covers every file and name on it.
    std::vector<std::uint64_t> flushed;
    for (const auto& change : Changes) {
        FileIdentity identity;
        if (!Platform().Identify(change->File, identity)) {
            RaiseFileError("fstat", errno);
        }
        if (std::find(flushed.begin(), flushed.end(), identity.Device) != flushed.end()) {
            continue;
        }
        if (!Platform().SyncAll(change->Folder)) {
            RaiseFileError("syncfs", errno);
        }
        flushed.push_back(identity.Device);
    }
}

void Batch::Apply(PendingChange& change, FileOutcome& outcome) {
    FileSystem& fs = Platform();
    if (change.Kind == PendingChange::Step::Rewrite) {
        // Every block the rewrite touches, holes of a sparse file included,
        // is made sure of before the first byte is overwritten. Without the
        // room the file stays as it is, and its record has no more use.
        if (!fs.Reserve(change.File, change.Length)) {
            const int error = errno;
            fs.Delete(change.Folder, change.RecordName);
            RaiseFileError("fallocate", error);
        }
        try {
            WriteAt(change.File, 0, change.Bytes.get(), change.Length);
        } catch (...) {
            // The block in memory still deciphers to the plaintext: put it
            // back, so the file is as it was. Should that fail as well, the
            // record stays and the next command finishes the rewrite.
            try {
                using namespace Container;
                std::uint8_t* const block = change.Bytes.get() + BlockPosition;
                const auto blockLength = static_cast<std::int32_t>(change.Length - BlockPosition);
                PasswordCrypt.Decrypt(block, blockLength, CipherRounds);
                const std::int64_t plaintextLength = blockLength - PlaintextOffset;
                WriteAt(change.File, 0, block + PlaintextOffset, plaintextLength);
                if (fs.Truncate(change.File, plaintextLength) && fs.Sync(change.File)) {
                    fs.Delete(change.Folder, change.RecordName);
                }
            } catch (...) {
            }
            throw;
        }
        outcome = FileOutcome::Encrypted;
        return;
    }

    // Noted first: from the link on, nothing may fail for want of memory.
    MadePaths.insert(FolderPart(change) + change.SideName);
    MadePaths.insert(change.Path);
    // Nothing has changed until the side file has its name.
    if (!change.SideNamed && !fs.LinkUnnamed(change.Side, change.Folder, change.SideName)) {
        outcome = FileOutcome::DecryptionFailed;
        return;
    }
    // Each step runs whatever the earlier ones gave. Nothing needs clearing
    // before the delete: clearing the container's permissions first would
    // leave an unreadable container behind if the delete never came.
    bool succeeded = change.Attributes != AttributesFailure;
    succeeded &= fs.Delete(change.Folder, change.Name);
    succeeded &= fs.Rename(change.Folder, change.SideName, change.Name);
    // Owner read and write when the container's own permissions were unknown.
    succeeded &= fs.SetAttributes(change.Folder, change.Name,
                                  change.Attributes != AttributesFailure ? change.Attributes
                                                                         : 0600);
    outcome = succeeded ? FileOutcome::Decrypted : FileOutcome::DecryptionFailed;
}

void Batch::LetGo(PendingChange& change, bool dropRecord) {
    FileSystem& fs = Platform();
    // The record goes while still held, so that no other command can take
    // it for one left by a crash in between.
    if (change.Record > 0) {
        if (dropRecord) {
            fs.Delete(change.Folder, change.RecordName);
        }
        fs.Close(change.Record);
        change.Record = 0;
    }
    for (FileHandle* handle : {&change.Side, &change.File}) {
        if (*handle > 0) {
            fs.Close(*handle);
            *handle = 0;
        }
    }
}

void Batch::Commit() {
    std::vector<FileOutcome> outcomes(Changes.size(), FileOutcome::DecryptionFailed);
    std::size_t applied = 0;
    bool recordsDurable = false;
    try {
        if (!Changes.empty()) {
            InProgress = Changes.front()->Path;
            Flush();
            recordsDurable = true;
            for (; applied < Changes.size(); ++applied) {
                InProgress = Changes[applied]->Path;
                Apply(*Changes[applied], outcomes[applied]);
            }
            InProgress = Changes.front()->Path;
            Flush();
        }
    } catch (...) {
        // Files not reached stay as they were, and their records go. Those
        // changed already keep their records unless they are known to be
        // on stable storage: the next command makes sure of them.
        for (std::size_t i = 0; i < Changes.size(); ++i) {
            LetGo(*Changes[i], !recordsDurable || i > applied);
        }
        // Only the lines of files whose outcome was final already: the
        // others are not known to be on stable storage.
        for (const Line& line : Lines) {
            if (line.Change == nullptr) {
                ReportLine(line.Outcome, line.Path);
            }
        }
        Changes.clear();
        Lines.clear();
        Bytes = 0;
        ReleaseFolders();
        throw;
    }
    for (const auto& change : Changes) {
        LetGo(*change, true);
    }
    std::size_t next = 0;
    for (const Line& line : Lines) {
        ReportLine(line.Change != nullptr ? outcomes[next++] : line.Outcome, line.Path);
    }
    Changes.clear();
    Lines.clear();
    Bytes = 0;
    InProgress.clear();
    ReleaseFolders();
    Started = std::chrono::steady_clock::now();
}
