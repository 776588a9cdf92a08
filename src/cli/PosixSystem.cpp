/*
 * Does the program's system work on POSIX: descriptors, the terminal, signals and file sizes. Two
 * signal handlers take turns: the one from StopOnSignals only notes the first request for the
 * running command to see, and while a password prompt waits EchoOff puts another in its place,
 * which restores the terminal and lets the signal act. A handler gets nothing but the signal's
 * number, so what it needs lives in file-level variables.
 */
#include "System.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

bool PrepareProcess() {
    // Standard output is opened for reading only: printing then fails and
    // is reported instead of vanishing.
    const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    // open takes the lowest free number, which going upwards is fd itself; another result means
    // that it failed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", modes[fd]) != fd) {
            return false;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool WriteStandard(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // The error mark stays on the stream, so after one failure later calls return false too.
    return std::ferror(stream) == 0;
}

std::vector<std::string> CommandArguments(int argc, char* argv[]) {
    return {argv, argv + argc};
}

const char* const SystemHelp = "";

const char* const TerminalName = "the terminal";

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

namespace {

// The terminal as it was before echo went off, for a signal that ends the
// program at the prompt to put back: the shell must not be left blind.
int promptTerminal = -1;
termios promptSaved{};

extern "C" void RestoreTerminalAndDie(int signal) {
    if (promptTerminal >= 0) {
        tcsetattr(promptTerminal, TCSAFLUSH, &promptSaved);
    }
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its own handler runs, so the default action comes once this
    // returns.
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
        // Set after promptSaved is filled and before echo goes off, so that the handler finds
        // valid settings whenever there is something to restore.
        promptTerminal = tty;
        termios quiet = promptSaved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        // Still -1 when tcgetattr failed, as on a descriptor that is no terminal: nothing was
        // changed then.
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

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    if (stopSignal != 0) {
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    // Stored before the flag, so that whoever sees a signal's request also finds its number. The
    // flag can be set without a signal too, when output is lost; this then stays 0.
    stopSignal = signal;
    StopRequested.store(true);
}

} // namespace

LineRead AskOnTerminal(int tty, const char* prompt, std::string& line) {
    LineRead read = LineRead::Done;
    int error = 0;
    {
        const EchoOff echoOff(tty);
        (void)!write(tty, prompt, std::strlen(prompt));
        read = ReadLine(tty, line);
        // Restoring the terminal and writing the newline can overwrite errno, which the caller
        // needs to explain a failed read.
        error = errno;
    }
    (void)!write(tty, "\n", 1);
    errno = error;
    return read;
}

int OpenPasswordFile(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::atomic<bool> StopRequested{false};

void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // System calls that can be restarted go on after the handler, so that a first signal does not
    // make them fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

int StopSignal() {
    return stopSignal;
}

const char* SignalName(int signal) {
    return strsignal(signal);
}

std::uintmax_t SizeOfFile(const std::string& path) {
    std::error_code ignored;
    const std::uintmax_t size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size;
}
