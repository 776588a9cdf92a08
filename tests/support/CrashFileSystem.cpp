/*
 * Passes file calls to an inner file system while logging those that may change the disk, and
 * computes from the log what a crash could leave behind. Each logged change is applied at once to
 * a live model, which can be checked against the real folder. ImageAt freezes the log and replays
 * it up to a chosen point, then mixes durable and lost changes as the outcome asks. Lay writes
 * such an image back into the folder, once every followed file is closed. The stash holds a hard
 * link to each file under its number, so that a file outlives the deletion of its names.
 */
#include "CrashFileSystem.h"

#include "TestFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>


namespace fs = std::filesystem;

using Kind = CrashFileSystem::Change::Kind;

// The mode a new file reads as: Windows keeps only its read-only attribute,
// which the C++ library shows as write bits for everyone.
#ifdef _WIN32
constexpr std::uint32_t NewFileMode = 0666;
#else
// ModelDifference compares this with the disk, so the inner layer must create files with exactly
// this mode.
constexpr std::uint32_t NewFileMode = 0600;
#endif

// Holds the folder twice over: as running code sees it and as it would be if all that was not
// flushed were lost. Files are known by their index, which is never reused and is also their name
// in the stash, so a deleted file keeps its entry.
struct CrashFileSystem::Model {
    struct File {
        std::string Bytes;   // as written
        std::string Durable; // as of its last flush
        std::uint32_t Mode = NewFileMode;
        std::uint32_t DurableMode = NewFileMode;
    };
    std::vector<File> Files;
    std::map<std::string, std::size_t> Names;        // as they are
    std::map<std::string, std::size_t> DurableNames; // as of the last SyncAll
    // These point at the log's own entries, which must stay in place for as long as the list is
    // read. ImageAt freezes the log before it replays for that reason.
    std::vector<const Change*> Pending;              // name changes since

    // Changes to bytes and flushes return from the switch. Create, Unlink and Chmod go on to
    // ApplyName and wait in Pending until the next SyncAll, since a crash may keep or lose each of
    // them on its own.
    void Apply(const Change& change) {
        switch (change.What) {
        case Kind::None:
            return;
        case Kind::Create:
            // The new entry lands at the end, so the change must carry the number of files there
            // were before it. Create takes that number from the live model.
            Files.emplace_back();
            break;
        case Kind::Write: {
            std::string& bytes = Files[change.File].Bytes;
            // A write past the end fills the gap with zeros: 4 bytes at 20 in a file of 10 make it
            // 24 long, with bytes 10 to 19 zero.
            const std::size_t end = static_cast<std::size_t>(change.At) + change.Bytes.size();
            if (bytes.size() < end) {
                bytes.resize(end, '\0');
            }
            bytes.replace(static_cast<std::size_t>(change.At), change.Bytes.size(), change.Bytes);
            return;
        }
        case Kind::Resize:
            Files[change.File].Bytes.resize(static_cast<std::size_t>(change.At), '\0');
            return;
        case Kind::Sync:
            // Only the bytes become durable. The name and the mode of the file still wait for a
            // SyncAll.
            Files[change.File].Durable = Files[change.File].Bytes;
            return;
        case Kind::SyncAll:
            for (File& file : Files) {
                file.Durable = file.Bytes;
                file.DurableMode = file.Mode;
            }
            DurableNames = Names;
            Pending.clear();
            return;
        default:
            break;
        }
        ApplyName(change, Names,
                  [&](std::size_t file, std::uint32_t mode) { Files[file].Mode = mode; });
        Pending.push_back(&change);
    }

    // Apply uses this for the live names, ImageAt for a chosen subset over the durable ones. Modes
    // go through the callback because the two callers keep them in different places.
    template <typename SetMode>
    static void ApplyName(const Change& change, std::map<std::string, std::size_t>& names,
                          SetMode setMode) {
        switch (change.What) {
        case Kind::Create:
            // Assigned, not merely inserted: when a subset lost the unlink of the old file but
            // kept this create, the name must still pass to the new file.
            names[change.Path] = change.File;
            break;
        case Kind::Unlink:
            // Only the very file: a subset of the name changes may have
            // lost the one that gave it the name.
            if (names.count(change.Path) != 0 && names.at(change.Path) == change.File) {
                names.erase(change.Path);
            }
            break;
        case Kind::Chmod:
            // Goes by file number, so it works even where the subset has lost the name.
            setMode(change.File, change.Mode);
            break;
        default:
            break;
        }
    }
};

