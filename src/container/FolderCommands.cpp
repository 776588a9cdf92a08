#include "FolderCommands.h"

#include "ContainerFormat.h"
#include "FolderChoice.h"
#include "Journal.h"
#include "JournalBatch.h"
#include "DigestFile.h"
#include "FileSystem.h"
#include "VEKFile.h"
#include "Translatable.h"
#include "VEKFileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Container;


// Tells the watcher, if there is one, how far the file in progress has come.
void At(CommandProgress* progress, FileStep step, std::int64_t done, std::int64_t total) {
    if (progress != nullptr) {
        progress->FileAt(step, done, total);
    }
}

// Tells the watcher how far the transform of a block of length bytes has
// come, as done of the step's total; nothing without a watcher.
TransformProgress Transforming(CommandProgress* progress, FileStep step, std::int64_t total,
                               std::int64_t length) {
    if (progress == nullptr) {
        return {};
    }
    return [=](std::int64_t done) {
        At(progress, step, length > 0 ? done * total / length : total, total);
    };
}

// A big block is read a piece at a time, so that a watcher hears of it.
constexpr std::int32_t ReadPiece = std::int32_t{16} << 20;

bool StartsWithSignature(VEKFile& file) {
    char probe[SignatureLength];
    file.Read(probe, SignatureLength, 0);
    return std::memcmp(probe, Signature, SignatureLength) == 0;
}

void WriteSalt(std::uint8_t* salt) {
    const double timeStamp = Platform().Now();
    std::memcpy(salt, &timeStamp, sizeof timeStamp);
    CounterFraction().ToBytes(salt + (CounterOffset - TimeStampOffset));
    std::uint8_t* filler = salt + (FillerOffset - TimeStampOffset);
    if (!Platform().RandomBytes(filler, FillerLength)) {
        std::memset(filler, 0, FillerLength);
    }
}

// How many names of a file the walk has met inside the chosen folder, and,
// for a file met again by its path, which file it was then.
struct MetLinks {
    std::uint64_t Count = 1;
    const FileIdentity* Was = nullptr;
};

// Why a file just opened is not to change through this name: it is not the
// file the walk met there, or it has a name the walk has not met, which may
// lie outside the chosen folder.
std::optional<FileOutcome> CheckLinks(const FileIdentity& now, const MetLinks& met) {
    if (met.Was != nullptr && (now.Device != met.Was->Device || now.Inode != met.Was->Inode)) {
        return FileOutcome::ChangedMeanwhile;
    }
    if (now.Links > met.Count) {
        return FileOutcome::LinksOutside;
    }
    return std::nullopt;
}

