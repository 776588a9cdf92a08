// vekcrypt: the Encrypt, Decrypt and Test folder commands without a window,
// for scripts, servers and SSH sessions. It runs the same commands as the
// window's buttons and prints the same log lines.

#include "CommandErrors.h"
#include "ContainerFormat.h"
#include "FileSystem.h"
#include "FolderCommands.h"
#include "LeftInClear.h"
#include "PasswordBytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include "WideText.h"
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <termios.h>
#endif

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
    "  test FOLDER      check each container against the password; changes nothing\n"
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
    "  --yes                  resolve without asking\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Without a password option the password is asked on the terminal, without\n"
    "echo, twice for encrypt. It is never taken from the command line or the\n"
    "environment, where other users of the machine could read it.\n"
    "\n"
    "Exit status: 0 when every file succeeded or was already as asked; 1 when\n"
    "any file gave an error line (a symbolic link, FIFO, device or socket, never\n"
    "opened by design, is no error); 2 for usage errors, a missing folder, a\n"
    "password that cannot be read or set, or a read or write error (standard\n"
    "output included) that stopped the command. SIGINT, SIGTERM or SIGHUP\n"
    "stop it after the file in progress, with status 130, 143 or 129.\n"
#ifdef _WIN32
    "On Windows Ctrl-C and Ctrl-Break stop it as SIGINT does, with status 130;\n"
    "--password-fd takes the C library's descriptors, of which a child inherits\n"
    "only 0: --password-fd 0 reads the password from standard input.\n"
#endif
    ;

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
};

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "vekcrypt: %s\n", message.c_str());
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
    std::fprintf(stderr, "vekcrypt: %s\nTry 'vekcrypt --help'.\n", message.c_str());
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
            std::fputs(Usage, stdout);
            ExitAfterOutput();
        } else if (argument == "--version") {
            std::puts("vekcrypt (VEK Encrypt) 1.3a");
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
    options.Folder = positional[1];
    return options;
}

// Only this many bytes of a password take part in the key schedule. A longer
// line is refused rather than read on without end (a password file of
// /dev/zero would fill the memory).
constexpr std::size_t MaxPasswordLength = KeyBufferSize;

enum class LineRead { Done, Failed, TooLong };

// Reads up to the first line end, one byte at a time so that nothing after
// the line is taken from a shared descriptor. Failed: errno says why.
LineRead ReadLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
        char byte;
        const ssize_t count = read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return LineRead::Failed;
        }
        if (count == 0 || byte == '\n') {
            break;
        }
        if (line.size() == MaxPasswordLength) {
            return LineRead::TooLong;
        }
        line += byte;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return LineRead::Done;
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
}

#ifndef _WIN32
int OpenTerminal() {
    return open("/dev/tty", O_RDWR | O_CLOEXEC);
}

void CloseTerminal(int tty) {
    close(tty);
}

void WriteTerminal(int tty, const std::string& text) {
    (void)!write(tty, text.data(), text.size());
}

LineRead ReadTerminalLine(int tty, std::string& line) {
    return ReadLine(tty, line);
}

// The terminal as it was before echo went off, for a signal that ends the
// program at the prompt to put back: the shell must not be left blind.
int promptTerminal = -1;
termios promptSaved{};