namespace {

constexpr std::size_t PageSize = 4096;

// Must agree with the kinds that Apply puts into Pending, or NamesPendingAt would count other
// changes than ImageAt chooses from.
bool IsNameChange(Kind kind) {
    return kind == Kind::Create || kind == Kind::Unlink || kind == Kind::Chmod;
}

// A page past the end counts as empty, and lengths must match too: with files of 5000 and 4096
// bytes, page 1 has 904 bytes against none and differs. The inner min keeps the start within the
// string, as compare throws beyond it.
bool SamePage(const std::string& a, const std::string& b, std::size_t page) {
    const std::size_t at = page * PageSize;
    const std::size_t aLength = at < a.size() ? std::min(PageSize, a.size() - at) : 0;
    const std::size_t bLength = at < b.size() ? std::min(PageSize, b.size() - at) : 0;
    return aLength == bLength &&
           a.compare(std::min(at, a.size()), aLength, b, std::min(at, b.size()), bLength) == 0;
}

// The bytes of a file after the crash: durable is what its last flush left,
// written what has been written since.
std::string Survivor(const std::string& durable, const std::string& written, CrashLoss loss,
                     std::mt19937& random) {
    if (loss == CrashLoss::KeepAll || durable == written) {
        return written;
    }
    if (loss == CrashLoss::AllLost) {
        return durable;
    }
    std::vector<std::size_t> changed;
    // Rounded up, so 5000 bytes make two pages. Only pages of the written contents are looked at,
    // so below this point the result keeps the written length, even if the file has shrunk.
    const std::size_t pages = (written.size() + PageSize - 1) / PageSize;
    for (std::size_t page = 0; page < pages; ++page) {
        if (!SamePage(durable, written, page)) {
            changed.push_back(page);
        }
    }
    std::vector<std::size_t> lost;
    if (loss == CrashLoss::FirstHalf) {
        // Of five changed pages the first two stay and the last three are lost, as if writing back
        // had stopped midway.
        lost.assign(changed.begin() + static_cast<std::ptrdiff_t>(changed.size() / 2),
                    changed.end());
    } else {
        // One draw per changed page, in page order, so the same seed loses the same pages again.
        std::bernoulli_distribution kept(0.5);
        for (const std::size_t page : changed) {
            if (!kept(random)) {
                lost.push_back(page);
            }
        }
    }
    std::string result = written;
    for (const std::size_t page : lost) {
        const std::size_t at = page * PageSize;
        const std::size_t length = std::min(PageSize, written.size() - at);
        // How much of the page the durable file had. With 5000 durable bytes, 8192 written and
        // page 1 lost, 904 old bytes come back and the other 3192 become zeros.
        const std::size_t old = at < durable.size() ? std::min(length, durable.size() - at) : 0;
        if (old > 0) {
            result.replace(at, old, durable, at, old);
        }
        // Bytes the last flush did not have read as zeros: the new length reached the disk, but
        // not the data.
        std::fill(result.begin() + static_cast<std::ptrdiff_t>(at + old),
                  result.begin() + static_cast<std::ptrdiff_t>(at + length), '\0');
    }
    return result;
}

std::string Normal(const std::string& path) {
    // With "/" between names on every system, as the model keeps them.
    std::string normal = fs::path(path).lexically_normal().generic_string();
    // Trailing slashes go, so that the root compares equal however it was given. A lone "/" stays.
    while (normal.size() > 1 && normal.back() == '/') {
        normal.pop_back();
    }
    return normal;
}

std::uint32_t ModeOf(const std::string& path) {
    // Takes the status of the entry itself, without following a link, and drops all but the
    // permission, set-id and sticky bits.
    return static_cast<std::uint32_t>(fs::symlink_status(path).permissions()) & 07777;
}

void Fail(const std::string& what) {
    // Thrown, not returned, so that a model out of step with the disk cannot pass for an ordinary
    // file error in the code under test.
    throw std::logic_error("CrashFileSystem: " + what);
}

} // namespace