// Makes the memory for one file's block. A file too large for the memory
// there is is that file's failure alone; memory that fails anywhere else
// ends the command.
bool MadeBlock(BlockBuffer& memory, std::size_t length) {
    try {
        memory = BlockBuffer(length);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A container read whole into memory. A big one is placed so that its
// plaintext starts on a page of its own: it then goes to the disk past the
// page cache.
class ContainerInMemory {
public:
    // False when there is not enough memory for it.
    bool Allocate(std::int64_t length) {
        Length = length;
        Start = length - HeaderLength >= DirectWriteLength ? DirectAlignment - HeaderLength : 0;
        return MadeBlock(Memory, static_cast<std::size_t>(Start + length));
    }
    std::uint8_t* Bytes() const { return Memory.get() + Start; }
    std::uint8_t* Block() const { return Bytes() + BlockPosition; }
    std::int32_t BlockLength() const { return static_cast<std::int32_t>(Length - BlockPosition); }
    std::int64_t PlaintextLength() const { return Length - HeaderLength; }

    BlockBuffer Memory;
    std::int64_t Start = 0;
    std::int64_t Length = 0;
};

// Opens a file that is to be rewritten in place. One that its owner may
// not write is opened for reading alone, and writeLent says so: write
// permission is lent only for the rewrite, once the record that can give
// it back is on stable storage (Batch::Apply).
FileHandle OpenForRewrite(const FileInFolder& where, bool& writeLent) {
    writeLent = false;
    FileSystem& fs = Platform();
    const FileHandle handle = fs.OpenExisting(where.Folder, where.Name, OpenAccess::ReadWrite);
    if (handle != InvalidHandle || errno != EACCES) {
        return handle;
    }
    FileIdentity seen;
#ifdef _WIN32
    // Whoever may change the attributes may lend write permission.
    const bool mayLend = fs.Identify(where.Folder, where.Name, seen);
#else
    const bool mayLend = fs.Identify(where.Folder, where.Name, seen) && seen.OwnedByUser;
#endif
    if (!mayLend || !seen.Regular || OwnerMayWrite(seen.Attributes)) {
        errno = EACCES;
        return InvalidHandle;
    }
    writeLent = true;
    return fs.OpenExisting(where.Folder, where.Name, OpenAccess::ReadOnly);
}

// Opens a container and reads it whole. Returns the outcome when the file
// is no container to open; nothing when it is, with the container still
// open and held in container and what it was when opened in before.
// A file that is to change (met is set) must pass CheckLinks first; it is
// opened as OpenForRewrite opens it, which sets writeLent.
std::optional<FileOutcome> ReadContainer(const FileInFolder& where, ContainerInMemory& result,
                                         FileHandle& container, FileIdentity& before,
                                         const MetLinks* met, bool& writeLent,
                                         CommandProgress* progress) {
    container = 0;
    writeLent = false;
    const FileHandle handle =
        met != nullptr ? OpenForRewrite(where, writeLent)
                       : Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        return OpenFailure(where, errno);
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    if (!Platform().Identify(handle, before)) {
        RaiseFileError("fstat", errno);
    }
    At(progress, FileStep::Reading, 0, file.Size);
    if (file.Size < HeaderLength || !StartsWithSignature(file)) {
        return FileOutcome::NotEncrypted;
    }
    if (file.Size - BlockPosition > MaxBlockLength) {
        return FileOutcome::WrongSize;
    }
    if (met != nullptr) {
        if (const auto refused = CheckLinks(before, *met)) {
            return refused;
        }
    }
    if (!result.Allocate(file.Size)) {
        return FileOutcome::TooLargeForMemory;
    }
    for (std::int64_t done = 0; done < result.Length;) {
        const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(result.Length - done, ReadPiece));
        file.Read(result.Bytes() + done, piece, done);
        done += piece;
        At(progress, FileStep::Reading, done, file.Size);
    }
    container = file.Release();
    return std::nullopt;
}

// Deciphers a container read whole and checks its digest, telling the
// watcher how far each has come in bytes of the block.
bool Decipher(const ContainerInMemory& read, const VEKCrypt& passwordCrypt, VEKCrypt& checkCrypt,
              CommandProgress* progress) {
    const std::int64_t total = read.BlockLength();
    At(progress, FileStep::Deciphering, 0, total);
    BlockProgress told;
    if (progress != nullptr) {
        told = [&](bool checking, std::int64_t done) {
            At(progress, checking ? FileStep::Checking : FileStep::Deciphering, done, total);
        };
    }
    return DecipherBlock(read.Block(), read.BlockLength(), passwordCrypt, checkCrypt, told);
}

// Encrypt's walk step: the file digested, its container built in memory
// and put into the record of its folder. Returns the outcome when the file
// is not to change; nothing when the change is ready, the file held.
std::optional<FileOutcome> PrepareEncrypt(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                          Extended seed, Batch& batch, FolderHandle batchFolder,
                                          std::unique_ptr<PendingRewrite>& change,
                                          const MetLinks& met, CommandProgress* progress) {
    change = std::make_unique<PendingRewrite>();
    const FileHandle handle =
        Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadWrite);
    if (handle == InvalidHandle) {
        return OpenFailure(where, errno);
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    if (!Platform().Identify(handle, change->Before)) {
        RaiseFileError("fstat", errno);
    }
    const std::int64_t n = file.Size;
    if (n < 0) {
        RaiseFileError("seek", errno);
    }
    At(progress, FileStep::Reading, 0, n);
    if (n > WriterProbeAbove && StartsWithSignature(file)) {
        return FileOutcome::AlreadyEncrypted;
    }
    if (n > MaxPlaintextLength) {
        return FileOutcome::TooLargeForContainer;
    }
    if (const auto refused = CheckLinks(change->Before, met)) {
        return refused;
    }
    change->Name = where.Name;
    change->Folder = batchFolder;
    change->Outcome = FileOutcome::Encrypted;
    change->NewLength = n + HeaderLength;
    if (!MadeBlock(change->Memory, static_cast<std::size_t>(change->NewLength))) {
        return FileOutcome::TooLargeForMemory;
    }
    std::uint8_t* const container = change->Memory.get();
    std::uint8_t* const block = container + BlockPosition;
    const auto blockLength = static_cast<std::int32_t>(n + PlaintextOffset);
    std::memcpy(container, Signature, SignatureLength);
    // One pass over the file both digests the plaintext and copies it into
    // the block: a big file is read from the disk once instead of twice.
    // Once the last byte is read the rest of the digest of the copy follows.
    std::function<void(std::int64_t)> reading;
    std::function<void(std::int64_t)> checking;
    if (progress != nullptr) {
        reading = [&](std::int64_t read) { At(progress, FileStep::Reading, read, n); };
        checking = [&](std::int64_t digested) { At(progress, FileStep::Checking, digested, n); };
    }
    const std::unique_ptr<std::uint8_t[]> digest = DigestFile(
        file, DigestLength, DigestRounds, 0, n, seed, block + PlaintextOffset, reading, checking);
    std::memcpy(block + DigestOffset, digest.get(), DigestLength);
    WriteSalt(block + TimeStampOffset);
    At(progress, FileStep::Enciphering, 0, n);
    passwordCrypt.Encrypt(block, blockLength, CipherRounds,
                          Transforming(progress, FileStep::Enciphering, n, blockLength));

    change->File = file.Release();
    if (!batch.Record(*change, container, change->NewLength)) {
        return FileOutcome::NoRecord;
    }
    // A small container is read back from the page cache for the rewrite;
    // a big one went past it and stays in memory.
    if (change->NewLength < DirectWriteLength) {
        change->NewBytesInRecord = true;
        change->Memory = BlockBuffer();
    }
    return std::nullopt;
}

// Decrypt's walk step: the container read, put into the record of its
// folder as it is, then deciphered and checked in memory. Returns the
// outcome when the file is not to change and no record names it; nothing
// when the change is ready (or a wrong password found after the record got
// the container), the file held.
std::optional<FileOutcome> PrepareDecrypt(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                          VEKCrypt& checkCrypt, Batch& batch,
                                          FolderHandle batchFolder,
                                          std::unique_ptr<PendingRewrite>& change,
                                          const MetLinks& met, CommandProgress* progress) {
    ContainerInMemory read;
    change = std::make_unique<PendingRewrite>();
    bool writeLent = false;
    if (const auto refused =
            ReadContainer(where, read, change->File, change->Before, &met, writeLent, progress)) {
        return *refused;
    }
    change->Name = where.Name;
    change->Folder = batchFolder;
    if (writeLent) {
        change->WriteLentFrom = change->Before.Attributes;
    }
    if (!batch.Record(*change, read.Bytes(), read.Length)) {
        return FileOutcome::NoRecord;
    }
    if (!Decipher(read, passwordCrypt, checkCrypt, progress)) {
        change->Outcome = FileOutcome::WrongPassword;
        change->Rewrites = false;
        return std::nullopt;
    }
    change->Outcome = FileOutcome::Decrypted;
    change->NewOffset = read.Start + HeaderLength;
    change->NewLength = read.PlaintextLength();
    change->Memory = std::move(read.Memory);
    return std::nullopt;
}

FileOutcome TestContainer(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                          VEKCrypt& checkCrypt, CommandProgress* progress) {
    ContainerInMemory read;
    FileHandle container = 0;
    FileIdentity before;
    bool writeLent = false;
    if (const auto refused =
            ReadContainer(where, read, container, before, nullptr, writeLent, progress)) {
        return *refused;
    }
    Platform().Close(container);
    return Decipher(read, passwordCrypt, checkCrypt, progress) ? FileOutcome::TestSuccessful
                                                               : FileOutcome::WrongPassword;
}

// Runs a per-file procedure on a file given by its whole path as a name in
// its own folder, the way the walk gives every file.
template <typename Procedure>
FileOutcome InItsFolder(const FileInFolder& file, Procedure procedure) {
    if (file.Folder != WorkingFolder) {
        return procedure(file);
    }
    const std::size_t slash = file.Name.find_last_of(PathSeparators);
    // A root keeps its separator: "/", or "C:\" on Windows.
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0 || file.Name[slash - 1] == ':'
                                       ? file.Name.substr(0, slash + 1)
                                       : file.Name.substr(0, slash);
    const FolderHandle folder = Platform().OpenFolder(folderPath);
    if (folder == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    try {
        const FileOutcome outcome = procedure(FileInFolder{folder, file.Name.substr(slash + 1)});
        Platform().CloseFolder(folder);
        return outcome;
    } catch (...) {
        Platform().CloseFolder(folder);
        throw;
    }
}

struct CommandTexts {
    const char* Title; // the chooser's, which the window translates
    const char* Heading;
};

CommandTexts TextsOf(FolderCommand command) {
    switch (command) {
    case FolderCommand::Encrypt:
        return {QT_TRANSLATE_NOOP("FolderCommands", "Encrypt folder"), "Encrypting folder - "};
    case FolderCommand::Decrypt:
        return {QT_TRANSLATE_NOOP("FolderCommands", "Decrypt folder"), "Decrypting folder - "};
    case FolderCommand::Test:
        break;
    }
    return {QT_TRANSLATE_NOOP("FolderCommands", "Test folder"), "Test folder - "};
}

void Report(CommandEnvironment& environment, FileOutcome outcome, const std::string& path) {
    environment.Log.AppendLine(LogLine(outcome, path));
    if (environment.Observer != nullptr) {
        environment.Observer->FileDone(outcome, path);
    }
}

// The lines of a command, logged on the thread that runs it whichever
// thread a step reported them from, in the order they came.
class Lines {
public:
    explicit Lines(CommandEnvironment& environment)
        : Environment(environment), Home(std::this_thread::get_id()) {}

    void Add(FileOutcome outcome, const std::string& path) {
        if (std::this_thread::get_id() == Home) {
            Flush();
            Report(Environment, outcome, path);
            return;
        }
        const std::lock_guard<std::mutex> lock(Guard);
        Waiting.emplace_back(outcome, path);
    }

    void Flush() {
        std::vector<std::pair<FileOutcome, std::string>> lines;
        {
            const std::lock_guard<std::mutex> lock(Guard);
            lines.swap(Waiting);
        }
        for (const auto& [outcome, path] : lines) {
            Report(Environment, outcome, path);
        }
    }

private:
    CommandEnvironment& Environment;
    const std::thread::id Home;
    std::mutex Guard;
    std::vector<std::pair<FileOutcome, std::string>> Waiting;
};

bool Refused(const CommandEnvironment& environment, const std::string& folder) {
    return environment.IsRefusedFolder ? environment.IsRefusedFolder(folder)
                                       : IsSystemFolder(folder);
}

// Runs a long step of a command on the environment's runner, if it has one.
void RunStep(CommandEnvironment& environment, const std::function<void()>& work,
             std::int64_t size) {
    if (environment.Steps != nullptr) {
        environment.Steps->Run(work, size);
    } else {
        work();
    }
}

// A folder the walk could not read leaves its files as they are: say so,
// or the user would believe them handled.
void ReportFoldersNotListed(VEKFileSearch& search, Batch& batch) {
    for (const std::string& folder : search.FoldersNotListed) {
        batch.AddDone(FileOutcome::FolderNotListed, folder);
    }
    search.FoldersNotListed.clear();
}

} // namespace

FileOutcome OpenFailure(const FileInFolder& file, int error) {
    FileIdentity seen;
    if (Platform().Identify(file.Folder, file.Name, seen) && !seen.Regular) {
        return FileOutcome::NotRegular;
    }
    switch (error) {
    case EACCES:
    case EPERM: {
        // Refused to write, or to read at all: only the first leaves a
        // file whose bytes anyone could check.
        const FileHandle readable = Platform().OpenExisting(file.Folder, file.Name,
                                                            OpenAccess::ReadOnly);
        if (readable == InvalidHandle) {
            return errno == EACCES || errno == EPERM ? FileOutcome::Unreadable
                                                     : FileOutcome::ReadOnly;
        }
        Platform().Close(readable);
        return FileOutcome::ReadOnly;
    }
    case EROFS:
        return FileOutcome::ReadOnly;
    case EWOULDBLOCK:
        return FileOutcome::Held;
    case ELOOP:
        // Opened through a link the entry did not show as one.
        return FileOutcome::NotRegular;
    default:
        return FileOutcome::OpenError;
    }
}

// Runs one file's procedure as a batch of its own, committed before it returns.
template <typename Prepare> FileOutcome OneFileBatch(const FileInFolder& where, Prepare prepare) {
    FileOutcome result = FileOutcome::OpenError;
    Batch batch([&](FileOutcome outcome, const std::string&) { result = outcome; });
    const FolderHandle held = batch.HoldFolder(where.Folder, "");
    std::unique_ptr<PendingRewrite> change;
    if (const auto final = prepare(batch, held, change)) {
        return *final;
    }
    batch.AddPending(std::move(change));
    batch.CommitLast();
    return result;
}

FileOutcome EncryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt, Extended seed) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        return OneFileBatch(where, [&](Batch& batch, FolderHandle held, auto& change) {
            return PrepareEncrypt(where, passwordCrypt, seed, batch, held, change, {}, nullptr);
        });
    });
}

