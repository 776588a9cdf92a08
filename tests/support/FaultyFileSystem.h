#pragma once

// A FileSystem that passes every call on to another one (the real layer by
// default), counts the calls, logs the ones on open files, and makes chosen
// calls fail. A fault sweep arms a fault at call 1, 2, 3, ... of an
// operation until FaultReached() stays false, that is until the operation
// under test finishes without getting that far.

#include "FileSystem.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

enum class FsOp {
    OpenFolder,
    OpenSubfolder,
    CloseFolder,
    OpenExisting,
    Create,
    Seek,
    Read,
    Write,
    Close,
    Sync,
    SyncAll,
    Reserve,
    Truncate,
    Identify,
    GetAttributes,
    SetAttributes,
    Delete,
    DirectoryExists,
    FindFirst,
    FindNext,
    FindClose,
    Now,
    Counter,
    RandomBytes,
    // Added last: the fuzz seeds name the others by their numbers.
    WriteDirect,
    PunchHole,
};
constexpr std::size_t FsOpCount = static_cast<std::size_t>(FsOp::PunchHole) + 1;

// One call on an open file, as the caller made it.
struct FsCall {
    FsOp Op;
    FileHandle Handle;
    // Seek, PunchHole: the offset; Read, Write, WriteDirect: the count
    // asked; Reserve, Truncate: the size.
    std::int64_t Argument = 0;
    SeekOrigin Origin = SeekOrigin::Begin; // Seek only
    std::int64_t Length = 0;               // PunchHole only

    bool operator==(const FsCall& other) const;
};

std::ostream& operator<<(std::ostream& out, FsOp op);
std::ostream& operator<<(std::ostream& out, const FsCall& call);

enum class FaultMode { Once, FromThenOn };

class FaultyFileSystem final : public FileSystem {
public:
    explicit FaultyFileSystem(FileSystem& inner = Platform());
    ~FaultyFileSystem() override;
    FaultyFileSystem(const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

    // The nth call of op from now on (1: the very next) fails with error (in
    // errno), and
    // with FromThenOn so does every later one. A failing call returns the
    // operation's failure value without reaching the inner layer, except
    // Close and FindClose, which still release what they were given.
    // Now and Counter cannot fail. Faults armed together act independently.
    void FailAt(FsOp op, int nth, int error = EIO, FaultMode mode = FaultMode::Once);
    // The nth Read or Write from now on moves at most maxCount bytes.
    void ShortAt(FsOp op, int nth, std::int32_t maxCount, FaultMode mode = FaultMode::Once);
    void ClearFaults();
    // Called at every call, before it is carried out.
    std::function<void(FsOp op)> OnCall;
    // Every call of op on an entry of that name fails with error (in errno);
    // for OpenSubfolder and OpenExisting.
    void FailNamed(FsOp op, const std::string& name, int error = EACCES);
    // Makes every listing, once it has run out, return the names created or
    // renamed into its folder meanwhile, as a listing may.
    void ListAddedEntries() { listAddedEntries_ = true; }
    // Makes CloseAll leave its handles open until FinishClosing, as the
    // POSIX layer may: whoever forgets to finish closing then holds files.
    void DeferClosing() { deferClosing_ = true; }
    // Whether an armed fault has fired since it was armed.
    bool FaultReached() const { return faultReached_; }

    int Count(FsOp op) const { return counts_[static_cast<std::size_t>(op)]; }
    // Seek, Read, Write, WriteDirect, PunchHole, Close, Sync, Reserve and
    // Truncate, in call order.
    const std::vector<FsCall>& Calls() const { return calls_; }
    // Forgets the counts and the logged calls; armed faults stay.
    void ClearLog();
    // Directory listings begun through this layer and not yet closed.
    int OpenListings() const { return openListings_; }

    FolderHandle OpenFolder(const std::string& path) override;
    FolderHandle OpenSubfolder(FolderHandle folder, const std::string& name) override;
    void CloseFolder(FolderHandle folder) override;
    FileHandle OpenExisting(FolderHandle folder, const std::string& name,
                            OpenAccess access) override;
    FileHandle Create(FolderHandle folder, const std::string& name) override;
    std::int64_t Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) override;
    std::int32_t Read(FileHandle handle, void* buffer, std::int32_t count) override;
    std::int32_t Write(FileHandle handle, const void* buffer, std::int32_t count) override;
    bool WriteDirect(FileHandle handle, std::int64_t offset, const void* buffer,
                     std::int64_t length) override;
    bool PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) override;
    void Close(FileHandle handle) override;
    void CloseAll(const std::vector<FileHandle>& handles) override;
    void FinishClosing() override;
    bool Sync(FileHandle handle) override;
    bool SyncAll(FolderHandle folder) override;
    bool Reserve(FileHandle handle, std::int64_t size) override;
    bool Truncate(FileHandle handle, std::int64_t size) override;
    bool Identify(FileHandle handle, FileIdentity& identity) override;
    bool Identify(FolderHandle folder, const std::string& name, FileIdentity& identity) override;
    std::uint32_t GetAttributes(FolderHandle folder, const std::string& name) override;
    bool SetAttributes(FolderHandle folder, const std::string& name,
                       std::uint32_t attributes) override;
    bool Delete(FolderHandle folder, const std::string& name) override;
    bool DirectoryExists(const std::string& path) override;
    bool FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) override;
    bool FindNext(TSearchRec& rec) override;
    void FindClose(TSearchRec& rec) override;
    double Now() override;
    std::uint64_t Counter() override;
    bool RandomBytes(void* buffer, std::size_t count) override;
    std::size_t HandleLimit() override { return inner_.HandleLimit(); }

private:
    struct Fault {
        FsOp Op;
        int Nth;
        FaultMode Mode;
        int Error;             // for a failing call
        std::int32_t MaxCount; // for a short one; -1 when the call fails
        int CallsSeen = 0;
    };

    // Counts a call of op and returns the fault that hits it, if any; a
    // failing fault sets errno to its error.
    const Fault* Arrive(FsOp op);
    bool Fails(FsOp op) { return Arrive(op) != nullptr; }
    void Log(FsOp op, FileHandle handle, std::int64_t argument = 0,
             SeekOrigin origin = SeekOrigin::Begin, std::int64_t length = 0);
    // For a Read or Write: false when the call is to fail, else lowers
    // count where a short transfer is due.
    bool LimitTransfer(FsOp op, std::int32_t& count);

    FileSystem& inner_;
    std::array<int, FsOpCount> counts_{};
    std::vector<FsCall> calls_;
    std::vector<Fault> faults_;
    bool faultReached_ = false;
    bool listAddedEntries_ = false;
    bool deferClosing_ = false;
    std::vector<FileHandle> deferred_; // by CloseAll, until FinishClosing
    struct NamedFault {
        FsOp Op;
        std::string Name;
        int Error;
    };
    std::vector<NamedFault> namedFaults_;
    bool FailsNamed(FsOp op, const std::string& name);
    struct Listing {
        FolderHandle Folder;
        std::vector<std::string> Added;
    };
    std::map<const TSearchRec*, Listing> listings_;
    void NoteAddedName(FolderHandle folder, const std::string& name);
    // The end of a listing: moves to a name added meanwhile, if asked to.
    bool NextAddedEntry(TSearchRec& rec);
    int openListings_ = 0;
};

// Puts a layer in place of the current one for the life of the object.
class ScopedPlatform {
public:
    explicit ScopedPlatform(FileSystem& layer) : previous_(SetPlatform(&layer)) {}
    ~ScopedPlatform() { SetPlatform(previous_); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    FileSystem* previous_;
};
