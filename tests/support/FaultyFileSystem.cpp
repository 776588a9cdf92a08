/*
 * Stands between a caller and an inner file system and decides whether a call goes through, is cut
 * short or fails. Most operations take one path: a call on an open file is logged, Arrive counts
 * it, runs OnCall and matches the armed faults, and the method then returns its failure value with
 * errno set or hands the call to inner_. Faults by name are looked up after the numbered ones.
 * Directory listings are tracked by the address of their search record, so that names created
 * meanwhile can be handed out once the inner listing has ended.
 */
#include "FaultyFileSystem.h"

#include <algorithm>
#include <ostream>

bool FsCall::operator==(const FsCall& other) const {
    return Op == other.Op && Handle == other.Handle && Argument == other.Argument &&
           Origin == other.Origin && Length == other.Length;
}

std::ostream& operator<<(std::ostream& out, FsOp op) {
    // Indexed by the number of the FsOp, so the order must be that of the enum. A name too many
    // does not compile, but one too few leaves a null pointer in the last place.
    static const char* const names[FsOpCount] = {
        "OpenFolder",    "OpenSubfolder", "CloseFolder",     "OpenExisting",  "Create",
        "Seek",          "Read",          "Write",           "Close",         "Sync",
        "SyncAll",       "Reserve",       "Truncate",        "Identify",      "GetAttributes",
        "SetAttributes", "Delete",        "DirectoryExists", "FindFirst",     "FindNext",
        "FindClose",     "Now",           "Counter",         "RandomBytes",   "WriteDirect",
        "PunchHole",
    };
    return out << names[static_cast<std::size_t>(op)];
}

std::ostream& operator<<(std::ostream& out, const FsCall& call) {
    out << call.Op << "(handle " << call.Handle << ", " << call.Argument;
    if (call.Op == FsOp::Seek) {
        out << (call.Origin == SeekOrigin::Begin ? " from begin"
                : call.Origin == SeekOrigin::End ? " from end"
                                                 : " to a hole");
    }
    if (call.Op == FsOp::PunchHole) {
        out << " for " << call.Length;
    }
    return out << ")";
}

FaultyFileSystem::FaultyFileSystem(FileSystem& inner) : inner_(inner) {}

FaultyFileSystem::~FaultyFileSystem() {
    // These go straight to the inner layer: handles still deferred here are released without being
    // counted, logged or shown to OnCall.
    for (const FileHandle handle : deferred_) {
        inner_.Close(handle);
    }
}

void FaultyFileSystem::FailAt(FsOp op, int nth, int error, FaultMode mode) {
    // The -1 in MaxCount marks a call that fails outright. CallsSeen starts at 0 for each fault,
    // so after five Reads, nth 1 means the sixth.
    faults_.push_back({op, nth, mode, error, -1});
}

void FaultyFileSystem::ShortAt(FsOp op, int nth, std::int32_t maxCount, FaultMode mode) {
    // A negative maxCount is raised to 0, because below 0 the field would mean a failing call
    // instead of a short one.
    faults_.push_back({op, nth, mode, 0, std::max(maxCount, 0)});
}

void FaultyFileSystem::FailNamed(FsOp op, const std::string& name, int error) {
    namedFaults_.push_back({op, name, error});
}

bool FaultyFileSystem::FailsNamed(FsOp op, const std::string& name) {
    // A match is not used up: it fails each such call until ClearFaults. With two entries for the
    // same op and name, the one armed first gives the error.
    for (const NamedFault& fault : namedFaults_) {
        if (fault.Op == op && fault.Name == name) {
            faultReached_ = true;
            errno = fault.Error;
            return true;
        }
    }
    return false;
}

void FaultyFileSystem::ClearFaults() {
    namedFaults_.clear();
    faults_.clear();
    faultReached_ = false;
}

void FaultyFileSystem::ClearLog() {
    counts_.fill(0);
    calls_.clear();
}

const FaultyFileSystem::Fault* FaultyFileSystem::Arrive(FsOp op) {
    ++counts_[static_cast<std::size_t>(op)];
    // Runs before the faults are matched, so a callback that arms a fault with nth 1 for this op
    // hits the very call it was told about.
    if (OnCall) {
        OnCall(op);
    }
    const Fault* hit = nullptr;
    // Does not stop at the first hit, since each fault of this op must count the call. With faults
    // armed together at 2 and 3, call 2 fires the first and still moves the second to 2, so that
    // call 3 fires it.
    for (Fault& fault : faults_) {
        if (fault.Op != op) {
            continue;
        }
        ++fault.CallsSeen;
        const bool fires = fault.Mode == FaultMode::Once ? fault.CallsSeen == fault.Nth
                                                         : fault.CallsSeen >= fault.Nth;
        if (fires && hit == nullptr) {
            hit = &fault;
        }
    }
    if (hit != nullptr) {
        faultReached_ = true;
        // A short transfer still goes to the inner layer, so errno is left to that call.
        if (hit->MaxCount < 0) {
            errno = hit->Error;
        }
    }
    return hit;
}