FileOutcome DecryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                        VEKCrypt& checkCrypt) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        return OneFileBatch(where, [&](Batch& batch, FolderHandle held, auto& change) {
            return PrepareDecrypt(where, passwordCrypt, checkCrypt, batch, held, change, {},
                                  nullptr);
        });
    });
}

FileOutcome TestFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                     VEKCrypt& checkCrypt) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        return TestContainer(where, passwordCrypt, checkCrypt, nullptr);
    });
}

RecordsBelow FilesOnRecord(const std::string& folder) {
    VEKCrypt unused;
    RecordsBelow found;
    Journal::Recovery listing(unused, unused, Journal::RecoveryMode::List,
                              [&](FileOutcome outcome, const std::string& path) {
                                  if (outcome == FileOutcome::NeedsRecovery) {
                                      found.Files.push_back(path);
                                  } else if (outcome == FileOutcome::RecordNotTrusted) {
                                      found.Untrusted.push_back(path);
                                  }
                              });
    listing.Run(folder);
    return found;
}

void ResolveRecords(RecordChoice choice, const std::string& folder,
                    CommandEnvironment& environment) {
    if (Refused(environment, folder)) {
        environment.Chooser.FolderRefused(folder);
        return;
    }
    Batch::CommitRunning();
    environment.Log.AppendLine(
        (choice == RecordChoice::PutBack ? "Putting containers back - " : "Discarding records - ") +
        ShownPath(folder));
    Lines lines(environment);
    Journal::Recovery resolving(
        environment.PasswordCrypt, environment.CheckCrypt,
        choice == RecordChoice::PutBack ? Journal::RecoveryMode::PutBackAll
                                        : Journal::RecoveryMode::Discard,
        [&](FileOutcome outcome, const std::string& path) { lines.Add(outcome, path); });
    try {
        RunStep(environment, [&] { resolving.Run(folder); }, -1);
    } catch (...) {
        lines.Flush();
        environment.FileInProgress = resolving.FileInProgress();
        throw;
    }
    lines.Flush();
    environment.Log.AppendLine("");
}

