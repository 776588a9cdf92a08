#include "System.h"

#include "WideText.h"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <shellapi.h>

namespace {

// Standard output and standard error where they are a console, else null.
// A console is written in UTF-16, which shows every name whatever its code
// page; the code page itself is left alone, since it stays with the console
// for the programs that run in it after this one.
HANDLE standardConsoles[2] = {};

HANDLE ConsoleOf(DWORD standardHandle) {
    const HANDLE handle = GetStdHandle(standardHandle);
    DWORD mode = 0;
    const bool console = handle != INVALID_HANDLE_VALUE && handle != nullptr &&
                         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
    return console ? handle : nullptr;
}

} // namespace

bool PrepareProcess() {
    standardConsoles[0] = ConsoleOf(STD_OUTPUT_HANDLE);
    standardConsoles[1] = ConsoleOf(STD_ERROR_HANDLE);
    return true;
}

namespace {

// The one control sequence the program writes: erase from the cursor to the
// end of the line, which the progress line uses to redraw itself.
constexpr char EraseLine[] = "\033[K";

// Done with the console's own calls, which every console has: one that does
// not take escape sequences (before Windows 10, or with them switched off)
// would print it as it stands. The cursor stays where it is.
bool EraseToEndOfLine(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(console, &screen)) {
        return false;
    }
    const DWORD length =
        static_cast<DWORD>(std::max(0, screen.dwSize.X - screen.dwCursorPosition.X));
    DWORD done = 0;
    return FillConsoleOutputCharacterW(console, L' ', length, screen.dwCursorPosition, &done) &&
           FillConsoleOutputAttribute(console, screen.wAttributes, length, screen.dwCursorPosition,
                                      &done);
}

bool WriteConsoleText(HANDLE console, const std::string& text) {
    const std::wstring wide = Wide(text);
    DWORD written = 0;
    return wide.empty() ||
           WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

} // namespace

bool WriteStandard(std::FILE* stream, const std::string& text) {
    const HANDLE console = standardConsoles[stream == stderr ? 1 : 0];
    if (console == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return std::ferror(stream) == 0;
    }
    // Whatever the C library still holds goes first, to keep the order.
    std::fflush(stream);
    constexpr std::size_t EraseLength = sizeof EraseLine - 1;
    for (std::size_t from = 0;;) {
        const std::size_t erase = text.find(EraseLine, from);
        if (!WriteConsoleText(console, text.substr(from, erase - from)) ||
            (erase != std::string::npos && !EraseToEndOfLine(console))) {
            errno = EIO;
            return false;
        }
        if (erase == std::string::npos) {
            return true;
        }
        from = erase + EraseLength;
    }
}

// The narrow arguments that main gets are in the ANSI code page, which
// cannot hold every name: they are taken again from the wide command line.
std::vector<std::string> CommandArguments(int, char*[]) {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

const char* const SystemHelp =
    "On Windows Ctrl-C and Ctrl-Break stop it as SIGINT does, with status 130;\n"
    "--password-fd takes the C library's descriptors, of which a child inherits\n"
    "only 0: --password-fd 0 reads the password from standard input.\n";

const char* const TerminalName = "the console";

// The console stands for the terminal: its own input and output, whatever
// the standard streams are redirected to. There is one console, so the
// descriptor is always 0 and the handles live here.
namespace {
HANDLE consoleIn = INVALID_HANDLE_VALUE;
HANDLE consoleOut = INVALID_HANDLE_VALUE;
} // namespace

int OpenTerminal() {
    consoleIn = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    consoleOut = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (consoleIn == INVALID_HANDLE_VALUE || !GetConsoleMode(consoleIn, &mode)) {
        CloseTerminal(0);
        return -1;
    }
    return 0;
}

void CloseTerminal(int) {
    for (HANDLE* handle : {&consoleIn, &consoleOut}) {
        if (*handle != INVALID_HANDLE_VALUE) {
            CloseHandle(*handle);
            *handle = INVALID_HANDLE_VALUE;
        }
    }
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
        SetLastError(ERROR_SUCCESS);
        if (!ReadConsoleW(consoleIn, buffer, 256, &count, nullptr)) {
            errno = EIO;
            return LineRead::Failed;
        }
        // Ctrl-C ends the read with nothing, and says so only here.
        if (count == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
            errno = EINTR;
            return LineRead::Failed;
        }
        wide.append(buffer, count);
        if (count == 0 || wide.find_first_of(L"\r\n") != std::wstring::npos) {
            break;
        }
        if (wide.size() > MaxPasswordLength) {
            return LineRead::TooLong;
        }
    }
    wide.resize(std::min(wide.size(), wide.find_first_of(L"\r\n")));
    line = Utf8(wide);
    return line.size() > MaxPasswordLength ? LineRead::TooLong : LineRead::Done;
}

namespace {

// The console's input mode from before the prompt, while a prompt waits:
// Ctrl-C there ends the program at once, with the mode put back, as a
// signal does on POSIX. Left to the command's stop handler instead, the
// read would go on and the command would start with what was typed.
std::atomic<bool> atPrompt{false};
DWORD promptSavedMode = 0;

[[noreturn]] void EndAtPrompt() {
    SetConsoleMode(consoleIn, promptSavedMode);
    WriteTerminal(0, "\n");
    ExitProcess(128 + SIGINT);
}

} // namespace

LineRead AskOnTerminal(int tty, const char* prompt, std::string& line) {
    GetConsoleMode(consoleIn, &promptSavedMode);
    atPrompt = true;
    SetConsoleMode(consoleIn, promptSavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    WriteTerminal(tty, prompt);
    const LineRead read = ReadTerminalLine(tty, line);
    const int error = errno;
    // The read may end before the handler's thread has run.
    if (read == LineRead::Failed && error == EINTR) {
        EndAtPrompt();
    }
    atPrompt = false;
    SetConsoleMode(consoleIn, promptSavedMode);
    WriteTerminal(tty, "\n");
    errno = error;
    return read;
}

int OpenPasswordFile(const std::string& path) {
    return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY);
}

std::atomic<bool> StopRequested{false};

namespace {

volatile std::sig_atomic_t stopSignal = 0;

// Ctrl-C and Ctrl-Break are Windows' SIGINT: the first stops the command
// after the file in progress, a second ends the program at once (the
// default handler's exit), as a second signal does on POSIX.
BOOL WINAPI OnConsoleStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (atPrompt) {
        EndAtPrompt();
    }
    if (stopSignal != 0) {
        return FALSE;
    }
    stopSignal = SIGINT;
    StopRequested.store(true);
    return TRUE;
}

} // namespace

void StopOnSignals() {
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

int StopSignal() {
    return stopSignal;
}

const char* SignalName(int) {
    return "Interrupt"; // as strsignal names SIGINT
}

std::uintmax_t SizeOfFile(const std::string& path) {
    std::error_code ignored;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(path), ignored);
    return ignored ? 0 : size;
}
