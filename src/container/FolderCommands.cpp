#include "FolderCommands.h"

#include "Batch.h"
#include "ContainerFormat.h"
#include "Records.h"
#include "Recovery.h"
#include "DigestFile.h"
#include "FileSystem.h"
#include "VEKFile.h"
#include "VEKFileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Container;


// The length of the well-formed UTF-8 sequence at text[i], with its code
// point; 0 when the bytes there are no such sequence.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i, char32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) {
        codePoint = first;
        return 1;
    }
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    if (length == 0 || first > 0xF4 || i + length > text.size()) {
        return 0;
    }
    codePoint = first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < smallest[length] || codePoint > 0x10FFFF || surrogate ? 0 : length;
}

// Tells the watcher, if there is one, how far the file in progress has come.
void At(CommandProgress* progress, FileStep step, std::int64_t done, std::int64_t total) {
    if (progress != nullptr) {
        progress->FileAt(step, done, total);
    }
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

struct Deciphered {
    BlockBuffer Block;
    std::int32_t Length = 0;
    std::int32_t PlaintextLength() const { return Length - PlaintextOffset; }
    const std::uint8_t* Plaintext() const { return Block.get() + PlaintextOffset; }
};

// Opens a container, reads and deciphers it and checks its digest. Returns
// the outcome when the file is not one that the password opens; nothing
// when it is, with the container still open and held in container.
std::optional<FileOutcome> OpenContainer(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                         VEKCrypt& checkCrypt, Deciphered& result,
                                         FileHandle& container, CommandProgress* progress) {
    container = 0;
    const FileHandle handle =
        Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadOnly);
    if (handle == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    At(progress, FileStep::Reading, 0, file.Size);
    if (file.Size < HeaderLength || !StartsWithSignature(file)) {
        return FileOutcome::NotEncrypted;
    }
    if (file.Size - BlockPosition > MaxBlockLength) {
        return FileOutcome::WrongSize;
    }
    result.Length = static_cast<std::int32_t>(file.Size - BlockPosition);
    result.Block = BlockBuffer(static_cast<std::size_t>(result.Length));
    for (std::int32_t done = 0; done < result.Length;) {
        const std::int32_t piece = std::min(result.Length - done, ReadPiece);
        file.Read(result.Block.get() + done, piece, BlockPosition + done);
        done += piece;
        At(progress, FileStep::Reading, BlockPosition + done, file.Size);
    }
    container = file.Release();
    try {
        At(progress, FileStep::Deciphering, 0, result.Length);
        passwordCrypt.Decrypt(result.Block.get(), result.Length, CipherRounds);
        At(progress, FileStep::Checking, 0, result.Length);
        checkCrypt.DigestBegin(DigestLength, DigestRounds);
        checkCrypt.DigestAdd(result.Plaintext(), result.PlaintextLength());
    } catch (...) {
        Platform().Close(container);
        throw;
    }
    const std::unique_ptr<std::uint8_t[]> digest = checkCrypt.DigestEnd();
    if (std::memcmp(result.Block.get() + DigestOffset, digest.get(), DigestLength) != 0) {
        Platform().Close(container);
        container = 0;
        return FileOutcome::WrongPassword;
    }
    return std::nullopt;
}

// The first side-file name from k = 0 on that nothing takes, neither a file
// nor a side file of the batch that is still to be named.
std::string FreeSideName(const FileInFolder& container, const Batch& batch,
                         FolderHandle batchFolder) {
    for (unsigned long long k = 0;; ++k) {
        std::string name = SideFileName(container.Name, k);
        FileIdentity taken;
        if (!Platform().Identify(container.Folder, name, taken) &&
            !batch.SideNameReserved(batchFolder, name)) {
            return name;
        }
    }
}

// Writes the plaintext beside the container, so that the swap can follow
// once it is on stable storage: into a file without a name where the file
// system has them (a crash then leaves nothing), else into a file under a
// temporary name, which the next command's recovery removes unless a record
// on stable storage names it.
FileHandle WriteSideFile(const FileInFolder& where, const Deciphered& plain,
                         Records::Entry& entry) {
    FileSystem& fs = Platform();
    FileHandle side = fs.CreateUnnamed(where.Folder);
    if (side == InvalidHandle && errno == EOPNOTSUPP) {
        side = Records::CreateTemporary(where.Folder, entry.Temporary);
        entry.SideNamedEarly = side != InvalidHandle;
    }
    if (side == InvalidHandle) {
        return side;
    }
    try {
        WriteAt(side, 0, plain.Plaintext(), plain.PlaintextLength());
    } catch (...) {
        if (!entry.Temporary.empty()) {
            fs.Delete(where.Folder, entry.Temporary);
            entry.Temporary.clear();
        }
        fs.Close(side);
        throw;
    }
    return side;
}

// Encrypt's walk step: the file digested and its container built in
// memory. Returns the outcome when the file is not to change; nothing when
// the change is ready, the file held.
std::optional<FileOutcome> PrepareEncrypt(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                          Extended seed, std::unique_ptr<PendingChange>& change,
                                          CommandProgress* progress) {
    const FileHandle handle =
        Platform().OpenExisting(where.Folder, where.Name, OpenAccess::ReadWrite);
    if (handle == InvalidHandle) {
        return FileOutcome::OpenError;
    }
    VEKFile file;
    file.Open(handle, ClusterShift, ClusterCount);
    const std::int64_t n = file.Size;
    if (n < 0) {
        RaiseFileError("seek", errno);
    }
    At(progress, FileStep::Reading, 0, n);
    if (n > WriterProbeAbove && StartsWithSignature(file)) {
        return FileOutcome::AlreadyEncrypted;
    }
    if (n + PlaintextOffset > MaxBlockLength) {
        return FileOutcome::WrongSize;
    }
    change = std::make_unique<PendingChange>();
    change->Kind = PendingChange::Step::Rewrite;
    Records::Entry& entry = change->Entry;
    entry.Target = where.Name;
    entry.PayloadLength = n + HeaderLength;
    change->Bytes = BlockBuffer(static_cast<std::size_t>(entry.PayloadLength));
    std::uint8_t* const block = change->Bytes.get() + BlockPosition;
    const auto blockLength = static_cast<std::int32_t>(n + PlaintextOffset);
    std::memcpy(change->Bytes.get(), Signature, SignatureLength);
    // One pass over the file both digests the plaintext and copies it into
    // the block: a big file is read from the disk once instead of twice.
    // Once the last byte is read the digest of the copy begins.
    const auto reading = [&](std::int64_t read) {
        At(progress, read < n ? FileStep::Reading : FileStep::Checking, read, n);
    };
    const std::unique_ptr<std::uint8_t[]> digest =
        DigestFile(file, DigestLength, DigestRounds, 0, n, seed, block + PlaintextOffset, reading);
    std::memcpy(block + DigestOffset, digest.get(), DigestLength);
    WriteSalt(block + TimeStampOffset);
    At(progress, FileStep::Enciphering, 0, n);
    passwordCrypt.Encrypt(block, blockLength, CipherRounds);

    change->File = file.Release();
    if (!Platform().Identify(change->File, entry.TargetId)) {
        RaiseFileError("fstat", errno);
    }
    return std::nullopt;
}

// Decrypt's walk step: the container read and checked and its plaintext
// written beside it, not yet under the side file's name.
// Returns the outcome when the file is not to change; nothing when the swap
// is ready, container and side file held.
std::optional<FileOutcome> PrepareDecrypt(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                                          VEKCrypt& checkCrypt, const Batch& batch,
                                          FolderHandle batchFolder,
                                          std::unique_ptr<PendingChange>& change,
                                          CommandProgress* progress) {
    Deciphered plain;
    FileHandle container = 0;
    // Made first, so that from the open on it owns the container.
    change = std::make_unique<PendingChange>();
    if (const auto refused =
            OpenContainer(where, passwordCrypt, checkCrypt, plain, container, progress)) {
        change.reset();
        return *refused;
    }
    change->Kind = PendingChange::Step::SwapIn;
    change->Folder = batchFolder;
    change->File = container;
    Records::Entry& entry = change->Entry;
    entry.Target = where.Name;
    entry.Attributes = Platform().GetAttributes(where.Folder, where.Name);
    if (!Platform().Identify(container, entry.TargetId)) {
        RaiseFileError("fstat", errno);
    }
    At(progress, FileStep::Writing, 0, plain.PlaintextLength());
    const FileHandle side = WriteSideFile(where, plain, entry);
    if (side == InvalidHandle) {
        // Nothing has changed. A plaintext to write makes this a write
        // error; an empty one must not go on to delete the container.
        if (plain.PlaintextLength() > 0) {
            RaiseFileError("create", errno);
        }
        return FileOutcome::DecryptionFailed;
    }
    change->Side = side;
    entry.Side = FreeSideName(where, batch, batchFolder);
    if (!Platform().Identify(change->Side, entry.SideId)) {
        RaiseFileError("fstat", errno);
    }
    return std::nullopt;
}

FileOutcome TestContainer(const FileInFolder& where, const VEKCrypt& passwordCrypt,
                          VEKCrypt& checkCrypt, CommandProgress* progress) {
    Deciphered plain;
    FileHandle container = 0;
    if (const auto refused =
            OpenContainer(where, passwordCrypt, checkCrypt, plain, container, progress)) {
        return *refused;
    }
    Platform().Close(container);
    return FileOutcome::TestSuccessful;
}

// Runs a per-file procedure on a file given by its whole path as a name in
// its own folder, the way the walk gives every file.
template <typename Procedure>
FileOutcome InItsFolder(const FileInFolder& file, Procedure procedure) {
    if (file.Folder != WorkingFolder) {
        return procedure(file);
    }
    const std::size_t slash = file.Name.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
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
    const char* Title;
    const char* Heading;
};

CommandTexts TextsOf(FolderCommand command) {
    switch (command) {
    case FolderCommand::Encrypt:
        return {"Encrypt folder", "Encrypting folder - "};
    case FolderCommand::Decrypt:
        return {"Decrypt folder", "Decrypting folder - "};
    case FolderCommand::Test:
        break;
    }
    return {"Test folder", "Test folder - "};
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

// A folder the walk could not read leaves its files as they are: say so,
// or the user would believe them handled.
void ReportFoldersNotListed(VEKFileSearch& search, Batch& batch) {
    for (const std::string& folder : search.FoldersNotListed) {
        batch.AddDone(FileOutcome::OpenError, folder);
    }
    search.FoldersNotListed.clear();
}

} // namespace

const char* OutcomeMessage(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
        return "File open error - ";
    case FileOutcome::AlreadyEncrypted:
        return "File is already encrypted - ";
    case FileOutcome::Encrypted:
        return "File is encrypted - ";
    case FileOutcome::NotEncrypted:
        return "Not encrypted file - ";
    case FileOutcome::WrongSize:
        return "Wrong file size - ";
    case FileOutcome::WrongPassword:
        return "Wrong password for the file - ";
    case FileOutcome::Decrypted:
        return "File is decrypted - ";
    case FileOutcome::DecryptionFailed:
        return "File decryption is failed - ";
    case FileOutcome::Recovered:
        return "File is recovered - ";
    case FileOutcome::NeedsRecovery:
        return "File needs recovery - ";
    case FileOutcome::TestSuccessful:
        break;
    }
    return "Test successful - ";
}