// The stash must allow hard links from the root, so it has to be on the same volume. It must also
// lie outside the root, where Lay deletes every file, and must not yet hold the numbered names,
// since making a link over an existing one throws.
CrashFileSystem::CrashFileSystem(const std::string& root, const std::string& stash,
                                 FileSystem& inner)
    : inner_(inner), root_(Normal(fs::absolute(root).string())),
      stash_(Normal(fs::absolute(stash).string())), initial_(std::make_unique<Model>()) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        // The link test comes first because the other two follow a link and would report its
        // target.
        if (entry.is_symlink() || (!entry.is_directory() && !entry.is_regular_file())) {
            Fail("only folders and regular files are modelled: " + entry.path().string());
        }
        if (entry.is_regular_file()) {
            paths.push_back(fs::relative(entry.path(), root_).generic_string());
        }
    }
    // The order of a directory walk is unspecified. Sorting gives each file the same number in
    // every run over the same tree.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        const std::size_t file = initial_->Files.size();
        fs::create_hard_link(root_ + "/" + path, StashPath(file));
        Model::File model;
        model.Bytes = ReadFileBytes(root_ + "/" + path);
        model.Durable = model.Bytes;
        model.Mode = ModeOf(root_ + "/" + path);
        model.DurableMode = model.Mode;
        initial_->Files.push_back(model);
        initial_->Names[path] = file;
    }
    // What is there at the start counts as flushed, names included.
    initial_->DurableNames = initial_->Names;
    // The live model goes on from a copy. The initial one stays as it is, so that a replay can
    // start from it again.
    live_ = std::make_unique<Model>(*initial_);
    NoteStash();
    stashFolder_ = inner_.OpenFolder(stash_);
    if (stashFolder_ == InvalidHandle) {
        Fail("cannot open the stash " + stash_);
    }
}

CrashFileSystem::~CrashFileSystem() {
    inner_.CloseFolder(stashFolder_);
}

std::string CrashFileSystem::StashPath(std::size_t file) const {
    return stash_ + "/" + std::to_string(file);
}

// Serves only the text of logged calls. A file deleted while still open has no name left and is
// told by its number.
std::string CrashFileSystem::Describe(std::size_t file) const {
    for (const auto& [path, named] : live_->Names) {
        if (named == file) {
            return path;
        }
    }
    return "file " + std::to_string(file) + " without a name";
}

bool CrashFileSystem::PathBelowRoot(FolderHandle folder, const std::string& name,
                                    std::string& path) const {
    if (folder == WorkingFolder) {
        const std::string whole = Normal(fs::absolute(name).string());
        // The slash belongs to the comparison: with the root "/t/a", the path "/t/a/x" gives "x",
        // while "/t/ab" is outside. The root itself is refused too, as it has no name below
        // itself.
        if (whole.compare(0, root_.size() + 1, root_ + "/") != 0) {
            return false;
        }
        path = whole.substr(root_.size() + 1);
        return true;
    }
    const auto found = folders_.find(folder);
    // A folder opened outside the root is not in the map, so calls through it are not modelled.
    if (found == folders_.end()) {
        return false;
    }
    path = found->second.empty() ? name : found->second + "/" + name;
    return true;
}

// Null for handles that are not followed: files outside the root and those opened after the
// freeze.
CrashFileSystem::OpenFile* CrashFileSystem::Opened(FileHandle handle) {
    const auto found = files_.find(handle);
    return found == files_.end() ? nullptr : &found->second;
}

void CrashFileSystem::Note(Change change) {
    if (frozen_) {
        return;
    }
    log_.push_back(std::move(change));
    // Applies the entry in the log and not the argument, which has been moved from and whose
    // address would not last in Pending.
    live_->Apply(log_.back());
}

// A call that failed or went elsewhere still takes a place in the log, so crash points count calls
// and not just effects.
void CrashFileSystem::NoteNothing(const std::string& call) {
    Change change;
    change.Call = call;
    Note(std::move(change));
}

// Points start at 1, and point n is the moment before call n, whose entry has the index n - 1. One
// point past the last call stands for the finished run.
std::string CrashFileSystem::DescribePoint(int point) const {
    const std::string count = std::to_string(ChangingCalls());
    if (point > ChangingCalls()) {
        return "after all " + count + " changing calls";
    }
    return "before changing call " + std::to_string(point) + " of " + count + ", " +
           log_[static_cast<std::size_t>(point - 1)].Call;
}

std::size_t CrashFileSystem::NamesPendingAt(int point) const {
    std::size_t pending = 0;
    // At point n the calls 1 to n - 1 are done, so the last one has the index n - 2. For point 4
    // the walk goes over 2, 1 and 0 until it meets a SyncAll; for point 1 it does not start.
    for (int i = point - 2; i >= 0; --i) {
        const Kind kind = log_[static_cast<std::size_t>(i)].What;
        if (kind == Kind::SyncAll) {
            break;
        }
        pending += IsNameChange(kind) ? 1 : 0;
    }
    return pending;
}

