#pragma once

// The Encrypt, Decrypt and Test folder commands and the frame they share:
// ask for a folder, log a heading, walk the tree, let the window process its
// messages before every entry, handle each file, log an empty line.
//
// A file that cannot be handled is a log line and the walk goes on. A read or
// write that fails is the clustered file's error (FileError): it ends the
// command, and FileInProgress then names the file it happened on.

#include "Extended.h"
#include "FileSystem.h"
#include "LogLines.h"
#include "VEKCrypt.h"
#include "VEKFileSearch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class FolderCommand { Encrypt, Decrypt, Test };

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The folder picked under the given title, or nothing when cancelled.
    virtual std::optional<std::string> ChooseFolder(const std::string& title) = 0;
    // Asked once before Encrypt or Decrypt changes anything in the chosen
    // folder; false ends the command as a cancelled choice does.
    virtual bool ConfirmChange(FolderCommand /*command*/, const std::string& /*folder*/) {
        return true;
    }
    // Told that the folder picked is the root of the file system or one of
    // the system's own, which no command enters: the command ends there.
    virtual void FolderRefused(const std::string& /*folder*/) {}
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AppendLine(const std::string& line) = 0;
};

class MessagePump {
public:
    virtual ~MessagePump() = default;
    // Handles every pending window message; a nested command may run here.
    virtual void ProcessMessages() = 0;
};

class FileObserver {
public:
    virtual ~FileObserver() = default;
    virtual void FileDone(FileOutcome outcome, const std::string& path) = 0;
};

// Runs a command's steps: one file's work, a commit, a repair. A window runs
// the long ones on a thread of its own, so that it can paint meanwhile; Run
// returns once the step has ended and passes its exception on. size is the
// listed size of the step's file, or -1 for a step of unknown length.
class StepRunner {
public:
    virtual ~StepRunner() = default;
    virtual void Run(const std::function<void()>& step, std::int64_t size) = 0;
};

// What the file in progress is at. Each step but Writing says how far it
// has come as done of total bytes, rising from 0 to total:
//   Reading      bytes of the file read (total: the file's size).
//   Checking     bytes the check digest has taken. Encrypt's digest runs
//                beside the reading, and its step begins as the last byte is
//                read, with what the digest has taken by then (total: the
//                plaintext's size); Decrypt's and Test's is a pass over the
//                deciphered block of its own (total: the block's size, the
//                file's less its 16-byte signature).
//   Enciphering  the share of the transform's work done, as bytes of total
//   Deciphering  (Enciphering: the plaintext's size; Deciphering: the
//                block's). The transform makes passes over the whole block,
//                so no byte of it is final before the end: done counts work.
//   Writing      done and total are 0.
enum class FileStep { Reading, Checking, Enciphering, Deciphering, Writing };

// Told how far a command has come, for a window to show.
class CommandProgress {
public:
    virtual ~CommandProgress() = default;
    // On the command's thread: the walk begins, then each file begins, with
    // the count of files handled before it.
    virtual void WalkStarted(FolderCommand command, const std::string& folder) = 0;
    virtual void FileStarted(const std::string& path, std::uint64_t filesDone) = 0;
    // From the step's thread: done of total bytes (see FileStep) as each
    // step begins, and for a big file again and again as it goes: read
    // about every MiB (Encrypt) or 16 MiB (Decrypt, Test), enciphered or
    // deciphered about every MiB, checked every 64 MiB.
    virtual void FileAt(FileStep step, std::int64_t done, std::int64_t total) = 0;
};

// What the commands use of the window that runs them.
struct CommandEnvironment {
    FolderChooser& Chooser;
    LogSink& Log;
    MessagePump& Pump;
    VEKCrypt& PasswordCrypt; // keyed by the current password
    VEKCrypt& CheckCrypt;    // the fixed table, for check digests
    Extended Seed;           // seed value A
    FileObserver* Observer = nullptr;
    // The file being handled; it stays set when an error ends the command.
    std::string FileInProgress;
    // Set, from anywhere, to stop the command after the file in progress;
    // what is done is committed and the command ends with StoppedMessage.
    const std::atomic<bool>* StopRequested = nullptr;
    // Runs the long steps; without one they run here.
    StepRunner* Steps = nullptr;
    CommandProgress* Progress = nullptr;
    // The folder chosen, once the command has one.
    std::string Folder = {};
    // Files whose records the command's recovery could not settle, by path.
    std::vector<std::string> Unsettled = {};
    // The regular files that a stopped or failed command never reached:
    // they are as they were before it.
    std::uint64_t NotReached = 0;
    // Whether a folder is the system's own; unset, the system's list. A
    // test points it at a scratch copy of that list.
    std::function<bool(const std::string& folder)> IsRefusedFolder = {};
};

void RunFolderCommand(FolderCommand command, CommandEnvironment& environment);

// The user's ways out for files whose records recovery cannot settle (an
// edit since the crash, a password long forgotten): put every container
// back, or let the records go and keep the files as they are.
enum class RecordChoice { PutBack, KeepFiles };

// The files below folder that records of this user name, and the records
// (or what has a record's name) that this user may not trust, changing
// nothing.
struct RecordsBelow {
    std::vector<std::string> Files;
    std::vector<std::string> Untrusted;
};
RecordsBelow FilesOnRecord(const std::string& folder);
// Takes the way out for every record below folder that this user may act
// on, logging a heading, a line per file and an empty line. A failure is
// the file error, with FileInProgress naming the file. A system folder is
// refused, as by the commands.
void ResolveRecords(RecordChoice choice, const std::string& folder,
                    CommandEnvironment& environment);

// Commits what the running commands have pending. Whatever changes what
// they work with (the password) calls it first: a pending file is undone
// with the key it was made with. A failure is the file error.
void CommitRunningCommands();

// Whether the walk's current entry is a file for a command to handle: no
// folder, and no name a record may have.
bool IsFileEntry(const VEKFileSearch& search);

// One file as the commands reach it: a name in a held folder.
struct FileInFolder {
    FolderHandle Folder = WorkingFolder;
    std::string Name;
};

// Why a file could not be opened, error being the errno of the failed open:
// it is no regular file, which the commands never open by design, or
// something stood in the way.
FileOutcome OpenFailure(const FileInFolder& file, int error);

// The per-file procedures, each on its own with its changes committed
// before it returns. A name in WorkingFolder may be a whole path.
FileOutcome EncryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt, Extended seed);
FileOutcome DecryptFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                        VEKCrypt& checkCrypt);
FileOutcome TestFile(const FileInFolder& file, const VEKCrypt& passwordCrypt,
                     VEKCrypt& checkCrypt);