bool IsFailure(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
    case FileOutcome::WrongSize:
    case FileOutcome::WrongPassword:
    case FileOutcome::DecryptionFailed:
    case FileOutcome::NeedsRecovery:
        return true;
    default:
        return false;
    }
}

bool IsSuccess(FileOutcome outcome) {
    return outcome == FileOutcome::Encrypted || outcome == FileOutcome::Decrypted ||
           outcome == FileOutcome::TestSuccessful;
}

FileOutcome EncryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt, Extended seed) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        FileOutcome result = FileOutcome::Encrypted;
        Batch batch([&](FileOutcome outcome, const std::string&) { result = outcome; },
                    passwordCrypt);
        std::unique_ptr<PendingChange> change;
        if (const auto final = PrepareEncrypt(where, passwordCrypt, seed, change, nullptr)) {
            return *final;
        }
        change->Folder = batch.HoldFolder(where.Folder, "");
        batch.AddPending(std::move(change));
        batch.Commit();
        return result;
    });
}

FileOutcome DecryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                        VEKCrypt& checkCrypt) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        FileOutcome result = FileOutcome::Decrypted;
        Batch batch([&](FileOutcome outcome, const std::string&) { result = outcome; },
                    passwordCrypt);
        const FolderHandle held = batch.HoldFolder(where.Folder, "");
        std::unique_ptr<PendingChange> change;
        if (const auto final =
                PrepareDecrypt(where, passwordCrypt, checkCrypt, batch, held, change, nullptr)) {
            return *final;
        }
        change->Folder = held;
        batch.AddPending(std::move(change));
        batch.Commit();
        return result;
    });
}