CrashImage CrashFileSystem::ImageAt(int point, const CrashOutcome& outcome) {
    frozen_ = true;
    // The sweep asks for its points in order: go on from the last one.
    if (replayed_ == nullptr || point < replayedPoint_) {
        // Changes cannot be undone, so an earlier point than the last one means a replay from the
        // start.
        replayed_ = std::make_unique<Model>(*initial_);
        replayedPoint_ = 1;
    }
    for (; replayedPoint_ < point; ++replayedPoint_) {
        replayed_->Apply(log_[static_cast<std::size_t>(replayedPoint_ - 1)]);
    }
    const Model& model = *replayed_;
    CrashImage image;
    // Starts from the names that surely survived and adds the chosen pending changes in their
    // original order.
    image.Names = model.DurableNames;
    std::vector<std::uint32_t> modes;
    for (const Model::File& file : model.Files) {
        modes.push_back(file.DurableMode);
    }
    for (std::size_t i = 0; i < model.Pending.size(); ++i) {
        // Bit i keeps pending change i: NamesKept of 5 keeps the first and third of three. Changes
        // from the 65th on are kept, as there is no bit for them and a shift that far would be
        // undefined.
        if (i < 64 && ((outcome.NamesKept >> i) & 1) == 0) {
            continue;
        }
        // Writes to the local modes, not to the replayed model, which the next point goes on from.
        Model::ApplyName(*model.Pending[i], image.Names,
                         [&](std::size_t file, std::uint32_t mode) { modes[file] = mode; });
    }
    // Seeded anew for each image, and files are visited in the order of their names, so a point
    // and an outcome give the same image every time.
    std::mt19937 random(outcome.Seed);
    for (const auto& [path, file] : image.Names) {
        // A file with several names is worked out once, so all of them show the same surviving
        // bytes. Files left without a name are not in the image.
        if (image.Files.count(file) == 0) {
            const Model::File& model = replayed_->Files[file];
            image.Files[file] = {Survivor(model.Durable, model.Bytes, outcome.Loss, random),
                                 modes[file]};
        }
    }
    return image;
}

void CrashFileSystem::Lay(const CrashImage& image, Identities identities) {
    if (!files_.empty()) {
        Fail("a crash state is laid out only once every file is closed");
    }
    // The disk comes back as another device, as one plugged in elsewhere.
    ++deviceShift_;
    NoteStash();
    // The paths are gathered first because removing entries during the walk leaves it unspecified
    // what the walk still sees. Folders stay, as the model does not follow changes to them.
    std::vector<fs::path> present;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            present.push_back(entry.path());
        }
    }
    for (const fs::path& path : present) {
        // Takes away only this name. The link in the stash keeps the file and its inode number.
        fs::remove(path);
    }
    for (const auto& [file, content] : image.Files) {
        const std::string stashed = StashPath(file);
        // An earlier state may have left the file read-only, which would block the reading and
        // writing that follow.
        fs::permissions(stashed, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
        // Most files are as the last state left them: leave their pages clean.
        if (ReadFileBytes(stashed) != content.Bytes) {
            WriteFileBytes(stashed, content.Bytes);
        }
        // Comes after the bytes, since the mode of this state may itself forbid writing.
        fs::permissions(stashed, static_cast<fs::perms>(content.Mode));
    }
    for (const auto& [path, file] : image.Names) {
        if (identities == Identities::Kept) {
            // Another link to the stashed file, so the inode number is the one seen before the
            // crash.
            fs::create_hard_link(StashPath(file), root_ + "/" + path);
        } else {
            // A copy of the folder: the same names and bytes, every file a
            // new one, which may well get an inode number just freed.
            fs::copy_file(StashPath(file), root_ + "/" + path);
            fs::permissions(root_ + "/" + path, static_cast<fs::perms>(image.Files.at(file).Mode));
        }
    }
}

namespace {

// Megabytes go through it for every state a sweep looks at: four lanes of
// multiply and rotate keep it near memory speed, and tell apart any two
// contents that a crash can leave.
std::uint64_t HashBytes(const std::string& bytes) {
    constexpr std::uint64_t Prime = 0x9E3779B185EBCA87ull;
    std::uint64_t lanes[4] = {1, 2, 3, 4};
    std::size_t at = 0;
    // Each round takes 32 bytes, 8 for each lane. Of 70 bytes, two rounds take 64 and the last
    // loop takes the other 6 one by one.
    for (; at + 32 <= bytes.size(); at += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            // Copied, because the string's data need not be aligned for a 64-bit read. Words come
            // in the machine's own byte order, so hashes compare only between runs on the same
            // kind of machine.
            std::memcpy(&word, bytes.data() + at + 8 * lane, sizeof word);
            lanes[lane] = ((lanes[lane] ^ word) * Prime);
            lanes[lane] = (lanes[lane] << 31) | (lanes[lane] >> 33);
        }
    }
    // Starting from the length makes it count as well as the bytes.
    std::uint64_t hash = bytes.size();
    for (const std::uint64_t lane : lanes) {
        hash = (hash ^ lane) * Prime;
    }
    for (; at < bytes.size(); ++at) {
        hash = (hash ^ static_cast<std::uint8_t>(bytes[at])) * Prime;
    }
    return hash ^ (hash >> 29);
}

} // namespace