void FaultyFileSystem::Log(FsOp op, FileHandle handle, std::int64_t argument, SeekOrigin origin,
                           std::int64_t length) {
    calls_.push_back({op, handle, argument, origin, length});
}

bool FaultyFileSystem::LimitTransfer(FsOp op, std::int32_t& count) {
    const Fault* const fault = Arrive(op);
    if (fault == nullptr) {
        return true;
    }
    if (fault->MaxCount < 0) {
        return false;
    }
    // Can lower the count but not raise it: with a limit of 100, a request for 4096 becomes 100
    // and one for 50 stays 50.
    count = std::min(count, fault->MaxCount);
    return true;
}

FolderHandle FaultyFileSystem::OpenFolder(const std::string& path) {
    if (Fails(FsOp::OpenFolder)) {
        return InvalidHandle;
    }
    return inner_.OpenFolder(path);
}

FolderHandle FaultyFileSystem::OpenSubfolder(FolderHandle folder, const std::string& name) {
    // The numbered faults come first, so the call is counted even when its name makes it fail. If
    // both would hit, errno comes from the numbered one.
    if (Fails(FsOp::OpenSubfolder) || FailsNamed(FsOp::OpenSubfolder, name)) {
        return InvalidHandle;
    }
    return inner_.OpenSubfolder(folder, name);
}

void FaultyFileSystem::CloseFolder(FolderHandle folder) {
    // The result is dropped: a fault armed here sets errno and counts as reached, yet the folder
    // is still closed.
    Arrive(FsOp::CloseFolder);
    inner_.CloseFolder(folder);
}

FileHandle FaultyFileSystem::OpenExisting(FolderHandle folder, const std::string& name,
                                          OpenAccess access) {
    if (Fails(FsOp::OpenExisting) || FailsNamed(FsOp::OpenExisting, name)) {
        return InvalidHandle;
    }
    return inner_.OpenExisting(folder, name, access);
}

FileHandle FaultyFileSystem::Create(FolderHandle folder, const std::string& name) {
    if (Fails(FsOp::Create)) {
        return InvalidHandle;
    }
    const FileHandle handle = inner_.Create(folder, name);
    // A failed creation adds no entry to the folder, so open listings are told of the name only on
    // success.
    if (handle != InvalidHandle) {
        NoteAddedName(folder, name);
    }
    return handle;
}

std::int64_t FaultyFileSystem::Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) {
    Log(FsOp::Seek, handle, offset, origin);
    if (Fails(FsOp::Seek)) {
        return -1;
    }
    return inner_.Seek(handle, offset, origin);
}

std::int32_t FaultyFileSystem::Read(FileHandle handle, void* buffer, std::int32_t count) {
    // Logged before LimitTransfer may lower count, so the log keeps what the caller asked for, and
    // failed calls appear in it too.
    Log(FsOp::Read, handle, count);
    if (!LimitTransfer(FsOp::Read, count)) {
        return -1;
    }
    return inner_.Read(handle, buffer, count);
}

std::int32_t FaultyFileSystem::Write(FileHandle handle, const void* buffer, std::int32_t count) {
    Log(FsOp::Write, handle, count);
    if (!LimitTransfer(FsOp::Write, count)) {
        return -1;
    }
    return inner_.Write(handle, buffer, count);
}

bool FaultyFileSystem::WriteDirect(FileHandle handle, std::int64_t offset, const void* buffer,
                                   std::int64_t length) {
    Log(FsOp::WriteDirect, handle, length);
    if (Fails(FsOp::WriteDirect)) {
        return false;
    }
    return inner_.WriteDirect(handle, offset, buffer, length);
}

bool FaultyFileSystem::PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) {
    Log(FsOp::PunchHole, handle, offset, SeekOrigin::Begin, length);
    if (Fails(FsOp::PunchHole)) {
        return false;
    }
    return inner_.PunchHole(handle, offset, length);
}

void FaultyFileSystem::Close(FileHandle handle) {
    Log(FsOp::Close, handle);
    Arrive(FsOp::Close);
    inner_.Close(handle);
}

void FaultyFileSystem::CloseAll(const std::vector<FileHandle>& handles) {
    // Deferred handles are not yet counted or logged as closed; that happens in FinishClosing,
    // through Close.
    if (deferClosing_) {
        deferred_.insert(deferred_.end(), handles.begin(), handles.end());
        return;
    }
    for (const FileHandle handle : handles) {
        Close(handle);
    }
}

void FaultyFileSystem::FinishClosing() {
    // The list is taken out first, so that an OnCall which defers more handles during these closes
    // does not change the vector being walked. A moved-from vector has no specified content, hence
    // the clear.
    const std::vector<FileHandle> handles = std::move(deferred_);
    deferred_.clear();
    for (const FileHandle handle : handles) {
        Close(handle);
    }
}