extern "C" void RestoreTerminalAndDie(int signal) {
    if (promptTerminal >= 0) {
        tcsetattr(promptTerminal, TCSAFLUSH, &promptSaved);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// While echo is off, the signals that end a program put it back first.
class EchoOff {
public:
    explicit EchoOff(int tty) {
        if (tcgetattr(tty, &promptSaved) != 0) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = RestoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < Signals.size(); ++i) {
            sigaction(Signals[i], &action, &Previous[i]);
        }
        promptTerminal = tty;
        termios quiet = promptSaved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (promptTerminal < 0) {
            return;
        }
        tcsetattr(promptTerminal, TCSAFLUSH, &promptSaved);
        promptTerminal = -1;
        for (std::size_t i = 0; i < Signals.size(); ++i) {
            sigaction(Signals[i], &Previous[i], nullptr);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr std::array<int, 5> Signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    std::array<struct sigaction, 5> Previous{};
};

std::string AskOnTerminal(int tty, const char* prompt) {
    std::string line;
    LineRead read = LineRead::Done;
    int error = 0;
    {
        const EchoOff echoOff(tty);
        (void)!write(tty, prompt, std::strlen(prompt));
        read = ReadLine(tty, line);
        error = errno;
    }
    (void)!write(tty, "\n", 1);
    errno = error;
    CheckRead(read, "the terminal");
    return line;
}
#else
// The console stands for the terminal: its own input and output, whatever
// the standard streams are redirected to. The descriptors here are 0 and 1
// of a small table of the two console handles.
HANDLE consoleIn = INVALID_HANDLE_VALUE;
HANDLE consoleOut = INVALID_HANDLE_VALUE;

int OpenTerminal() {
    consoleIn = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    consoleOut = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (consoleIn == INVALID_HANDLE_VALUE || !GetConsoleMode(consoleIn, &mode)) {
        return -1;
    }
    return 0;
}

void CloseTerminal(int) {
    CloseHandle(consoleIn);
    CloseHandle(consoleOut);
    consoleIn = consoleOut = INVALID_HANDLE_VALUE;
}

void WriteTerminal(int, const std::string& text) {
    const std::wstring wide = Wide(text);
    DWORD written = 0;
    WriteConsoleW(consoleOut, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// One line as UTF-16, the console's own form, which holds every character
// whatever the code page; it becomes UTF-8 like the rest of the program.
LineRead ReadTerminalLine(int, std::string& line) {
    std::wstring wide;
    for (;;) {
        wchar_t buffer[256];
        DWORD count = 0;
        if (!ReadConsoleW(consoleIn, buffer, 256, &count, nullptr)) {
            errno = EIO;
            return LineRead::Failed;
        }
        wide.append(buffer, count);
        if (count == 0 || wide.find(L'\n') != std::wstring::npos || wide.find(L'\r') != std::wstring::npos) {
            break;
        }
        if (wide.size() > MaxPasswordLength) {
            return LineRead::TooLong;
        }
    }
    wide.resize(std::min(wide.find(L'\r'), wide.find(L'\n')));
    line = Utf8(wide);
    return line.size() > MaxPasswordLength ? LineRead::TooLong : LineRead::Done;
}

// Echo goes off for the prompt and comes back after it; Ctrl-C stays a
// signal to the console's handler meanwhile.
std::string AskOnTerminal(int tty, const char* prompt) {
    DWORD saved = 0;
    GetConsoleMode(consoleIn, &saved);
    SetConsoleMode(consoleIn, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    WriteTerminal(tty, prompt);
    std::string line;
    const LineRead read = ReadTerminalLine(tty, line);
    const int error = errno;
    SetConsoleMode(consoleIn, saved);
    WriteTerminal(tty, "\n");
    errno = error;
    CheckRead(read, "the console");
    return line;
}
#endif

std::string ReadPassword(const Options& options) {
    std::string typed;
    if (options.PasswordFd) {
        CheckRead(ReadLine(*options.PasswordFd, typed),
                  "file descriptor " + std::to_string(*options.PasswordFd));
    } else if (options.PasswordFile) {
#ifdef _WIN32
        const int fd = _wopen(Wide(*options.PasswordFile).c_str(), _O_RDONLY | _O_BINARY);
#else
        const int fd = open(options.PasswordFile->c_str(), O_RDONLY | O_CLOEXEC);
#endif
        CheckRead(fd < 0 ? LineRead::Failed : ReadLine(fd, typed),
                  "the file " + *options.PasswordFile);
        close(fd);
    } else {
        const int tty = OpenTerminal();
        if (tty < 0) {
            Fail("no terminal to ask for the password; use --password-fd or --password-file");
        }
        typed = AskOnTerminal(tty, "Enter Password: ");
        if (!typed.empty() && options.Command == FolderCommand::Encrypt &&
            AskOnTerminal(tty, "Verify Password: ") != typed) {
            CloseTerminal(tty);
            Fail("the two passwords differ");
        }
        CloseTerminal(tty);
    }
    if (typed.empty()) {
        Fail("an empty password is refused");
    }
    // The same bytes as the window makes of the same typed text.
    return PasswordBytes(typed);
}

class GivenFolder final : public FolderChooser {
public:
    explicit GivenFolder(std::string folder) : Folder(std::move(folder)) {}
    std::optional<std::string> ChooseFolder(const std::string&) override { return Folder; }

private:
    std::string Folder;
};

class NoMessages final : public MessagePump {
public:
    void ProcessMessages() override {}
};

// Set by the first SIGINT, SIGTERM or SIGHUP: the command finishes and
// commits the file in progress, then stops. A second one, of any of them,
// ends the program at once; the records left on disk let the next command
// finish whatever it cut short.
std::atomic<bool> stopRequested{false};
volatile std::sig_atomic_t stopSignal = 0;

#ifndef _WIN32
extern "C" void OnStopSignal(int signal) {
    if (stopSignal != 0) {
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    stopSignal = signal;
    stopRequested.store(true);
}
#endif

#ifdef _WIN32
// Ctrl-C and Ctrl-Break are Windows' SIGINT: the first stops the command
// after the file in progress, a second ends the program at once (the
// default handler's exit), as a second signal does on POSIX.
BOOL WINAPI OnConsoleStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (stopSignal != 0) {
        return FALSE;
    }
    stopSignal = SIGINT;
    stopRequested.store(true);
    return TRUE;
}

void StopOnSignals() {
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

const char* SignalName(int) {
    return "Interrupt"; // as strsignal names SIGINT
}
#else
void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

const char* SignalName(int signal) {
    return strsignal(signal);
}
#endif

// Prints the log lines, counts the failures and shows the progress.
class Console final : public LogSink, public FileObserver {
public:
    explicit Console(const Options& options)
        : Quiet(options.Quiet), Progress(options.Progress && isatty(STDERR_FILENO) == 1) {}

    void AppendLine(const std::string& line) override {
        Stopped |= line.rfind(StoppedMessage, 0) == 0;
        if (!Quiet) {
            Print(line);
        }
    }

    void FileDone(FileOutcome outcome, const std::string& path) override {
        // Exactly the lines that count for the exit status.
        if (Quiet && IsFailure(outcome)) {
            Print(LogLine(outcome, path));
        }
        Failures += IsFailure(outcome) ? 1 : 0;
        LeftInClear.Add(outcome, path);
        if (Progress) {
            ++Files;
            std::error_code ignored;
#ifdef _WIN32
            const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ignored);
#else
            const auto size = std::filesystem::file_size(path, ignored);
#endif
            Bytes += ignored ? 0 : size;
            std::fprintf(stderr, "\r%llu files, %.1f MiB done", Files,
                         static_cast<double>(Bytes) / (1 << 20));
            std::fflush(stderr);
        }
    }

    void Finish() const {
        if (Progress && Files > 0) {
            std::fputc('\n', stderr);
        }
    }

    unsigned long long Failures = 0;
    // What an Encrypt left in the clear, and why.
    ClearTally LeftInClear;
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
            std::fputs("\r\033[K", stderr); // clear the progress line first
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Line by line on a terminal anyway; into a pipe or file, one write
        // per file would cost as much as encrypting a small one.
        if (Progress) {
            std::fflush(stdout);
        }
        if (std::ferror(stdout) != 0 && !OutputLost) {
            OutputErrno = errno;
            OutputLost = true;
            stopRequested.store(true);
        }
    }

    bool Quiet;
    bool Progress;
    unsigned long long Files = 0;
    unsigned long long Bytes = 0;
};


// Descriptors 0 to 2 that the caller left closed are opened on /dev/null
// first, so that no file of the folder can take one of their numbers and
// receive the log. Standard output is opened for reading only: printing then
// fails and is reported instead of vanishing.
void OpenStandardDescriptors() {
#ifndef _WIN32
    const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", modes[fd]) != fd) {
            std::_Exit(ExitTrouble);
        }
    }
#endif
}

// Reports the error that ended a command, after the lines logged so far.
int CommandFailed(const CommandEnvironment& environment, const Console& console) {
    std::fflush(stdout);
    console.Finish();
    const std::string text =
        DescribeCommandError(std::current_exception(), ShownPath(environment.FileInProgress));
    std::fprintf(stderr, "vekcrypt: %s\n", text.c_str());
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
    const std::vector<std::string> files = FilesOnRecord(options.Folder);
    if (files.empty()) {
        std::printf("No file below %s is on record.\n", ShownPath(options.Folder).c_str());
        ExitAfterOutput();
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
        std::fputs("vekcrypt: nothing was changed\n", stderr);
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

#ifdef _WIN32
// The arguments as UTF-8: the narrow ones that main gets are in the ANSI
// code page, which cannot hold every name. A folder is shown with the
// system's separator whichever one was typed.
std::vector<std::string> ArgumentsAsUtf8() {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}
#endif

int main(int argc, char* argv[]) {
    OpenStandardDescriptors();
#ifdef _WIN32
    // Log lines are UTF-8: a console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    (void)argc;
    (void)argv;
    std::vector<std::string> arguments = ArgumentsAsUtf8();
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    Options options = Parse(static_cast<int>(pointers.size()), pointers.data());
    std::replace(options.Folder.begin(), options.Folder.end(), '/', PathSeparator);
#else
    // A reader that goes away must not end the run unseen in the middle of a
    // folder: writing to it fails with EPIPE instead and is reported.
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = Parse(argc, argv);
#endif
    // From the start: a signal that comes before the walk stops it at its
    // first file, with the stop line like any other.
    StopOnSignals();
    if (!Platform().DirectoryExists(options.Folder)) {
        Fail("no such folder: " + options.Folder);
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
                                   checkCrypt, SeedValueA(), &console, {}, &stopRequested};
    try {
        RunFolderCommand(options.Command, environment);
    } catch (...) {
        return CommandFailed(environment, console);
    }
    console.Finish();
    if (console.OutputLost) {
        Fail(OutputError(console.OutputErrno) +
             "\nThe command stopped: files handled so far keep their new state; "
             "later files were not touched.");
    }
    if (const int error = FlushStandardOutput()) {
        Fail(OutputError(error));
    }
    // On standard error, so that the log stays as it is for scripts.
    if (options.Command == FolderCommand::Encrypt && console.LeftInClear.Total() > 0) {
        std::fprintf(stderr, "vekcrypt: %s\n", DescribeLeftUnencrypted(console.LeftInClear).c_str());
    }
    if (console.Stopped && stopSignal != 0) {
        std::fprintf(stderr, "vekcrypt: stopped by %s; the files done so far are committed\n",
                     SignalName(stopSignal));
        return 128 + stopSignal;
    }
    return console.Failures > 0 ? ExitFileFailures : ExitSuccess;
}