// Covers the names, which of them share a file, the bytes and the modes. The zero bytes between
// the fields keep "a" with 12 apart from "a1" with 2.
std::size_t CrashImage::Digest() const {
    std::string text;
    for (const auto& [path, file] : Names) {
        text += path + '\0' + std::to_string(file) + '\0';
    }
    for (const auto& [file, content] : Files) {
        text +=
            std::to_string(HashBytes(content.Bytes)) + '\0' + std::to_string(content.Mode) + '\0';
    }
    return std::hash<std::string>{}(text);
}

// Returns the first difference found, or an empty string. The walk over the disk finds what the
// model lacks or holds differently, and the second loop finds names gone from the disk. It
// compares the live model, which Lay does not change, so it speaks of the run before a state is
// laid out.
std::string CrashFileSystem::ModelDifference() const {
    std::set<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_directory()) {
            continue;
        }
        const std::string path = fs::relative(entry.path(), root_).generic_string();
        const auto found = live_->Names.find(path);
        if (found == live_->Names.end()) {
            return path + " is on the disk but not in the model";
        }
        const Model::File& model = live_->Files[found->second];
        // Equal bytes are not enough: the entry must be the very file in the stash, so a copy put
        // in its place is reported.
        if (!fs::equivalent(entry.path(), StashPath(found->second))) {
            return path + " is not the file the model holds for it";
        }
        if (ReadFileBytes(entry.path().string()) != model.Bytes) {
            return path + " holds other bytes than the model";
        }
        if (ModeOf(entry.path().string()) != model.Mode) {
            return path + " has other permissions than the model";
        }
        seen.insert(path);
    }
    for (const auto& [path, file] : live_->Names) {
        if (seen.count(path) == 0) {
            return path + " is in the model but not on the disk";
        }
    }
    return {};
}

FolderHandle CrashFileSystem::OpenFolder(const std::string& path) {
    const FolderHandle folder = inner_.OpenFolder(path);
    const std::string whole = Normal(fs::absolute(path).string());
    if (folder != InvalidHandle) {
        // The root is kept as the empty path and folders below it relative to it. Any other folder
        // is left out and so goes unmodelled.
        if (whole == root_) {
            folders_[folder] = "";
        } else if (whole.compare(0, root_.size() + 1, root_ + "/") == 0) {
            folders_[folder] = whole.substr(root_.size() + 1);
        }
    }
    return folder;
}

FolderHandle CrashFileSystem::OpenSubfolder(FolderHandle folder, const std::string& name) {
    const FolderHandle opened = inner_.OpenSubfolder(folder, name);
    const auto parent = folders_.find(folder);
    if (opened != InvalidHandle && parent != folders_.end()) {
        // Opening "." gives another handle to the same folder, so it takes the parent's path;
        // otherwise "b" in "a" becomes "a/b".
        folders_[opened] = name == "."              ? parent->second
                           : parent->second.empty() ? name
                                                    : parent->second + "/" + name;
    }
    return opened;
}

void CrashFileSystem::CloseFolder(FolderHandle folder) {
    // Must be forgotten, as the inner layer may give the number to another folder, whose calls
    // would then be logged under the old path.
    folders_.erase(folder);
    inner_.CloseFolder(folder);
}

FileHandle CrashFileSystem::OpenExisting(FolderHandle folder, const std::string& name,
                                         OpenAccess access) {
    // With ownerPermissions_ set, the layer itself enforces the owner's write permission. A plain
    // open for writing is refused, while Rewrite makes the file writable, opens it and puts the
    // attributes back.
    FileIdentity seen;
    if (ownerPermissions_ && access != OpenAccess::ReadOnly &&
        inner_.Identify(folder, name, seen) && seen.Regular && !OwnerMayWrite(seen.Attributes)) {
        if (access != OpenAccess::Rewrite) {
            errno = EACCES;
            return InvalidHandle;
        }
        // Goes through this class's own SetAttributes, so both changes of mode are logged and a
        // crash between them can be tried.
        SetAttributes(folder, name, WithOwnerWrite(seen.Attributes));
        // Switched off for the nested call, which then goes straight to the inner layer instead of
        // coming back to this branch.
        ownerPermissions_ = false;
        const FileHandle handle = OpenExisting(folder, name, access);
        ownerPermissions_ = true;
        const int error = errno;
        SetAttributes(folder, name, seen.Attributes);
        errno = error;
        return handle;
    }
    const FileHandle handle = inner_.OpenExisting(folder, name, access);
    std::string path;
    if (!frozen_ && handle != InvalidHandle && PathBelowRoot(folder, name, path)) {
        const auto found = live_->Names.find(path);
        // Such a file came into the folder behind the layer's back, so nothing computed from the
        // log would hold for it.
        if (found == live_->Names.end()) {
            Fail("opened " + path + ", which the model does not hold");
        }
        files_[handle] = OpenFile{found->second};
    }
    return handle;
}

