// vekcrypt: the Encrypt, Decrypt and Test folder commands without a window,
// for scripts, servers and SSH sessions. It runs the same commands as the
// window's buttons and prints the same log lines.

#include "CommandErrors.h"
#include "ContainerFormat.h"
#include "FileSystem.h"
#include "FolderChoice.h"
#include "FolderCommands.h"
#include "LeftInClear.h"
#include "PasswordBytes.h"
#include "PasswordRule.h"
#include "System.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ExitSuccess = 0;
constexpr int ExitFileFailures = 1;
constexpr int ExitTrouble = 2; // usage, or an error that ended the command

const char* const Usage =
    "Usage: vekcrypt COMMAND FOLDER [OPTION]...\n"
    "Encrypt, decrypt or test every file below FOLDER with one password.\n"
    "\n"
    "Commands:\n"
    "  encrypt FOLDER   rewrite each file in place into a VEK Encrypt container\n"
    "  decrypt FOLDER   restore each container to its plaintext\n"
    "  test FOLDER      check each container against the password; changes nothing,\n"
    "                   and says how many files are encrypted under it, under\n"
    "                   another password, or not at all\n"
    "  resolve FOLDER --put-back | --discard\n"
    "                   for files whose records recovery leaves (\"File needs\n"
    "                   recovery\" lines): put every container back, or discard\n"
    "                   the records and keep the files as they are; asks first\n"
    "\n"
    "Options:\n"
    "  --password-fd N        read the password from file descriptor N (first line)\n"
    "  --password-file PATH   read the password from the first line of PATH\n"
    "  --quiet                print only the lines that count as errors\n"
    "  --progress             show a count of files and bytes done on standard error\n"
    "                         (when it is a terminal)\n"
    "  --require-encrypted    test: count every file that is no container under this\n"
    "                         password for exit status 1\n"
    "  --yes                  resolve without asking\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Without a password option the password is asked on the terminal, without\n"
    "echo, twice for encrypt. It is never taken from the command line or the\n"
    "environment, where other users of the machine could read it.\n"
    "\n"
    "The root of the file system and the system's own folders are refused.\n"
    "A file with a hard link outside FOLDER is left as it is. The largest file a\n"
    "container holds is 2,147,483,591 bytes (2 GiB less 57 bytes), and a file\n"
    "needs about its own size in memory while it is encrypted or decrypted.\n"
    "\n"
    "Exit status: 0 when every file succeeded or was already as asked; 1 when\n"
    "any file gave an error line (a symbolic link, FIFO, device or socket, never\n"
    "opened by design, is no error); 2 for usage errors, a missing folder, a\n"
    "password that cannot be read or set, or a read or write error (standard\n"
    "output included) that stopped the command. SIGINT, SIGTERM or SIGHUP\n"
    "stop it after the file in progress, with status 130, 143 or 129.\n";

struct Options {
    FolderCommand Command = FolderCommand::Test;
    // resolve: the way out taken, instead of a command.
    std::optional<RecordChoice> Resolve;
    bool Yes = false;
    std::string Folder;
    std::optional<int> PasswordFd;
    std::optional<std::string> PasswordFile;
    bool Quiet = false;
    bool Progress = false;
    // Test: a file that is no container under this password counts as a
    // failure, so that a script learns whether the folder is wholly encrypted.
    bool RequireEncrypted = false;
};

// A line of vekcrypt's own, on standard error.
void Say(const std::string& message) {
    WriteStandard(stderr, "vekcrypt: " + message + "\n");
}

[[noreturn]] void Fail(const std::string& message) {
    Say(message);
    std::exit(ExitTrouble);
}

// The text that says why what was printed on standard output is lost.
std::string OutputError(int error) {
    return std::string("cannot write to standard output: ") + std::strerror(error);
}

// 0 when everything printed on standard output reached it, else the errno
// of the failed write. A closed pipe or a full disk must not pass for a run
// whose log was read.
int FlushStandardOutput() {
    if (std::fflush(stdout) != 0) {
        return errno;
    }
    return std::ferror(stdout) != 0 ? EIO : 0;
}

[[noreturn]] void ExitAfterOutput() {
    if (const int error = FlushStandardOutput()) {
        Fail(OutputError(error));
    }
    std::exit(ExitSuccess);
}

[[noreturn]] void UsageError(const std::string& message) {
    Say(message + "\nTry 'vekcrypt --help'.");
    std::exit(ExitTrouble);
}