void CommitRunningCommands() {
    Batch::CommitRunning();
}

bool IsFileEntry(const VEKFileSearch& search) {
    const std::string& name = search.SearchRec.Name;
    return name != "." && name != ".." && (search.SearchRec.Attr & faDirectory) == 0 &&
           !Journal::IsReservedName(name);
}

namespace {

// Counts the regular files from the walk's current entry on (or from the
// next, fromNext), opening none:
// those a stopped command never reached. Files on record were reported
// already. The count is what can be known: a folder that cannot be listed
// adds nothing.
std::uint64_t CountRest(VEKFileSearch& search, bool fromNext,
                        const std::set<std::string>& unsettled) {
    std::uint64_t count = 0;
    try {
        for (bool more = !fromNext || search.Next(); more; more = search.Next()) {
            FileIdentity seen;
            if (IsFileEntry(search) &&
                unsettled.count(WithBackslash(search.CurrentFolder) + search.SearchRec.Name) == 0 &&
                Platform().Identify(search.CurrentFolderHandle, search.SearchRec.Name, seen) &&
                seen.Regular) {
                ++count;
            }
        }
    } catch (...) {
    }
    search.FoldersNotListed.clear();
    return count;
}

// A file with more than one name, put aside until the walk has met every
// name it will meet: only a file whose every name lies inside the chosen
// folder may change, and then once, through the first.
struct LinkedFile {
    FileIdentity Identity;
    // Each name's folder (as the walk showed it) and name, in the order met.
    std::vector<std::pair<std::string, std::string>> Names;
};

} // namespace