FileHandle CrashFileSystem::Create(FolderHandle folder, const std::string& name) {
    if (frozen_) {
        return inner_.Create(folder, name);
    }
    const FileHandle handle = inner_.Create(folder, name);
    std::string path;
    if (handle == InvalidHandle || !PathBelowRoot(folder, name, path)) {
        // The failed call is logged too, and errno is put back because the logging may change it
        // before the caller looks.
        const int error = errno;
        NoteNothing("Create of " + name);
        errno = error;
        return handle;
    }
    const std::size_t file = live_->Files.size();
    // Linked at once, so that the file can be laid out again even after its only name has been
    // deleted.
    fs::create_hard_link(root_ + "/" + path, StashPath(file));
    NoteStash();
    files_[handle] = OpenFile{file};
    Change change;
    change.What = Kind::Create;
    change.File = file;
    change.Path = path;
    change.Call = "Create of " + path;
    Note(std::move(change));
    return handle;
}

std::int64_t CrashFileSystem::Seek(FileHandle handle, std::int64_t offset, SeekOrigin origin) {
    const std::int64_t result = inner_.Seek(handle, offset, origin);
    OpenFile* const open = Opened(handle);
    if (result >= 0 && open != nullptr) {
        // Write gets no offset, so the position is followed here and in Read to know where its
        // bytes will land.
        open->Position = result;
    }
    return result;
}

std::int32_t CrashFileSystem::Read(FileHandle handle, void* buffer, std::int32_t count) {
    const std::int32_t got = inner_.Read(handle, buffer, count);
    OpenFile* const open = Opened(handle);
    if (got > 0 && open != nullptr) {
        open->Position += got;
    }
    return got;
}

std::int32_t CrashFileSystem::Write(FileHandle handle, const void* buffer, std::int32_t count) {
    const std::int32_t written = inner_.Write(handle, buffer, count);
    const int error = errno;
    OpenFile* const open = Opened(handle);
    if (written <= 0 || open == nullptr) {
        NoteNothing("Write");
    } else {
        Change change;
        change.What = Kind::Write;
        change.File = open->File;
        change.At = open->Position;
        // Only the bytes that were really written go into the log, so a short write is modelled as
        // short.
        change.Bytes.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(written));
        change.Call = "Write of " + std::to_string(written) + " bytes at " +
                      std::to_string(open->Position) + " to " + Describe(open->File);
        open->Position += written;
        Note(std::move(change));
    }
    errno = error;
    return written;
}

std::string CrashFileSystem::BytesThrough(FileHandle handle, std::int64_t position) {
    FileIdentity identity;
    if (!inner_.Identify(handle, identity)) {
        Fail("cannot look at an open file");
    }
    std::string bytes(static_cast<std::size_t>(identity.Size), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        // Read in pieces of at most 1 MiB, since the count is a 32-bit number. A file of 2.5 MiB
        // takes three reads, and a short one is an error.
        const auto piece =
            static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (inner_.ReadAt(handle, static_cast<std::int64_t>(done), &bytes[done], piece) != piece) {
            Fail("cannot read an open file");
        }
        done += static_cast<std::size_t>(piece);
    }
    // Reading at an offset may have moved the position the caller counts on.
    inner_.Seek(handle, position, SeekOrigin::Begin);
    return bytes;
}

bool CrashFileSystem::WriteDirect(FileHandle handle, std::int64_t offset, const void* buffer,
                                  std::int64_t length) {
    const bool written = inner_.WriteDirect(handle, offset, buffer, length);
    const int error = errno;
    const OpenFile* const open = Opened(handle);
    if (open == nullptr) {
        NoteNothing("WriteDirect");
        errno = error;
        return written;
    }
    Change change;
    change.What = Kind::Write;
    // The offset comes from the caller, and the followed position stays where it was.
    change.File = open->File;
    change.At = offset;
    change.Call = "WriteDirect of " + std::to_string(length) + " bytes at " +
                  std::to_string(offset) + " to " + Describe(open->File);
    if (written) {
        change.Bytes.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
        Note(std::move(change));
    } else {
        // A failure may have left part of the bytes written: the model
        // takes whatever the file holds now, read through the handle itself,
        // since Windows lets no other open reach a file held without sharing.
        const std::string now = BytesThrough(handle, open->Position);
        if (now == live_->Files[open->File].Bytes) {
            NoteNothing(change.Call);
        } else {
            // The change takes everything from the offset to the end. If the file ends before the
            // offset, it starts at the end instead, because substr throws beyond it: 100 bytes and
            // an offset of 4096 give an empty change at 100.
            const auto at = std::min(now.size(), static_cast<std::size_t>(offset));
            change.At = static_cast<std::int64_t>(at);
            change.Bytes = now.substr(at);
            Note(std::move(change));
        }
    }
    errno = error;
    return written;
}

