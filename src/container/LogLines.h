#pragma once

// What the commands say of each file: one line, a fixed message ending in
// " - " and the file's path, shown so that one line is always one file.

#include <string>

// What a per-file procedure made of one file; each has its log line.
enum class FileOutcome {
    OpenError,
    // Open errors of their own kind, the same line: a file this user may
    // not write (or a read-only file system), and a file another program
    // holds.
    ReadOnly,
    Held,
    // A symbolic link, FIFO, device or socket: never opened, by design. Its
    // line is an open error's, but nothing went wrong.
    NotRegular,
    // A file this user may not even read, and a folder the walk could not
    // enter or list: open errors too, with the same line.
    Unreadable,
    FolderNotListed,
    AlreadyEncrypted,
    Encrypted,
    NotEncrypted,
    WrongSize,
    WrongPassword,
    Decrypted,
    DecryptionFailed,
    TestSuccessful,
    // A command cut short had left the file half-done, and it is whole now.
    Recovered,
    // A record names the file: Test leaves it for Encrypt or Decrypt,
    NeedsRecovery,
    // and these say why even they leave it as it is.
    NeedsRecoveryOtherPassword,
    NeedsRecoveryChangedSince,
    NeedsRecoveryUnreachable,
    NeedsRecoveryNotYours,
    // A file with a record's name that this user may not act on; the
    // record's own path follows.
    RecordNotTrusted,
    // The user chose to keep the file as it is and let its record go.
    RecordDiscarded,
    // No record could be made in the file's folder, so it stays as it is.
    NoRecord,
    // Another program changed the file while the command had it.
    ChangedMeanwhile,
    // Larger than a container can hold, and larger than the memory that
    // could be had for it at once: only that file is left as it is.
    TooLargeForContainer,
    TooLargeForMemory,
    // A file with a name outside the chosen folder too (a hard link): a
    // rewrite would change it there, so it is left as it is.
    LinksOutside,
    // A name of a file whose every name lies inside the folder, handled once
    // through its first name.
    HandledWithOtherName,
};

// The line of a command that was asked to stop; the folder follows.
constexpr char StoppedMessage[] = "Command is stopped - ";
// The line of a command that an error ended; the folder follows.
constexpr char FailedMessage[] = "Command is failed - ";

// The message of an outcome's log line; the file's path follows it directly.
const char* OutcomeMessage(FileOutcome outcome);
// Whether the outcome means something went wrong with the file.
bool IsFailure(FileOutcome outcome);
// Whether the command did to the file what it is for. Neither this nor a
// failure: the file was already as asked, or is no container.
bool IsSuccess(FileOutcome outcome);

// A path as the log shows it. Each UTF-8 byte of a character that changes
// how a line reads becomes \xHH: the controls (C0, DEL, C1), the line and
// paragraph separators U+2028 and U+2029, and every format character
// (Unicode's category Cf: the bidirectional marks, embeddings, overrides and
// isolates, the zero-width characters, the soft hyphen, tags and the like);
// so do bytes that are no UTF-8, and a backslash becomes two on POSIX. So
// one line is always one file, shown in its own order with no invisible
// characters, and a name can never drive the terminal.
std::string ShownPath(const std::string& path);
// A file's log line: the outcome's message and the shown path.
std::string LogLine(FileOutcome outcome, const std::string& path);