void RunFolderCommand(FolderCommand command, CommandEnvironment& environment) {
    const CommandTexts texts = TextsOf(command);
    const std::optional<std::string> folder = environment.Chooser.ChooseFolder(texts.Title);
    if (!folder || !Platform().DirectoryExists(*folder)) {
        return;
    }
    if (Refused(environment, *folder)) {
        environment.Chooser.FolderRefused(*folder);
        return;
    }
    if (command != FolderCommand::Test && !environment.Chooser.ConfirmChange(command, *folder)) {
        return;
    }
    // A command started from the message pump of a running one must not
    // meet that one's files half-done.
    Batch::CommitRunning();
    environment.Folder = *folder;
    environment.Unsettled.clear();
    environment.NotReached = 0;
    environment.Log.AppendLine(texts.Heading + ShownPath(*folder));
    CommandProgress* const progress = environment.Progress;
    if (progress != nullptr) {
        progress->WalkStarted(command, *folder);
    }
    Lines lines(environment);
    const auto report = [&](FileOutcome outcome, const std::string& path) {
        lines.Add(outcome, path);
    };
    const auto step = [&](const std::function<void()>& work, std::int64_t size = -1) {
        try {
            RunStep(environment, work, size);
        } catch (...) {
            lines.Flush();
            throw;
        }
        lines.Flush();
    };
    // What a command cut short left comes first: the walk must not meet
    // its files half-done. Test only looks.
    Journal::Recovery recovery(environment.PasswordCrypt, environment.CheckCrypt,
                               command == FolderCommand::Test ? Journal::RecoveryMode::Look
                                                              : Journal::RecoveryMode::Repair,
                               report);
    // A command that an error ends says so in its log, and closes it.
    const auto failed = [&] {
        environment.Log.AppendLine(std::string(FailedMessage) + ShownPath(*folder));
        environment.Log.AppendLine("");
    };
    try {
        step([&] {
            try {
                recovery.Run(*folder);
            } catch (...) {
                environment.FileInProgress = recovery.FileInProgress();
                throw;
            }
        });
    } catch (...) {
        failed();
        throw;
    }
    const std::set<std::string>& unsettled = recovery.Unsettled();
    environment.Unsettled.assign(unsettled.begin(), unsettled.end());

    Batch batch(report);
    const auto commit = [&] {
        At(progress, FileStep::Writing, 0, 0);
        batch.CommitLast();
    };
    // Files with more than one name, by identity, in the order first met.
    std::vector<LinkedFile> linked;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> linkedAt;
    std::size_t linkedDone = 0;
    // Handles one file through the name given: in the walk a file with
    // more names than met is put aside; met says how many were.
    const auto handle = [&](const FileInFolder& file, FolderHandle batchFolder,
                            const std::string& folderPath, const MetLinks& met) {
        const std::string path = WithBackslash(folderPath) + file.Name;
        std::optional<FileOutcome> final;
        std::unique_ptr<PendingRewrite> change;
        switch (command) {
        case FolderCommand::Encrypt:
            final = PrepareEncrypt(file, environment.PasswordCrypt, environment.Seed, batch,
                                   batchFolder, change, met, progress);
            break;
        case FolderCommand::Decrypt:
            final = PrepareDecrypt(file, environment.PasswordCrypt, environment.CheckCrypt, batch,
                                   batchFolder, change, met, progress);
            break;
        case FolderCommand::Test:
            final = TestContainer(file, environment.PasswordCrypt, environment.CheckCrypt,
                                  progress);
            break;
        }
        if (final == FileOutcome::LinksOutside && met.Was == nullptr) {
            const FileIdentity& seen = change->Before;
            const auto [at, first] =
                linkedAt.try_emplace({seen.Device, seen.Inode}, linked.size());
            if (first) {
                linked.push_back({seen, {}});
            }
            linked[at->second].Names.emplace_back(folderPath, file.Name);
        } else if (final) {
            batch.AddDone(*final, path);
        } else {
            change->Path = path;
            batch.AddPending(std::move(change));
        }
    };
    // A file whose every name the walk met, through its first name; the
    // others say so.
    const auto handleLinked = [&](const LinkedFile& file) {
        const auto& [folderPath, name] = file.Names.front();
        // Its folder again by its path: the identity checked on opening
        // makes sure that it is the file met there.
        const FolderHandle opened = Platform().OpenFolder(folderPath);
        if (opened == InvalidHandle) {
            batch.AddDone(FileOutcome::OpenError, WithBackslash(folderPath) + name);
        } else {
            try {
                const FolderHandle held = batch.HoldFolder(opened, folderPath);
                handle(FileInFolder{held, name}, held, folderPath,
                       MetLinks{file.Names.size(), &file.Identity});
            } catch (...) {
                Platform().CloseFolder(opened);
                throw;
            }
            Platform().CloseFolder(opened);
        }
        for (std::size_t i = 1; i < file.Names.size(); ++i) {
            batch.AddDone(FileOutcome::HandledWithOtherName,
                          WithBackslash(file.Names[i].first) + file.Names[i].second);
        }
    };
    const auto stopRequested = [&] {
        return environment.StopRequested != nullptr && *environment.StopRequested;
    };
    const auto namesLeft = [&] {
        std::uint64_t names = 0;
        for (std::size_t i = linkedDone; i < linked.size(); ++i) {
            names += linked[i].Names.size();
        }
        return names;
    };
    VEKFileSearch search;
    search.PassesFolder = Journal::IsReservedName;
    bool stopped = false;
    bool more = false;
    std::uint64_t filesDone = 0;
    try {
        more = search.First(*folder, "*.*", true);
        ReportFoldersNotListed(search, batch);
        for (; more; more = search.Next(), ReportFoldersNotListed(search, batch)) {
            // Between entries no file is being read or written and no digest
            // runs, so a nested command or a password change can safely run here.
            environment.Pump.ProcessMessages();
            if (stopRequested()) {
                stopped = true;
                break;
            }
            if (!IsFileEntry(search)) {
                continue;
            }
            const std::string& name = search.SearchRec.Name;
            const std::string path = WithBackslash(search.CurrentFolder) + name;
            // Its record stays, and its line was given: it is left alone.
            if (unsettled.count(path) != 0) {
                continue;
            }
            const FileInFolder file{search.CurrentFolderHandle, name};
            const std::string& folderPath = search.CurrentFolder;
            const std::int64_t size = search.SearchRec.Size;
            environment.FileInProgress = path;
            if (progress != nullptr) {
                progress->FileStarted(path, filesDone);
            }
            step([&] {
                const FolderHandle batchFolder = command == FolderCommand::Test
                                                     ? file.Folder
                                                     : batch.HoldFolder(file.Folder, folderPath);
                handle(file, batchFolder, folderPath, MetLinks{});
                if (batch.Full()) {
                    At(progress, FileStep::Writing, 0, 0);
                    batch.CommitLeavingLastFlush();
                }
            }, size);
            ++filesDone;
            environment.FileInProgress.clear();
        }
        for (; !stopped && linkedDone < linked.size(); ++linkedDone) {
            environment.Pump.ProcessMessages();
            if (stopRequested()) {
                stopped = true;
                break;
            }
            const LinkedFile& file = linked[linkedDone];
            if (file.Names.size() < file.Identity.Links) {
                for (const auto& [folderPath, name] : file.Names) {
                    batch.AddDone(FileOutcome::LinksOutside, WithBackslash(folderPath) + name);
                }
                continue;
            }
            const std::string path =
                WithBackslash(file.Names.front().first) + file.Names.front().second;
            environment.FileInProgress = path;
            if (progress != nullptr) {
                progress->FileStarted(path, filesDone);
            }
            step([&] {
                handleLinked(file);
                if (batch.Full()) {
                    At(progress, FileStep::Writing, 0, 0);
                    batch.CommitLeavingLastFlush();
                }
            }, file.Identity.Size);
            filesDone += file.Names.size();
            environment.FileInProgress.clear();
        }
        step(commit);
    } catch (...) {
        // What is done is made durable and logged before the error is shown.
        const std::string inProgress =
            environment.FileInProgress.empty() ? batch.FileInProgress() : environment.FileInProgress;
        try {
            step(commit);
        } catch (...) {
        }
        // The file in progress is the error's; those after it were never reached.
        environment.NotReached =
            more ? CountRest(search, true, unsettled) + namesLeft()
                 : namesLeft() - (linkedDone < linked.size() ? linked[linkedDone].Names.size() : 0);
        environment.FileInProgress = inProgress;
        failed();
        throw;
    }
    if (stopped) {
        environment.NotReached = (more ? CountRest(search, false, unsettled) : 0) + namesLeft();
        environment.Log.AppendLine(std::string(StoppedMessage) + ShownPath(*folder));
    }
    environment.Log.AppendLine("");
    search.Close();
}