bool CrashFileSystem::PunchHole(FileHandle handle, std::int64_t offset, std::int64_t length) {
    const bool punched = inner_.PunchHole(handle, offset, length);
    const int error = errno;
    const OpenFile* const open = Opened(handle);
    const std::string call = "PunchHole of " + std::to_string(length) + " bytes at " +
                             std::to_string(offset) +
                             (open != nullptr ? " in " + Describe(open->File) : std::string());
    // A refused hole leaves the bytes as they were.
    const std::size_t size = open != nullptr ? live_->Files[open->File].Bytes.size() : 0;
    // A hole that starts at or past the end changes no byte. Logged as a write it would make the
    // model's file longer than the real one.
    if (!punched || open == nullptr || static_cast<std::size_t>(offset) >= size) {
        NoteNothing(call);
    } else {
        // The length stays: a hole never reaches past the end.
        Change change;
        change.What = Kind::Write;
        change.File = open->File;
        change.At = offset;
        // A hole is modelled as a write of zeros, cut at the end of the file: 4096 bytes at 8192
        // in a file of 10000 make 1808 zeros.
        change.Bytes.assign(std::min(static_cast<std::size_t>(length),
                                     size - static_cast<std::size_t>(offset)),
                            '\0');
        change.Call = call;
        Note(std::move(change));
    }
    errno = error;
    return punched;
}

// Not logged, since closing changes nothing on the disk and makes nothing durable.
void CrashFileSystem::Close(FileHandle handle) {
    files_.erase(handle);
    inner_.Close(handle);
}

void CrashFileSystem::CloseAll(const std::vector<FileHandle>& handles) {
    // One by one, in order, so that a sweep meets the same calls every time.
    for (const FileHandle handle : handles) {
        Close(handle);
    }
}

bool CrashFileSystem::Sync(FileHandle handle) {
    const OpenFile* const open = Opened(handle);
    if (open == nullptr) {
        NoteNothing("Sync");
        return inner_.Sync(handle);
    }
    // For a followed file the flush happens only in the model, and the inner layer is not asked.
    // What survives a crash is decided by the log, not by the real disk.
    Change change;
    change.What = Kind::Sync;
    change.File = open->File;
    change.Call = "Sync of " + Describe(open->File);
    Note(std::move(change));
    return true;
}

bool CrashFileSystem::SyncAll(FolderHandle folder) {
    if (folders_.count(folder) == 0) {
        NoteNothing("SyncAll");
        return inner_.SyncAll(folder);
    }
    // The folder only has to be one below the root. The change covers all files, modes and names
    // in the model, not just those in that folder.
    Change change;
    change.What = Kind::SyncAll;
    change.Call = "SyncAll";
    Note(std::move(change));
    return true;
}

bool CrashFileSystem::Reserve(FileHandle handle, std::int64_t size) {
    const bool reserved = inner_.Reserve(handle, size);
    const int error = errno;
    const OpenFile* const open = Opened(handle);
    FileIdentity identity;
    // Where the file system cannot allocate ahead, reserving grows the file.
    if (open != nullptr && inner_.Identify(handle, identity) &&
        static_cast<std::size_t>(identity.Size) != live_->Files[open->File].Bytes.size()) {
        Change change;
        change.What = Kind::Resize;
        change.File = open->File;
        // Takes the real size after the call, not the requested one, so growth is logged even when
        // the call reported a failure.
        change.At = identity.Size;
        change.Call = "Reserve of " + std::to_string(size) + " bytes for " + Describe(open->File);
        Note(std::move(change));
    } else {
        NoteNothing("Reserve of " + std::to_string(size) + " bytes");
    }
    errno = error;
    return reserved;
}