Options Parse(int argc, char* argv[]) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                UsageError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--help") {
            WriteStandard(stdout, std::string(Usage) + SystemHelp);
            ExitAfterOutput();
        } else if (argument == "--version") {
            WriteStandard(stdout, "vekcrypt (VEK Encrypt) 1.3a\n");
            ExitAfterOutput();
        } else if (argument == "--password-fd") {
            const std::string text = value();
            char* end = nullptr;
            const long fd = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || fd < 0 || fd > 1 << 20) {
                UsageError("--password-fd needs a file descriptor number, not '" + text + "'");
            }
            options.PasswordFd = static_cast<int>(fd);
        } else if (argument == "--password-file") {
            options.PasswordFile = value();
        } else if (argument == "--quiet") {
            options.Quiet = true;
        } else if (argument == "--progress") {
            options.Progress = true;
        } else if (argument == "--put-back" || argument == "--discard") {
            if (options.Resolve) {
                UsageError("give --put-back or --discard, once");
            }
            options.Resolve =
                argument == "--put-back" ? RecordChoice::PutBack : RecordChoice::KeepFiles;
        } else if (argument == "--yes") {
            options.Yes = true;
        } else if (argument == "--require-encrypted") {
            options.RequireEncrypted = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            UsageError("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) {
        UsageError("expected a command and a folder");
    }
    if (positional[0] == "encrypt") {
        options.Command = FolderCommand::Encrypt;
    } else if (positional[0] == "decrypt") {
        options.Command = FolderCommand::Decrypt;
    } else if (positional[0] == "test") {
        options.Command = FolderCommand::Test;
    } else if (positional[0] != "resolve") {
        UsageError("unknown command '" + positional[0] + "'");
    }
    if ((positional[0] == "resolve") != options.Resolve.has_value()) {
        UsageError(options.Resolve ? "--put-back and --discard go with resolve"
                                   : "resolve needs --put-back or --discard");
    }
    if (options.PasswordFd && options.PasswordFile) {
        UsageError("give the password one way only");
    }
    if (options.RequireEncrypted && positional[0] != "test") {
        UsageError("--require-encrypted goes with test");
    }
    options.Folder = positional[1];
    return options;
}

// Ends the run unless the line was read; source names where it came from.
void CheckRead(LineRead read, const std::string& source) {
    const int error = errno;
    if (read == LineRead::Failed) {
        Fail("cannot read the password from " + source + ": " + std::strerror(error));
    }
    if (read == LineRead::TooLong) {
        Fail("the password from " + source + " is longer than " +
             std::to_string(MaxPasswordLength) + " bytes");
    }
    if (read == LineRead::NotUtf16) {
        Fail("the password from " + source +
             " begins with UTF-16's byte-order mark but is no UTF-16 text");
    }
}

// Asks on the terminal without echo; ends the run unless a line was read.
std::string AskForPassword(int tty, const char* prompt) {
    std::string line;
    CheckRead(AskOnTerminal(tty, prompt, line), TerminalName);
    return line;
}

// Encrypt takes only a password that the window could be given too. Test
// and Decrypt take any: a container made under such a password by an
// earlier release must still open, and only vekcrypt can give it.
void CheckPasswordRule(const std::string& typed, const std::string& source, FolderCommand command) {
    const PasswordFault fault = FindPasswordFault(typed);
    if (fault == PasswordFault::None) {
        return;
    }
    const std::string reason = PasswordFaultText(fault);
    if (command == FolderCommand::Encrypt) {
        Fail("the password from " + source + " is refused: " + reason);
    }
    Say("the password from " + source +
        " is taken as it is, for containers made under it before; encrypt refuses it: " + reason);
}

std::string ReadPassword(const Options& options) {
    std::string typed;
    std::string source;
    if (options.PasswordFd) {
        source = "file descriptor " + std::to_string(*options.PasswordFd);
        CheckRead(ReadTextLine(*options.PasswordFd, typed), source);
    } else if (options.PasswordFile) {
        source = "the file " + *options.PasswordFile;
        const int fd = OpenPasswordFile(*options.PasswordFile);
        CheckRead(fd < 0 ? LineRead::Failed : ReadTextLine(fd, typed), source);
        close(fd);
    } else {
        source = TerminalName;
        const int tty = OpenTerminal();
        if (tty < 0) {
            Fail("no terminal to ask for the password; use --password-fd or --password-file");
        }
        typed = AskForPassword(tty, "Enter Password: ");
        if (!typed.empty() && options.Command == FolderCommand::Encrypt &&
            AskForPassword(tty, "Verify Password: ") != typed) {
            CloseTerminal(tty);
            Fail("the two passwords differ");
        }
        CloseTerminal(tty);
    }
    if (typed.empty()) {
        Fail("an empty password is refused");
    }
    CheckPasswordRule(typed, source, options.Command);
    // The same bytes as the window makes of the same typed text.
    return PasswordBytes(typed);
}