bool FaultyFileSystem::Sync(FileHandle handle) {
    Log(FsOp::Sync, handle);
    if (Fails(FsOp::Sync)) {
        return false;
    }
    return inner_.Sync(handle);
}

bool FaultyFileSystem::SyncAll(FolderHandle folder) {
    Log(FsOp::SyncAll, 0);
    if (Fails(FsOp::SyncAll)) {
        return false;
    }
    return inner_.SyncAll(folder);
}

bool FaultyFileSystem::Reserve(FileHandle handle, std::int64_t size) {
    Log(FsOp::Reserve, handle, size);
    if (Fails(FsOp::Reserve)) {
        return false;
    }
    return inner_.Reserve(handle, size);
}

bool FaultyFileSystem::Truncate(FileHandle handle, std::int64_t size) {
    Log(FsOp::Truncate, handle, size);
    if (Fails(FsOp::Truncate)) {
        return false;
    }
    return inner_.Truncate(handle, size);
}

bool FaultyFileSystem::Identify(FileHandle handle, FileIdentity& identity) {
    if (Fails(FsOp::Identify)) {
        return false;
    }
    return inner_.Identify(handle, identity);
}

bool FaultyFileSystem::Identify(FolderHandle folder, const std::string& name,
                                FileIdentity& identity) {
    if (Fails(FsOp::Identify)) {
        return false;
    }
    return inner_.Identify(folder, name, identity);
}

std::uint32_t FaultyFileSystem::GetAttributes(FolderHandle folder, const std::string& name) {
    if (Fails(FsOp::GetAttributes)) {
        return AttributesFailure;
    }
    return inner_.GetAttributes(folder, name);
}

bool FaultyFileSystem::SetAttributes(FolderHandle folder, const std::string& name, std::uint32_t attributes) {
    if (Fails(FsOp::SetAttributes)) {
        return false;
    }
    return inner_.SetAttributes(folder, name, attributes);
}

bool FaultyFileSystem::Delete(FolderHandle folder, const std::string& name) {
    if (Fails(FsOp::Delete)) {
        return false;
    }
    return inner_.Delete(folder, name);
}

bool FaultyFileSystem::DirectoryExists(const std::string& path) {
    if (Fails(FsOp::DirectoryExists)) {
        return false;
    }
    return inner_.DirectoryExists(path);
}

bool FaultyFileSystem::FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) {
    if (Fails(FsOp::FindFirst)) {
        return false;
    }
    const bool found = inner_.FindFirst(folder, mask, rec);
    if (found) {
        ++openListings_;
        // The address of rec is the key, so the caller must pass the same object to FindNext and
        // FindClose. An entry left under that address is replaced, with no added names.
        listings_[&rec] = Listing{folder, {}};
    }
    return found;
}

bool FaultyFileSystem::FindNext(TSearchRec& rec) {
    if (Fails(FsOp::FindNext)) {
        return false;
    }
    // Added names follow only when the inner listing stops with errno 0, which is taken as its
    // end. With another errno the failure is passed on.
    return inner_.FindNext(rec) || (errno == 0 && NextAddedEntry(rec));
}

void FaultyFileSystem::NoteAddedName(FolderHandle folder, const std::string& name) {
    for (auto& [rec, listing] : listings_) {
        if (listAddedEntries_ && listing.Folder == folder) {
            listing.Added.push_back(name);
        }
    }
}

bool FaultyFileSystem::NextAddedEntry(TSearchRec& rec) {
    const auto found = listings_.find(&rec);
    if (found == listings_.end() || found->second.Added.empty()) {
        return false;
    }
    std::vector<std::string>& added = found->second.Added;
    // Names come out in the order they were created, and each is erased as it is given, so
    // repeated calls reach the end.
    rec.Name = added.front();
    added.erase(added.begin());
    // Made up without looking at the file: a leading dot gives faHidden, and the size is 0
    // whatever has been written.
    rec.Attr = rec.Name[0] == '.' ? faHidden : 0;
    rec.Size = 0;
    errno = 0;
    return true;
}

void FaultyFileSystem::FindClose(TSearchRec& rec) {
    Arrive(FsOp::FindClose);
    // Closing a record with no open search must not lower the count. It is tested before the inner
    // layer gets to change rec.
    if (rec.FindHandle != nullptr) {
        --openListings_;
    }
    listings_.erase(&rec);
    inner_.FindClose(rec);
}

double FaultyFileSystem::Now() {
    // Counted here and not through Arrive, so armed faults are not matched and OnCall does not
    // run.
    ++counts_[static_cast<std::size_t>(FsOp::Now)];
    return inner_.Now();
}

std::uint64_t FaultyFileSystem::Counter() {
    ++counts_[static_cast<std::size_t>(FsOp::Counter)];
    return inner_.Counter();
}

bool FaultyFileSystem::RandomBytes(void* buffer, std::size_t count) {
    if (Fails(FsOp::RandomBytes)) {
        return false;
    }
    return inner_.RandomBytes(buffer, count);
}