FileOutcome TestFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                     VEKCrypt& checkCrypt) {
    return InItsFolder(file, [&](const FileInFolder& where) {
        return TestContainer(where, passwordCrypt, checkCrypt, nullptr);
    });
}

std::string SideFileName(const std::string& name, unsigned long long k) {
    const std::string suffix = "." + std::to_string(k);
    std::string stem = ChangeFileExt(name, "");
    // The side file lives only until the swap, so its stem may be cut to
    // keep the whole name within the longest name a folder takes; cut at a
    // character's start so a UTF-8 name stays readable.
    if (stem.size() + suffix.size() > MaxNameLength) {
        std::size_t keep = MaxNameLength - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        stem.resize(keep);
    }
    return stem + suffix;
}

std::string ShownPath(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(path.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += hex[byte >> 4];
        shown += hex[byte & 0xF];
    };
    for (std::size_t i = 0; i < path.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(path, i, codePoint);
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
        if (length == 0) {
            escape(static_cast<unsigned char>(path[i++]));
        } else if (control) {
            for (std::size_t end = i + length; i < end; ++i) {
                escape(static_cast<unsigned char>(path[i]));
            }
        } else if (codePoint == '\\') {
            shown += "\\\\";
            ++i;
        } else {
            shown.append(path, i, length);
            i += length;
        }
    }
    return shown;
}

