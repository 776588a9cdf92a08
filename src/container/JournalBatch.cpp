#include "JournalBatch.h"

#include "Journal.h"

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
// are made and are read back for the rewrite; big ones, and every
// plaintext, which no record may hold, stay in memory, which the kept bytes
// bound; the records' bytes bound what one flush must write. The age keeps lines coming at least once a second, so a
// window or a terminal shows the run moving.
constexpr std::size_t MaxFiles = 2500;
constexpr std::int64_t MaxBytes = std::int64_t{64} << 20;
constexpr std::int64_t MaxKept = std::int64_t{8} << 20;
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

} // namespace

PendingRewrite::~PendingRewrite() {
    if (File > 0) {
        Platform().Close(File);
    }
}

Batch::Batch(Report report) : ReportLine(std::move(report)), FileBound(FilesPerBatch()) {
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
    // a handle per file and a record per folder, in both rounds.
    const auto handles = [](const Round& round) {
        return round.Changes.size() + round.Folders.size();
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

Journal::Writer* Batch::RecordFor(const PendingRewrite& change) {
    Journal::Writer* writer = nullptr;
    for (const auto& candidate : Current.Writers) {
        if (candidate->Folder() == change.Folder) {
            writer = candidate.get();
        }
    }
    if (writer == nullptr) {
        RoomForOneMore(Current.Writers);
        try {
            Current.Writers.push_back(std::make_unique<Journal::Writer>(change.Folder));
        } catch (const FileError& error) {
            // A folder that takes no new file: its files stay as they are.
            const int why = error.SystemError;
            if (why == EACCES || why == EPERM || why == EROFS || why == ENOSPC || why == EDQUOT) {
                return nullptr;
            }
            throw;
        }
        writer = Current.Writers.back().get();
    }
    if (writer != Current.Writing && Current.Writing != nullptr) {
        Current.Writing->Pause();
    }
    Current.Writing = writer;
    return writer;
}

bool Batch::Record(PendingRewrite& change, const std::uint8_t* container, std::int64_t length) {
    // Whatever may fail for want of memory comes before the record gets the
    // entry: a record never names a file that the batch lets go.
    ReserveClosing();
    RoomForOneMore(Current.Lines);
    RoomForOneMore(Current.Changes);
    Journal::Entry& entry = change.Entry;
    entry.Name = change.Name;
    entry.Owner = change.Before.Owner;
    entry.Links = static_cast<std::uint32_t>(change.Before.Links);
    entry.LentFrom = change.WriteLentFrom;
    entry.Container = container;
    entry.ContainerLength = length;
    try {
        Journal::Writer* const writer = RecordFor(change);
        if (writer == nullptr) {
            return false;
        }
        entry.ContainerOffset = writer->Add(entry);
        change.Record = writer->Handle();
    } catch (...) {
        Current.Broken = true;
        throw;
    }
    entry.Container = nullptr;
    Current.Bytes += length;
    return true;
}

void Batch::AddPending(std::unique_ptr<PendingRewrite> change) {
    // The room was made when the container went to the record.
    if (change->Rewrites && !change->NewBytesInRecord) {
        Current.Kept += change->NewOffset + change->NewLength;
    }
    if (!change->Rewrites) {
        change->Memory = BlockBuffer();
    }
    Current.Lines.push_back({change->Outcome, change->Path, change.get()});
    Current.Changes.push_back(std::move(change));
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
            // The device the file was on while it was held.
            const std::uint64_t device = change->Before.Device;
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

void Batch::Apply(PendingRewrite& change, FileOutcome& outcome) {
    outcome = change.Outcome;
    if (!change.Rewrites) {
        return;
    }
    // Another program may have written to the file since it was read,
    // whatever the locks: its bytes stay as it left them.
    FileIdentity now;
    if (!Platform().Identify(change.File, now)) {
        RaiseFileError("fstat", errno);
    }
    if (now.Size != change.Before.Size || now.Changed != change.Before.Changed) {
        outcome = FileOutcome::ChangedMeanwhile;
        return;
    }
    if (change.WriteLentFrom && !LendWrite(change, outcome)) {
        return;
    }
    Journal::NewBytes bytes;
    bytes.Length = change.NewLength;
    bytes.Memory = change.Memory.get() + change.NewOffset;
    if (change.NewBytesInRecord) {
        // Small enough to be still in the page cache.
        ReadBack.resize(static_cast<std::size_t>(change.NewLength));
        ReadAt(change.Record, change.Entry.ContainerOffset, ReadBack.data(), change.NewLength);
        bytes.Memory = ReadBack.data();
    }
    try {
        Journal::MakeRoom(change.File, change.Before.Size, bytes);
    } catch (...) {
        // No byte of the file changed: it goes back to as it was, and only
        // if even that fails does its record stay.
        if (!Journal::GiveBackRoom(change.File, change.Before.Size)) {
            PutBackFailed = true;
        }
        throw;
    }
    try {
        Journal::WriteOver(change.File, change.Before.Size, bytes);
    } catch (...) {
        PutBack(change);
        throw;
    }
    if (bytes.Length < change.Before.Size) {
        Shrinking.emplace_back(change.File, bytes.Length);
    } else {
        NoteRewritten(change, bytes.Length, outcome);
    }
}

bool Batch::NoteRewritten(PendingRewrite& change, std::int64_t length, FileOutcome& outcome) {
    // A lease keeps other programs out where the system gives one; where
    // it does not (another owner's file, a network file system) one may
    // have added to the file or cut it during the rewrite.
    if (!Platform().Identify(change.File, change.After)) {
        RaiseFileError("fstat", errno);
    }
    if (change.After.Size == length) {
        return true;
    }
    change.LeftChanged = true;
    outcome = FileOutcome::ChangedMeanwhile;
    return false;
}

namespace {

// Where the change of that file is in a round's changes.
template <typename Changes> std::size_t IndexOf(const Changes& changes, FileHandle file) {
    std::size_t at = 0;
    while (at < changes.size() && changes[at]->File != file) {
        ++at;
    }
    return at;
}

} // namespace

void Batch::KeepChangedOnRecord(Round& round) {
    // A file another program changed since its rewrite stays as that
    // program left it: only its record can still give back what it held,
    // the container, and the user chooses (Resolve).
    for (std::size_t i = 0; i < round.Changes.size(); ++i) {
        PendingRewrite& change = *round.Changes[i];
        if (!change.Rewrites || change.LeftChanged || round.Outcomes[i] != change.Outcome) {
            continue;
        }
        FileIdentity now;
        if (!Platform().Identify(change.File, now)) {
            RaiseFileError("fstat", errno);
        }
        if (now.Size != change.After.Size || now.Changed != change.After.Changed) {
            change.LeftChanged = true;
            round.Outcomes[i] = FileOutcome::ChangedMeanwhile;
        }
    }
    // Their entries go to records of their own, so that the files settled
    // beside them are bound no more; failing that, their record stays.
    for (const auto& writer : round.Writers) {
        std::vector<const Journal::Entry*> entries;
        for (const auto& change : round.Changes) {
            if (change->LeftChanged && change->Record == writer->Handle()) {
                entries.push_back(&change->Entry);
            }
        }
        if (entries.empty()) {
            continue;
        }
        bool copied = false;
        try {
            copied = Journal::RecordOnly(writer->Folder(), writer->Handle(), entries).has_value();
        } catch (const FileError&) {
        }
        if (!copied) {
            round.KeptRecords.push_back(writer->Handle());
        }
    }
}

bool Batch::LendWrite(PendingRewrite& change, FileOutcome& outcome) {
    // Only now, with the record that holds the attributes on stable
    // storage: a crash while write permission is lent leaves recovery what
    // it needs to take it back. The file is opened anew for writing, which
    // lends it for the open alone.
    FileSystem& fs = Platform();
    fs.Close(change.File);
    change.File = fs.OpenExisting(change.Folder, change.Name, OpenAccess::Rewrite);
    if (change.File == InvalidHandle) {
        change.File = 0;
        outcome = errno == EWOULDBLOCK ? FileOutcome::Held : FileOutcome::OpenError;
        return false;
    }
    FileIdentity now;
    if (!fs.Identify(change.File, now)) {
        RaiseFileError("fstat", errno);
    }
    // Let go for a moment: it must still be the very file, as it was.
    if (now.Device != change.Before.Device || now.Inode != change.Before.Inode ||
        now.Size != change.Before.Size) {
        outcome = FileOutcome::ChangedMeanwhile;
        return false;
    }
    // The lend moved the time of its last change.
    change.Before.Changed = now.Changed;
    return true;
}

void Batch::PutBack(PendingRewrite& change) noexcept {
    // The record holds the container: put it back, so the file is whole.
    // Should that fail as well, the record stays and the next command puts
    // it back.
    try {
        Journal::PutBack(change.File, change.Record, change.Entry);
    } catch (...) {
        PutBackFailed = true;
    }
}

void Batch::Shrink(Round& round) {
    // What another program added to a file during its rewrite, where no
    // lease kept it out, is never cut off: the file must still have the
    // length that the rewrite left untouched.
    for (std::size_t i = 0; i < Shrinking.size();) {
        const std::size_t at = IndexOf(round.Changes, Shrinking[i].first);
        FileIdentity now;
        if (!Platform().Identify(Shrinking[i].first, now)) {
            RaiseFileError("fstat", errno);
        }
        if (now.Size == round.Changes[at]->Before.Size) {
            ++i;
            continue;
        }
        round.Changes[at]->LeftChanged = true;
        round.Outcomes[at] = FileOutcome::ChangedMeanwhile;
        Shrinking.erase(Shrinking.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Side by side: freeing what the files no longer need waits on the
    // device.
    const std::size_t done = Platform().TruncateAll(Shrinking);
    if (done == Shrinking.size()) {
        for (const auto& [file, length] : Shrinking) {
            const std::size_t at = IndexOf(round.Changes, file);
            NoteRewritten(*round.Changes[at], length, round.Outcomes[at]);
        }
        Shrinking.clear();
        return;
    }
    const int error = errno;
    PutBackUnshrunk(round, done);
    RaiseFileError("ftruncate", error);
}

void Batch::FinishShrinking(Round& round) noexcept {
    std::size_t done = 0;
    try {
        done = Platform().TruncateAll(Shrinking);
    } catch (...) {
    }
    PutBackUnshrunk(round, done);
}

void Batch::PutBackUnshrunk(Round& round, std::size_t done) noexcept {
    // A file left longer than its new bytes is neither the old file nor the
    // new one: it goes back to its container.
    for (std::size_t i = done; i < Shrinking.size(); ++i) {
        for (const auto& change : round.Changes) {
            if (change->File == Shrinking[i].first) {
                if (i == done) {
                    InProgress = change->Path;
                }
                PutBack(*change);
            }
        }
    }
    Shrinking.clear();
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
        const auto& kept = round.KeptRecords;
        if (remove && std::find(kept.begin(), kept.end(), writer->Handle()) == kept.end()) {
            fs.Delete(writer->Folder(), writer->Name());
        }
        Closing.push_back(writer->Release());
    }
}

void Batch::Release(Round& round) {
    for (const auto& change : round.Changes) {
        if (change->File > 0) {
            Closing.push_back(change->File);
            change->File = 0;
        }
    }
    Platform().CloseAll(Closing);
    Closing.clear();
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

void Batch::Settle(bool flushRemoval) {
    KeepChangedOnRecord(Settling);
    EndRecords(Settling, true);
    // A record that outlived its batch on the disk would be taken for one
    // that a crash left: a command ends with the removal on stable storage.
    if (flushRemoval && !Settling.Writers.empty()) {
        Flush();
    }
    ReportLines(Settling, true);
    Release(Settling);
}

void Batch::Fail(bool changing) {
    // Files not reached stay as they were. Once the files changed so far
    // are known to be on stable storage the records go; if that cannot be
    // known, they stay, and the next command makes sure.
    const bool durable = (!changing && Settling.Changes.empty()) || Flushed();
    EndRecords(Settling, durable);
    EndRecords(Current, (durable || !changing) && !PutBackFailed);
    PutBackFailed = false;
    ReportLines(Settling, durable);
    ReportLines(Current, false);
    const std::string inProgress = InProgress;
    Release(Settling);
    Release(Current);
    InProgress = inProgress;
}

void Batch::Commit() {
    Commit(true, false);
}

void Batch::CommitLeavingLastFlush() {
    Commit(false, false);
}

void Batch::CommitLast() {
    Commit(true, true);
}

void Batch::Commit(bool settleNow, bool last) {
    auto& changes = Current.Changes;
    bool changing = false;
    if (Current.Broken) {
        // A record lost an entry halfway, and its failure has been raised:
        // the round's files were never changed and go as they are.
        try {
            if (!Settling.Changes.empty()) {
                Flush();
            }
            Settle(last);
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
        Settle(last && changes.empty());
        changing = true;
        Shrinking.clear();
        Shrinking.reserve(changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            InProgress = changes[i]->Path;
            Apply(*changes[i], Current.Outcomes[i]);
            // Only a failing rewrite needed the new bytes.
            changes[i]->Memory = BlockBuffer();
        }
        Shrink(Current);
        if (!changes.empty()) {
            InProgress = changes.front()->Path;
        }
        Settling = std::move(Current);
        Current = Round();
        if (settleNow || Settling.Changes.empty()) {
            Flush();
            Settle(last);
        }
    } catch (...) {
        // Files rewritten before the failure but not yet cut to length.
        if (!Shrinking.empty()) {
            FinishShrinking(Current);
        }
        Fail(changing);
        throw;
    }
    InProgress.clear();
}