bool CrashFileSystem::Truncate(FileHandle handle, std::int64_t size) {
    const bool truncated = inner_.Truncate(handle, size);
    const int error = errno;
    const OpenFile* const open = Opened(handle);
    if (!truncated || open == nullptr) {
        NoteNothing("Truncate");
    } else {
        Change change;
        change.What = Kind::Resize;
        change.File = open->File;
        // Resize serves both ways: the model cuts the bytes or adds zeros. The followed position
        // does not move.
        change.At = size;
        change.Call = "Truncate to " + std::to_string(size) + " of " + Describe(open->File);
        Note(std::move(change));
    }
    errno = error;
    return truncated;
}

void CrashFileSystem::AsOnTheDisk(FileIdentity& identity) const {
    // The stash's own link is the layer's, not the disk's.
    if (stashInodes_.count(identity.Inode) != 0 && identity.Links > 0) {
        // A file with one name has two links on the disk because of the stash, and the caller must
        // see one.
        --identity.Links;
    }
    // The shift grows with each Lay, so a device number remembered from before no longer matches.
    identity.Device += deviceShift_;
}

// Must run after every link added to the stash, or the new file would show one link too many. It
// asks the inner layer directly, as this class's own Identify would already correct the result.
void CrashFileSystem::NoteStash() {
    stashInodes_.clear();
    for (const auto& entry : fs::directory_iterator(stash_)) {
        FileIdentity info;
        if (inner_.Identify(WorkingFolder, entry.path().string(), info)) {
            stashInodes_.insert(info.Inode);
        }
    }
}

bool CrashFileSystem::Identify(FileHandle handle, FileIdentity& identity) {
    const bool known = inner_.Identify(handle, identity);
    AsOnTheDisk(identity);
    return known;
}

bool CrashFileSystem::Identify(FolderHandle folder, const std::string& name,
                               FileIdentity& identity) {
    const bool known = inner_.Identify(folder, name, identity);
    AsOnTheDisk(identity);
    return known;
}

std::uint32_t CrashFileSystem::GetAttributes(FolderHandle folder, const std::string& name) {
    return inner_.GetAttributes(folder, name);
}

bool CrashFileSystem::SetAttributes(FolderHandle folder, const std::string& name,
                                    std::uint32_t attributes) {
    const bool set = inner_.SetAttributes(folder, name, attributes);
    const int error = errno;
    std::string path;
    if (!set || frozen_ || !PathBelowRoot(folder, name, path)) {
        NoteNothing("SetAttributes of " + name);
    } else {
        Change change;
        change.What = Kind::Chmod;
        const auto found = live_->Names.find(path);
        if (found == live_->Names.end()) {
            Fail("changed the permissions of " + path + ", which the model does not hold");
        }
        change.File = found->second;
        // The same bits that ModeOf keeps, so that the two can be compared.
        change.Mode = attributes & 07777;
        change.Call = "SetAttributes of " + path;
        Note(std::move(change));
    }
    errno = error;
    return set;
}

bool CrashFileSystem::Delete(FolderHandle folder, const std::string& name) {
    std::string path;
    const bool below = !frozen_ && PathBelowRoot(folder, name, path);
    // Looked up before the delete but used after it. That works because the live model changes
    // only in Note, by which time the file number has been copied out.
    const auto named = below ? live_->Names.find(path) : live_->Names.end();
    const bool deleted = inner_.Delete(folder, name);
    const int error = errno;
    if (!deleted || named == live_->Names.end()) {
        NoteNothing("Delete of " + name);
    } else {
        Change change;
        change.What = Kind::Unlink;
        // The number goes along with the path, so that a replay removes the name only while it
        // still belongs to this file.
        change.File = named->second;
        change.Path = path;
        change.Call = "Delete of " + path;
        Note(std::move(change));
    }
    errno = error;
    return deleted;
}

// From here on the calls only look or ask, so they go straight through: they are not logged and
// give no crash points.
bool CrashFileSystem::DirectoryExists(const std::string& path) {
    return inner_.DirectoryExists(path);
}

bool CrashFileSystem::FindFirst(FolderHandle folder, const std::string& mask, TSearchRec& rec) {
    return inner_.FindFirst(folder, mask, rec);
}

bool CrashFileSystem::FindNext(TSearchRec& rec) {
    return inner_.FindNext(rec);
}

void CrashFileSystem::FindClose(TSearchRec& rec) {
    inner_.FindClose(rec);
}

double CrashFileSystem::Now() {
    return inner_.Now();
}

std::uint64_t CrashFileSystem::Counter() {
    return inner_.Counter();
}

// Passed on as it comes, so a run that must repeat exactly needs an inner layer that gives the
// same bytes again.
bool CrashFileSystem::RandomBytes(void* buffer, std::size_t count) {
    return inner_.RandomBytes(buffer, count);
}