std::string LogLine(FileOutcome outcome, const std::string& path) {
    return OutcomeMessage(outcome) + ShownPath(path);
}

void CommitRunningCommands() {
    Batch::CommitRunning();
}

void RunFolderCommand(FolderCommand command, CommandEnvironment& environment) {
    const CommandTexts texts = TextsOf(command);
    const std::optional<std::string> folder = environment.Chooser.ChooseFolder(texts.Title);
    if (!folder || !Platform().DirectoryExists(*folder)) {
        return;
    }
    if (command != FolderCommand::Test && !environment.Chooser.ConfirmChange(command, *folder)) {
        return;
    }
    // A command started from the message pump of a running one must not
    // meet that one's files half-done.
    Batch::CommitRunning();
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
            if (environment.Steps != nullptr) {
                environment.Steps->Run(work, size);
            } else {
                work();
            }
        } catch (...) {
            lines.Flush();
            throw;
        }
        lines.Flush();
    };
    std::set<std::string> halfDone;
    if (command == FolderCommand::Test) {
        step([&] { halfDone = FindHalfDone(*folder); });
    } else {
        step([&] { RecoverFolder(*folder, report); });
    }

    Batch batch(report, environment.PasswordCrypt);
    const auto commit = [&] {
        At(progress, FileStep::Writing, 0, 0);
        batch.Commit();
    };
    VEKFileSearch search;
    bool stopped = false;
    std::uint64_t filesDone = 0;
    std::string listedFolder;
    try {
        bool more = search.First(*folder, "*.*", true);
        ReportFoldersNotListed(search, batch);
        for (; more; more = search.Next(), ReportFoldersNotListed(search, batch)) {
            // Between entries no file is being read or written and no digest
            // runs, so a nested command or a password change can safely run here.
            environment.Pump.ProcessMessages();
            if (environment.StopRequested != nullptr && *environment.StopRequested) {
                stopped = true;
                break;
            }
            const std::string& name = search.SearchRec.Name;
            if (name == "." || name == ".." || (search.SearchRec.Attr & faDirectory) != 0 ||
                Records::IsReservedName(name)) {
                continue;
            }
            const std::string path = WithBackslash(search.CurrentFolder) + name;
            if (search.CurrentFolder != listedFolder) {
                batch.ForgetMadePaths();
                listedFolder = search.CurrentFolder;
            }
            // A listing may or may not return the names this command made.
            if (batch.Made(path)) {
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
                std::optional<FileOutcome> final;
                std::unique_ptr<PendingChange> change;
                switch (command) {
                case FolderCommand::Encrypt:
                    final = PrepareEncrypt(file, environment.PasswordCrypt, environment.Seed,
                                           change, progress);
                    break;
                case FolderCommand::Decrypt: {
                    const FolderHandle held = batch.HoldFolder(file.Folder, folderPath);
                    final = PrepareDecrypt(file, environment.PasswordCrypt, environment.CheckCrypt,
                                           batch, held, change, progress);
                    break;
                }
                case FolderCommand::Test:
                    final = halfDone.count(path) != 0
                                ? FileOutcome::NeedsRecovery
                                : TestContainer(file, environment.PasswordCrypt,
                                                environment.CheckCrypt, progress);
                    break;
                }
                if (final) {
                    batch.AddDone(*final, path);
                } else {
                    change->Path = path;
                    change->Folder = batch.HoldFolder(file.Folder, folderPath);
                    batch.AddPending(std::move(change));
                }
                if (batch.Full()) {
                    At(progress, FileStep::Writing, 0, 0);
                    batch.CommitLeavingLastFlush();
                }
            }, size);
            ++filesDone;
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
        environment.FileInProgress = inProgress;
        throw;
    }
    if (stopped) {
        environment.Log.AppendLine(std::string(StoppedMessage) + ShownPath(*folder));
    }
    environment.Log.AppendLine("");
    search.Close();
}