// Why a folder is refused, for every way vekcrypt meets one.
[[noreturn]] void RefuseFolder(const std::string& folder) {
    Fail(ShownPath(folder) +
         " is the root of the file system or one of the system's own folders; "
         "vekcrypt leaves it alone: give a folder of your own");
}

class GivenFolder final : public FolderChooser {
public:
    explicit GivenFolder(std::string folder) : Folder(std::move(folder)) {}
    std::optional<std::string> ChooseFolder(const std::string&) override { return Folder; }
    void FolderRefused(const std::string& folder) override { RefuseFolder(folder); }

private:
    std::string Folder;
};

class NoMessages final : public MessagePump {
public:
    void ProcessMessages() override {}
};

// What the file in progress is at, in words: "reading 512 of 1024 MiB",
// "enciphering 357 of 1024 MiB".
std::string StepText(FileStep step, std::int64_t done, std::int64_t total) {
    const auto of = [&](const char* doing) {
        return std::string(doing) + " " + std::to_string(done >> 20) + " of " +
               std::to_string(total >> 20) + " MiB";
    };
    switch (step) {
    case FileStep::Reading:
        return of("reading");
    case FileStep::Checking:
        return of("checking");
    case FileStep::Enciphering:
        return of("enciphering");
    case FileStep::Deciphering:
        return of("deciphering");
    case FileStep::Writing:
        break;
    }
    return "writing to disk";
}

// Prints the log lines, counts the failures and shows the progress. While
// a command runs, a thread of its own says at once that a stop was asked
// for, and with --progress shows twice a second how far a big file has come.
class Console final : public LogSink, public FileObserver, public CommandProgress {
public:
    explicit Console(const Options& options)
        : Quiet(options.Quiet), RequireEncrypted(options.RequireEncrypted),
          // Windows' isatty says yes with another value than 1.
          Progress(options.Progress && isatty(STDERR_FILENO) != 0) {}
    ~Console() override { StopWatching(); }

    void StartWatching() { Watcher = std::thread([this] { Watch(); }); }

    void WalkStarted(FolderCommand, const std::string&) override {}
    void FileStarted(const std::string& path, std::uint64_t) override {
        const std::lock_guard<std::mutex> lock(Guard);
        InProgress = path;
        Step.reset();
        FileSince = std::chrono::steady_clock::now();
    }
    void FileAt(FileStep step, std::int64_t done, std::int64_t total) override {
        const std::lock_guard<std::mutex> lock(Guard);
        Step = StepText(step, done, total);
    }

    void AppendLine(const std::string& line) override {
        Stopped |= line.rfind(StoppedMessage, 0) == 0;
        if (!Quiet) {
            Print(line);
        }
    }

    void FileDone(FileOutcome outcome, const std::string& path) override {
        const bool counts = IsFailure(outcome) || (RequireEncrypted && !IsEncrypted(outcome));
        // Exactly the lines that count for the exit status.
        if (Quiet && counts) {
            Print(LogLine(outcome, path));
        }
        Failures += counts ? 1 : 0;
        LeftInClear.Add(outcome, path);
        Verdict.Add(outcome, path);
        if (Progress) {
            const std::lock_guard<std::mutex> lock(Guard);
            ++Files;
            Bytes += SizeOfFile(path);
            ShowProgress("");
        }
    }

    void Finish() {
        StopWatching();
        if (Progress && Files > 0) {
            WriteStandard(stderr, "\n");
        }
    }

    unsigned long long Failures = 0;
    // What an Encrypt left in the clear, and why.
    ClearTally LeftInClear;
    // What a Test found.
    TestVerdict Verdict;
    // Whether the command said it stopped: only then does a signal decide
    // the exit status, so that status and log always agree.
    bool Stopped = false;
    // Set once a log line could not be written (with the reason): the
    // command then stops after the file in progress, since nobody would
    // learn what becomes of the others.
    std::atomic<bool> OutputLost{false};
    int OutputErrno = 0;

private:
    void Print(const std::string& line) {
        if (Progress) {
            const std::lock_guard<std::mutex> lock(Guard);
            WriteStandard(stderr, "\r\033[K"); // clear the progress line first
        }
        bool written = WriteStandard(stdout, line + "\n");
        // Line by line on a terminal anyway; into a pipe or file, one write
        // per file would cost as much as encrypting a small one.
        if (Progress) {
            written = std::fflush(stdout) == 0 && written;
        }
        if (!written && !OutputLost) {
            OutputErrno = errno;
            OutputLost = true;
            StopRequested.store(true);
        }
    }

