// Times the Win32 window against vekcrypt.exe under Wine, and how quickly
// the window answers while a command logs line after line.
//
// Usage: vekencrypt_window_bench FOLDER-FOR-VEKCRYPT FOLDER-FOR-THE-WINDOW FOLDER-OF-MANY
// The first two folders hold the same tree. vekcrypt.exe encrypts the
// first, the window the second; then the window tests the third, which
// holds enough files for 50,000 log lines, and meanwhile this program asks
// the window a question (WM_NULL) every 20 ms and keeps the longest wait
// for an answer. Last, vekcrypt.exe's Test of the first is timed against
// opening and reading each of its files.

#include "WindowDriver.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int EncryptButton = 102, TestButton = 104, FileLabel = 110;

double Seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// What any program pays to open and read every file of the tree, held
// without sharing as vekcrypt.exe holds them: the floor for Test.
double ReadEveryFile(const std::wstring& folder) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::wstring> folders{folder};
    std::vector<char> buffer(1 << 16);
    while (!folders.empty()) {
        const std::wstring current = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((current + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = current + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                folders.push_back(path);
                continue;
            }
            const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DWORD read = 0;
            while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
                   read > 0) {
            }
            CloseHandle(file);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

double RunVekcrypt(const std::wstring& command_name, const std::wstring& folder) {
    std::wstring program = WindowProgram();
    program.replace(program.rfind(L"winapp\\vekencrypt.exe"), std::wstring::npos, L"cli\\vekcrypt.exe");
    std::wstring command = L"\"" + program + L"\" " + command_name + L" \"" + folder + L"\" --password-fd 0 --quiet";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    CreatePipe(&read, &write, &inherit, 0);
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    DWORD written = 0;
    WriteFile(write, "pw\n", 3, &written, nullptr);
    CloseHandle(write);
    WaitForSingleObject(process.hProcess, INFINITE);
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
    CloseHandle(read);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return elapsed;
}

// Runs a command in the window on folder and times it from the click on the
// folder picker's OK to the summary; -1 when a step of it did not come.
// Where the command asks first, counted is the time until it asks.
double RunInWindow(WindowDriver& window, int button, const std::wstring& folder, const std::wstring& question,
                   double* counted = nullptr) {
    if (!WaitUntil([&] { return IsWindowEnabled(window.Control(button)) != 0; }, 30s)) {
        return -1;
    }
    Click(window.Control(button));
    const auto start = std::chrono::steady_clock::now();
    if (!window.PickFolder(folder)) {
        return -1;
    }
    if (!question.empty()) {
        const HWND box = window.WaitForWindow(question, 120s);
        const HWND proceed = box == nullptr ? nullptr : FindChild(box, L"Button", L"&Encrypt");
        if (proceed == nullptr) {
            return -1;
        }
        if (counted != nullptr) {
            *counted = Seconds(std::chrono::steady_clock::now() - start);
        }
        Click(proceed);
    }
    if (!WaitUntil([&] { return TextOf(window.Control(FileLabel)).find(L" is done: ") != std::wstring::npos; },
                   600s)) {
        return -1;
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// A folder as Windows writes it, whatever separator it was given with.
std::wstring WindowsPath(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return path;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fwprintf(stderr, L"usage: vekencrypt_window_bench FOLDER-FOR-VEKCRYPT FOLDER-FOR-THE-WINDOW "
                         L"FOLDER-OF-MANY\n");
        return 2;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VEK Encrypt");
    const std::wstring forCli = WindowsPath(argv[1]);
    const std::wstring forWindow = WindowsPath(argv[2]);
    const std::wstring ofMany = WindowsPath(argv[3]);
    const double cli = RunVekcrypt(L"encrypt", forCli);
    WindowDriver window;
    window.SetPassword(L"pw");
    double counted = 0;
    const double windowed = RunInWindow(window, EncryptButton, forWindow, L"Encrypt folder", &counted);
    if (windowed < 0) {
        std::printf("Encrypt in the window did not come to its end\n");
        return 1;
    }
    std::printf("Encrypt: vekcrypt.exe %.1f s, the window %.1f s (%.2fx, the goal: at most 1.2x; of it, %.1f s "
                "until the question, for the picker and the count)\n",
                cli, windowed, windowed / cli, counted);

    std::atomic<bool> running{true};
    double longest = 0;
    std::thread asking([&] {
        while (running) {
            const auto asked = std::chrono::steady_clock::now();
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(window.Main(), WM_NULL, 0, 0, SMTO_NORMAL, 10000, &answer);
            longest = std::max(longest, Seconds(std::chrono::steady_clock::now() - asked));
            std::this_thread::sleep_for(20ms);
        }
    });
    const int rowsBefore = window.LogRows();
    const double test = RunInWindow(window, TestButton, ofMany, L"");
    running = false;
    asking.join();
    if (test < 0) {
        std::printf("Test in the window did not come to its end\n");
        return 1;
    }
    std::printf("Test in the window: %.1f s for %d log lines; the longest wait for the window's answer: %.0f ms "
                "(the goal: under 100 ms)\n",
                test, window.LogRows() - rowsBefore, longest * 1000);
    // Test against a plain program that opens and reads every file.
    const double reading = ReadEveryFile(forCli);
    const double testing = RunVekcrypt(L"test", forCli);
    std::printf("Test: vekcrypt.exe %.1f s, opening and reading every file %.1f s (%.2fx, the goal: at most "
                "1.5x)\n",
                testing, reading, testing / reading);
    return 0;
}
