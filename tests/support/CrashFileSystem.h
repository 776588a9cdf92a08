#pragma once

// A FileSystem that passes every call on to another one (the real layer by
// default) and keeps, beside the tree it works on, a model of what of that
// tree is on stable storage. It notes every call that changes the disk or
// what of it is durable; once the command under test is over, Lay puts
// the tree in a state that a crash just before any one of those calls can
// leave, for the test to run recovery on and check.
//
// The command runs once, whole: a crash runs no more code, so nothing that
// the command does after the crash point can matter, and each crash point is
// rebuilt from the notes. A crash before a call that changes nothing leaves
// what a crash before the next changing call leaves, so only changing calls
// are crash points.
//
// What survives a crash, by what the commands may count on and no more:
// - Sync (fsync) makes that file's bytes and length durable, not its names
//   nor its permissions: those need a flush of the folder, which the
//   commands get from SyncAll alone.
// - SyncAll (syncfs) makes everything durable, names included.
// - Name changes since the last SyncAll (create, delete and permission
//   changes) survive in any combination, not only in their order, the way
//   a file system without a journal may write its metadata back; the test
//   picks which.
// - Bytes written to a file since its last flush, past the page cache or
//   through it, survive in whole 4 KiB pages, as CrashLoss says. Lost pages
//   past the durable end read as zeros, as allocated but unwritten blocks
//   do; the length is the one written, unless every write is lost. A hole
//   punched since is a write of zeros: each of its pages is a hole or holds
//   what it held.
// - A file without a durable name is gone, bytes and all.
//
// The world after the crash is not kind either. The disk comes back as
// another device: Identify reports another device number after every Lay.
// Lay either links the surviving names to the very files they were (the
// layer holds a hard link to every file it has seen in a stash folder
// outside the tree, and hides that link from Identify), or, as a copy or a
// restore of the folder does, makes every file a new one with the same name
// and bytes, which takes whatever inode number the file system hands out,
// one just freed included. Files another user plants are the test's to add
// after Lay.
//
// Flushes never reach the disk: they only move the model's durable state.

#include "FileSystem.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

enum class CrashLoss {
    KeepAll,     // every write reached the disk, as when only the program dies
    AllLost,     // none since the file's last flush did
    FirstHalf,   // the first half of the changed pages did, in file order
    RandomPages, // each changed page did or did not, at random
};

// One way a crash can go.
struct CrashOutcome {
    CrashLoss Loss = CrashLoss::KeepAll;
    // Which of the name changes since the last SyncAll survive: bit i keeps
    // the ith, in any combination; those past the 64th always survive.
    std::uint64_t NamesKept = ~std::uint64_t{0};
    std::uint32_t Seed = 0; // RandomPages
};

// The tree as a crash leaves it: its names and the files behind them, each
// by its number in the layer's model.
struct CrashImage {
    struct File {
        std::string Bytes;
        std::uint32_t Mode = 0;
    };
    std::map<std::string, std::size_t> Names; // below the root, "/"-separated
    std::map<std::size_t, File> Files;
    // Tells states apart: equal for equal images, and almost surely different
    // for different ones.
    std::size_t Digest() const;
};

class CrashFileSystem final : public FileSystem {
public:
    // root holds the tree the commands change, folders and regular files
    // only; stash is an empty folder outside it on the same file system,
    // left to the layer for as long as it lives.
    CrashFileSystem(const std::string& root, const std::string& stash,
                    FileSystem& inner = Platform());
    ~CrashFileSystem() override;
    CrashFileSystem(const CrashFileSystem&) = delete;
    CrashFileSystem& operator=(const CrashFileSystem&) = delete;

    // Says the system allows only so many open files, which makes the
    // commands' batches as small as they go.
    void LimitHandles(std::size_t limit) { handleLimit_ = limit; }
    // Makes permissions stop writes as they stop a file's owner who is not
    // root: a file its owner may not write opens for writing only for a
    // rewrite, which lends write permission for the open alone, in two
    // changes of its attributes, as the system's layer does.
    void StopWritesAsForTheOwner() { ownerPermissions_ = true; }

    // Crash points are 1 to ChangingCalls() + 1: point n lies just before the
    // nth changing call, the last one after them all.
    int ChangingCalls() const { return static_cast<int>(log_.size()); }
    // Where point n lies, for messages.
    std::string DescribePoint(int point) const;
    // The name changes made since the last SyncAll before point n.
    std::size_t NamesPendingAt(int point) const;
    // The state that a crash at point n leaves in the given way. Ask for it
    // once the command is over; the layer notes nothing more from then on.
    CrashImage ImageAt(int point, const CrashOutcome& outcome);
    // Puts the tree in that state, as often as needed and in any order, once
    // no file is open: every surviving file the very file it was, or, as a
    // copy of the folder made after the crash leaves it, a new one with the
    // same name and bytes. Either way the disk comes back as another device:
    // Identify reports another device number from then on.
    enum class Identities { Kept, New };
    void Lay(const CrashImage& image, Identities identities = Identities::Kept);
    // Empty when the model's names, bytes and permissions are the tree's; else
    // the first difference. A check of the layer itself, before any Lay.
    std::string ModelDifference() const;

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
    std::size_t HandleLimit() override { return std::min(handleLimit_, inner_.HandleLimit()); }

    // What a changing call did to the model; public for the model's helpers.
    struct Change {
        enum class Kind {
            None,
            Create,
            Unlink,
            Chmod,
            Write,
            Resize,
            Sync,
            SyncAll
        };
        Kind What = Kind::None;
        std::size_t File = 0; // the file's number in the model
        std::string Path;     // below the root, "/"-separated
        std::int64_t At = 0;  // Write: the position; Resize: the length
        std::string Bytes;    // Write
        std::uint32_t Mode = 0;
        std::string Call; // the call as the command made it
    };
    struct Model;

private:
    struct OpenFile {
        std::size_t File;
        std::int64_t Position = 0;
    };

    // The path below the root of name in folder; false when it lies outside.
    bool PathBelowRoot(FolderHandle folder, const std::string& name, std::string& path) const;
    // Applies a change to the live model and notes it as one changing call.
    void Note(Change change);
    // Notes a changing call that changed nothing.
    void NoteNothing(const std::string& call);
    OpenFile* Opened(FileHandle handle);
    // The whole of an open file, read through its handle; the position is
    // put back where the layer had it.
    std::string BytesThrough(FileHandle handle, std::int64_t position);
    std::string StashPath(std::size_t file) const;
    // What the disk alone would say of a file: the layer's own link to it
    // in the stash not counted, and the device as it came back.
    void AsOnTheDisk(FileIdentity& identity) const;
    void NoteStash();
    std::string Describe(std::size_t file) const;

    FileSystem& inner_;
    std::string root_;
    std::string stash_;
    FolderHandle stashFolder_ = InvalidHandle;
    std::size_t handleLimit_ = SIZE_MAX;
    bool ownerPermissions_ = false;
    std::unique_ptr<Model> initial_;
    std::unique_ptr<Model> live_;
    std::unique_ptr<Model> replayed_; // as of just before replayedPoint_
    int replayedPoint_ = 1;
    bool frozen_ = false; // once the first image was asked for
    std::uint64_t deviceShift_ = 0;
    std::set<std::uint64_t> stashInodes_;
    std::deque<Change> log_;                      // a deque: the models point into it
    std::map<FolderHandle, std::string> folders_; // open folders below the root
    std::map<FileHandle, OpenFile> files_;        // open files of the model
};