    // A container under this password, or a name of one handled already.
    static bool IsEncrypted(FileOutcome outcome) {
        return outcome == FileOutcome::TestSuccessful ||
               outcome == FileOutcome::HandledWithOtherName;
    }

    // With Guard held: the count of files done and, where one is given,
    // how far the file in progress has come.
    void ShowProgress(const std::string& inProgress) {
        char mib[32];
        std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(Bytes) / (1 << 20));
        WriteStandard(stderr, "\r\033[K" + std::to_string(Files) +
                                  (Files == 1 ? " file, " : " files, ") + mib + " MiB done" +
                                  inProgress);
        std::fflush(stderr);
    }

    void Watch() {
        using namespace std::chrono;
        bool stopSaid = false;
        steady_clock::time_point shown = steady_clock::now();
        const auto sayStopping = [&](const std::string& where) {
            if (StopRequested && !stopSaid && !OutputLost) {
                stopSaid = true;
                if (Progress) {
                    WriteStandard(stderr, "\r\033[K");
                }
                Say("stopping after the file in progress" + (where.empty() ? "" : ": " + where));
                std::fflush(stderr);
            }
        };
        std::unique_lock<std::mutex> lock(Guard);
        while (!WatchEnds.wait_for(lock, milliseconds(100), [this] { return Ended; })) {
            const bool inFile = !InProgress.empty() && Step;
            const std::string where =
                inFile ? ShownPath(InProgress) + " (" + *Step + ")" : std::string();
            sayStopping(where);
            const steady_clock::time_point now = steady_clock::now();
            if (Progress && inFile && now - FileSince >= milliseconds(500) &&
                now - shown >= milliseconds(500)) {
                shown = now;
                ShowProgress(" - " + where);
            }
        }
        // A stop asked for in the last moments of a command is said too.
        sayStopping("");
    }

    void StopWatching() {
        if (!Watcher.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(Guard);
            Ended = true;
        }
        WatchEnds.notify_all();
        Watcher.join();
    }

    bool Quiet;
    bool RequireEncrypted;
    bool Progress;
    unsigned long long Files = 0;
    unsigned long long Bytes = 0;
    // Shared with the watcher, under Guard.
    std::mutex Guard;
    std::string InProgress;
    std::optional<std::string> Step;
    std::chrono::steady_clock::time_point FileSince;
    bool Ended = false;
    std::condition_variable WatchEnds;
    std::thread Watcher;
};


// The summary on standard error, after the log, which stays as it is for
// scripts: what an Encrypt left in the clear, what a Test found, and the
// files a stopped or failed command never reached.
void PrintSummary(FolderCommand command, Console& console, const CommandEnvironment& environment) {
    const std::uint64_t notReached = environment.NotReached;
    std::string summary;
    switch (command) {
    case FolderCommand::Encrypt:
        console.LeftInClear.AddUnnamed(ClearReason::NotReached, notReached);
        if (console.LeftInClear.Total() > 0 || console.LeftInClear.FoldersNotListed > 0) {
            summary = DescribeLeftUnencrypted(console.LeftInClear);
        }
        break;
    case FolderCommand::Test:
        console.Verdict.NotEncrypted.AddUnnamed(ClearReason::NotReached, notReached);
        summary = DescribeTestVerdict(console.Verdict);
        break;
    case FolderCommand::Decrypt:
        if (notReached > 0) {
            summary = (notReached == 1 ? std::string("1 file was")
                                       : std::to_string(notReached) + " files were") +
                      " " + ClearReasonText(ClearReason::NotReached) + "; they are as they were";
        }
        break;
    }
    if (!summary.empty()) {
        Say(summary);
    }
}

// Reports the error that ended a command, after the lines logged so far.
int CommandFailed(const CommandEnvironment& environment, Console& console) {
    std::fflush(stdout);
    console.Finish();
    const std::string text =
        DescribeCommandError(std::current_exception(), ShownPath(environment.FileInProgress));
    Say(text);
    return ExitTrouble;
}

// Asks on the terminal whether to go on; only "y" or "yes" does.
bool Confirmed(const std::string& question) {
    const int tty = OpenTerminal();
    if (tty < 0) {
        Fail("no terminal to ask whether to go on; add --yes");
    }
    WriteTerminal(tty, question);
    std::string answer;
    const LineRead read = ReadTerminalLine(tty, answer);
    CloseTerminal(tty);
    return read == LineRead::Done && (answer == "y" || answer == "yes");
}

