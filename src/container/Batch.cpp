#include "Batch.h"

#include "ContainerFormat.h"
#include "VEKCrypt.h"
#include "VEKFile.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

// A batch ends at whichever bound comes first. Fewer batches mean fewer
// flushes, but every file of a batch stays held, with two handles at most,
// until the next batch has been walked, and its handles may still be
// closing while the batch after that is walked: the file count keeps three
// batches' handles well inside what the system allows, and the memory each
// pending file takes small. Small containers go to their records as they
// are made and are read back for the rewrite; the big ones stay in memory,
// which the kept bytes bound, and the records' bytes bound what one flush
// must write. The age keeps lines coming at least once a second, so a
// window or a terminal shows the run moving.
constexpr std::size_t MaxFiles = 2500;
constexpr std::int64_t MaxBytes = std::int64_t{64} << 20;
constexpr std::int64_t MaxKept = std::int64_t{4} << 20;
constexpr std::chrono::milliseconds MaxAge{1000};

std::size_t FilesPerBatch() {
    // Room for the walk's folders, the records and whatever else is open.
    constexpr std::size_t Reserved = 128;
    const std::size_t limit = Platform().HandleLimit();
    return std::clamp<std::size_t>(limit > Reserved ? (limit - Reserved) / 6 : 1, 1, MaxFiles);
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
    : ReportLine(std::move(report)), PasswordCrypt(passwordCrypt), FileBound(FilesPerBatch()) {
    Running().push_back(this);
}

Batch::~Batch() {
    // What is still walked was never committed: nothing has changed those
    // files, and their changes simply go. An applied batch keeps its
    // records unless it can be made sure of.
    EndRecords(Settling, Settling.Changes.empty() || Flushed());
    EndRecords(Current, true);
    Release(Settling);
    Release(Current);
    // When the command is over, nothing of it is held any longer.
    Platform().FinishClosing();
    auto& running = Running();
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
}

void Batch::CommitRunning() {
    for (Batch* batch : Running()) {
        batch->Commit();
    }
    // The new command may well meet the files these let go.
    Platform().FinishClosing();
}

FolderHandle Batch::HoldFolder(FolderHandle walkerFolder, const std::string& folderPath) {
    if (walkerFolder == WorkingFolder) {
        return WorkingFolder;
    }
    for (const auto& [path, handle] : Current.Folders) {
        if (path == folderPath) {
            return handle;
        }
    }
    const FolderHandle own = Platform().OpenSubfolder(walkerFolder, ".");
    if (own == InvalidHandle) {
        RaiseFileError("open", errno);
    }
    try {
        Current.Folders.emplace_back(folderPath, own);
    } catch (...) {
        Platform().CloseFolder(own);
        throw;
    }
    return own;
}

void Batch::AddDone(FileOutcome outcome, const std::string& path) {
    if (Current.Changes.empty() && Settling.Changes.empty()) {
        ReportLine(outcome, path);
        return;
    }
    Current.Lines.push_back({outcome, path, nullptr});
}

void Batch::ReserveClosing() {
    // Room to close everything without allocating, whatever ends the batch:
    // two handles per file and a record per folder, in both rounds.
    const auto handles = [](const Round& round) {
        return 2 * round.Changes.size() + round.Folders.size();
    };
    const std::size_t needed = handles(Current) + handles(Settling) + 3;
    if (Closing.capacity() < needed) {
        Closing.reserve(std::max(needed, 2 * Closing.capacity()));
    }
}

// Room for one more element, growing as push_back would: what follows
// then cannot fail for want of memory.
template <typename T> void RoomForOneMore(std::vector<T>& items) {
    if (items.size() == items.capacity()) {
        items.reserve(std::max<std::size_t>(16, 2 * items.capacity()));
    }
}

Records::Writer& Batch::RecordFor(const PendingChange& change) {
    Records::Writer* writer = nullptr;
    for (const auto& candidate : Current.Writers) {
        if (candidate->Folder() == change.Folder) {
            writer = candidate.get();
        }
    }
    if (writer != Current.Writing && Current.Writing != nullptr) {
        Current.Writing->Pause();
    }
    if (writer == nullptr) {
        RoomForOneMore(Current.Writers);
        Current.Writers.push_back(std::make_unique<Records::Writer>(
            change.Folder, change.Kind == PendingChange::Step::Rewrite ? Records::Kind::Encrypt
                                                                       : Records::Kind::Decrypt));
        writer = Current.Writers.back().get();
    }
    Current.Writing = writer;
    return *writer;
}

void Batch::AddPending(std::unique_ptr<PendingChange> change) {
    // Whatever may fail for want of memory comes before the record gets the
    // entry: a record never names a file that the batch lets go.
    ReserveClosing();
    RoomForOneMore(Current.Lines);
    RoomForOneMore(Current.Changes);
    Records::Entry& entry = change->Entry;
    if (change->Kind == PendingChange::Step::SwapIn) {
        Current.SideNames.emplace(change->Folder, entry.Side);
    }
    entry.Payload = change->Bytes.get();
    try {
        Records::Writer& writer = RecordFor(*change);
        entry.PayloadOffset = writer.Add(entry);
        change->Record = writer.Handle();
    } catch (...) {
        Current.Broken = true;
        throw;
    }
    // A small container is read back from the page cache for the rewrite;
    // a big one went past it and stays in memory.
    if (entry.PayloadLength < DirectWriteLength) {
        change->Bytes = BlockBuffer();
    } else {
        Current.Kept += entry.PayloadLength;
    }
    Current.Bytes += entry.PayloadLength;
    Current.Lines.push_back({FileOutcome::OpenError, change->Path, change.get()});
    Current.Changes.push_back(std::move(change));
}

bool Batch::SideNameReserved(FolderHandle folder, const std::string& name) const {
    return Current.SideNames.count({folder, name}) != 0;
}

bool Batch::Full() const {
    const bool waiting = !Current.Changes.empty() || !Settling.Changes.empty();
    return Current.Changes.size() >= FileBound || Current.Bytes >= MaxBytes ||
           Current.Kept >= MaxKept || Current.Broken ||
           (waiting && std::chrono::steady_clock::now() - Current.Started >= MaxAge);
}

void Batch::FinishRecords(Round& round) {
    for (const auto& writer : round.Writers) {
        writer->Finish();
    }
}

void Batch::Flush() {
    // One flush per file system: it covers every file and name on it. Kept
    // without allocating, as a failed commit flushes too; past a few file
    // systems one is merely flushed more than once.
    std::array<std::uint64_t, 8> flushed{};
    std::size_t count = 0;
    for (const Round* round : {&Settling, &Current}) {
        for (const auto& change : round->Changes) {
            // The record's identity of the file was taken while the file was held.
            const std::uint64_t device = change->Entry.TargetId.Device;
            if (std::find(flushed.begin(), flushed.begin() + count, device) !=
                flushed.begin() + count) {
                continue;
            }
            if (!Platform().SyncAll(change->Folder)) {
                RaiseFileError("syncfs", errno);
            }
            if (count < flushed.size()) {
                flushed[count++] = device;
            }
        }
    }
}
void Batch::Apply(PendingChange& change, FileOutcome& outcome) {
    FileSystem& fs = Platform();
    const Records::Entry& entry = change.Entry;
    if (change.Kind == PendingChange::Step::Rewrite) {
        // Every block the rewrite touches, holes of a sparse file included,
        // is made sure of before the first byte is overwritten. A file
        // without holes needs room only past its end: writing that part
        // first takes the room as any write does, without the cost of
        // allocating ahead.
        const std::int64_t oldEnd = entry.TargetId.Size;
        const bool holes = fs.Seek(change.File, 0, SeekOrigin::Hole) < oldEnd;
        if (holes && !fs.Reserve(change.File, entry.PayloadLength)) {
            RaiseFileError("fallocate", errno);
        }
        std::uint8_t* container = change.Bytes.get();
        if (container == nullptr) {
            // Small enough to be still in the page cache.
            ReadBack.resize(static_cast<std::size_t>(entry.PayloadLength));
            ReadAt(change.Record, entry.PayloadOffset, ReadBack.data(), entry.PayloadLength);
            container = ReadBack.data();
        }
        try {
            WriteAt(change.File, oldEnd, container + oldEnd, entry.PayloadLength - oldEnd);
            WriteAtMostlyDirect(change.File, 0, container, oldEnd);
        } catch (...) {
            // The block in memory still deciphers to the plaintext: put it
            // back, so the file is as it was. Should that fail as well, the
            // record stays and the next command finishes the rewrite.
            try {
                using namespace Container;
                std::uint8_t* const block = container + BlockPosition;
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

bool Batch::Flushed() noexcept {
    try {
        Flush();
        return true;
    } catch (...) {
        return false;
    }
}

void Batch::EndRecords(Round& round, bool remove) {
    FileSystem& fs = Platform();
    // A record goes while still held, so that no other command can take it
    // for one left by a crash in between.
    for (const auto& writer : round.Writers) {
        if (remove) {
            fs.Delete(writer->Folder(), writer->Name());
        }
        Closing.push_back(writer->Release());
    }
}

void Batch::Release(Round& round) {
    for (const auto& change : round.Changes) {
        for (FileHandle* handle : {&change->Side, &change->File}) {
            if (*handle > 0) {
                Closing.push_back(*handle);
                *handle = 0;
            }
        }
    }
    // Decrypt's containers are deleted by now, and freeing each of them
    // waits on the device: they go together, while the command goes on.
    Platform().CloseAll(Closing);
    Closing.clear();
    // The changes go while their folders are still held: a side file that
    // never got its name is deleted by name.
    round.Changes.clear();
    for (const auto& held : round.Folders) {
        Platform().CloseFolder(held.second);
    }
    round = Round();
}

void Batch::ReportLines(const Round& round, bool durable) {
    // Without durability only the lines whose outcome was final already.
    std::size_t next = 0;
    for (const Line& line : round.Lines) {
        if (line.Change == nullptr) {
            ReportLine(line.Outcome, line.Path);
        } else if (durable) {
            ReportLine(round.Outcomes[next++], line.Path);
        }
    }
}

void Batch::Settle() {
    EndRecords(Settling, true);
    ReportLines(Settling, true);
    Release(Settling);
}

void Batch::Fail(bool changing) {
    // Files not reached stay as they were. Once the files changed so far
    // are known to be on stable storage the records go; if that cannot be
    // known, they stay, and the next command makes sure.
    const bool durable = (!changing && Settling.Changes.empty()) || Flushed();
    EndRecords(Settling, durable);
    EndRecords(Current, (durable || !changing) && !RollbackFailed);
    RollbackFailed = false;
    ReportLines(Settling, durable);
    ReportLines(Current, false);
    const std::string inProgress = InProgress;
    Release(Settling);
    Release(Current);
    InProgress = inProgress;
}

void Batch::Commit() {
    Commit(true);
}

void Batch::CommitLeavingLastFlush() {
    Commit(false);
}

void Batch::Commit(bool settleNow) {
    auto& changes = Current.Changes;
    bool changing = false;
    if (Current.Broken) {
        // A record lost an entry halfway, and its failure has been raised:
        // the round's files were never changed and go as they are.
        try {
            if (!Settling.Changes.empty()) {
                Flush();
            }
            Settle();
        } catch (...) {
            Fail(false);
            throw;
        }
        EndRecords(Current, true);
        ReportLines(Current, false);
        Release(Current);
        return;
    }
    try {
        if (!Settling.Changes.empty()) {
            InProgress = Settling.Changes.front()->Path;
        }
        if (!changes.empty()) {
            InProgress = changes.front()->Path;
            Current.Outcomes.assign(changes.size(), FileOutcome::DecryptionFailed);
            FinishRecords(Current);
        }
        Flush();
        Settle();
        changing = true;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            InProgress = changes[i]->Path;
            Apply(*changes[i], Current.Outcomes[i]);
            // Only a failing rewrite needs the container's bytes.
            changes[i]->Bytes = BlockBuffer();
        }
        if (!changes.empty()) {
            InProgress = changes.front()->Path;
        }
        Settling = std::move(Current);
        Current = Round();
        if (settleNow || Settling.Changes.empty()) {
            Flush();
            Settle();
        }
    } catch (...) {
        Fail(changing);
        throw;
    }
    InProgress.clear();
}