// The way out for files whose records recovery leaves: no password needed,
// since neither way reads a container's plaintext.
int Resolve(const Options& options) {
    const RecordsBelow records = FilesOnRecord(options.Folder);
    const std::vector<std::string>& files = records.Files;
    if (files.empty()) {
        // A record it may not trust is said, as every command says it: it
        // may well hold what a half-done file needs.
        for (const std::string& record : records.Untrusted) {
            WriteStandard(stdout, LogLine(FileOutcome::RecordNotTrusted, record) + "\n");
        }
        WriteStandard(stdout, "No file below " + ShownPath(options.Folder) + " is on record.\n");
        if (const int error = FlushStandardOutput()) {
            Fail(OutputError(error));
        }
        return records.Untrusted.empty() ? ExitSuccess : ExitFileFailures;
    }
    const bool putBack = *options.Resolve == RecordChoice::PutBack;
    std::string question = std::string(putBack ? "Put the container back into"
                                               : "Discard the records of, keeping as they are,") +
                           " these " + std::to_string(files.size()) + " files?\n";
    for (const std::string& file : files) {
        question += "  " + ShownPath(file) + "\n";
    }
    question += "[y/N] ";
    if (!options.Yes && !Confirmed(question)) {
        Say("nothing was changed");
        return ExitFileFailures;
    }
    VEKCrypt unused;
    GivenFolder chooser(options.Folder);
    NoMessages pump;
    Console console(options);
    CommandEnvironment environment{chooser, console, pump, unused, unused, SeedValueA(), &console, {}};
    try {
        ResolveRecords(*options.Resolve, options.Folder, environment);
    } catch (...) {
        return CommandFailed(environment, console);
    }
    if (const int error = FlushStandardOutput()) {
        Fail(OutputError(error));
    }
    return console.Failures > 0 ? ExitFileFailures : ExitSuccess;
}

} // namespace

int main(int argc, char* argv[]) {
    if (!PrepareProcess()) {
        std::_Exit(ExitTrouble);
    }
    std::vector<std::string> arguments = CommandArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    Options options = Parse(static_cast<int>(pointers.size()), pointers.data());
    // Shown with the system's separator, whichever one was typed.
    std::replace(options.Folder.begin(), options.Folder.end(), '/', PathSeparator);
    // From the start: a signal that comes before the walk stops it at its
    // first file, with the stop line like any other.
    StopOnSignals();
    if (!Platform().DirectoryExists(options.Folder)) {
        FileIdentity seen;
        Fail((Platform().Identify(WorkingFolder, options.Folder, seen) ? "not a folder: "
                                                                      : "no such folder: ") +
             ShownPath(options.Folder));
    }
    // Before the password is asked: nothing the user types changes this.
    if (IsSystemFolder(options.Folder)) {
        RefuseFolder(options.Folder);
    }
    if (options.Resolve) {
        return Resolve(options);
    }

    VEKCrypt passwordCrypt;
    VEKCrypt checkCrypt;
    try {
        const std::string password = ReadPassword(options);
        passwordCrypt.SetPassword(password, Container::PasswordRounds, SeedValueA());
        passwordCrypt.FreezeTable();
        // Every command's recovery checks digests with it.
        checkCrypt.Generate(SeedValueA());
        checkCrypt.FreezeTable();
    } catch (const std::bad_alloc&) {
        Fail("not enough memory to set the password");
    } catch (const std::exception& e) {
        Fail(std::string("cannot set the password: ") + e.what());
    }

    GivenFolder chooser(options.Folder);
    NoMessages pump;
    Console console(options);
    CommandEnvironment environment{chooser,    console,     pump, passwordCrypt,
                                   checkCrypt, SeedValueA(), &console, {}, &StopRequested};
    environment.Progress = &console;
    console.StartWatching();
    try {
        RunFolderCommand(options.Command, environment);
    } catch (...) {
        const int status = CommandFailed(environment, console);
        PrintSummary(options.Command, console, environment);
        return status;
    }
    console.Finish();
    const int outputError = console.OutputLost ? console.OutputErrno : FlushStandardOutput();
    PrintSummary(options.Command, console, environment);
    if (outputError != 0) {
        // Which files the lost lines told of is not known here: only that
        // they are lost, and that the command stopped once that was seen.
        Fail(OutputError(outputError) + "; the log of this run is incomplete");
    }
    if (console.Stopped && StopSignal() != 0) {
        Say(std::string("stopped by ") + SignalName(StopSignal()) +
            "; the files done so far are committed");
        return 128 + StopSignal();
    }
    return console.Failures > 0 ? ExitFileFailures : ExitSuccess;
}
