// Times the Win32 window against vekcrypt.exe under Wine, and how quickly
// the window answers while a command logs line after line.
//
// Usage: vekencrypt_window_bench TREES
// TREES holds four folders of the same kind, cli-a, window-a, window-b and
// cli-b, and a folder "many" of enough files for 50,000 log lines.
// vekcrypt.exe encrypts the cli folders, the window the window folders;
// then the window tests "many", and meanwhile this program asks the window
// a question (WM_NULL) every 20 ms and times each wait for an answer. Last,
// vekcrypt.exe's Test of the cli folders is timed against opening and
// reading each of their files.

#include "WindowDriver.h"

#include <algorithm>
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
    if (argc != 2) {
        fwprintf(stderr, L"usage: vekencrypt_window_bench TREES\n");
        return 2;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VEK Encrypt");
    const std::wstring trees = WindowsPath(argv[1]) + L"\\";
    // In the order A, B, B, A: a machine whose speed drifts during the run
    // favours neither.
    WindowDriver window;
    window.SetPassword(L"pw");
    double cli = RunVekcrypt(L"encrypt", trees + L"cli-a");
    double counted[2] = {};
    const double windowed[2] = {RunInWindow(window, EncryptButton, trees + L"window-a", L"Encrypt folder", &counted[0]),
                                RunInWindow(window, EncryptButton, trees + L"window-b", L"Encrypt folder", &counted[1])};
    cli += RunVekcrypt(L"encrypt", trees + L"cli-b");
    if (windowed[0] < 0 || windowed[1] < 0) {
        std::printf("Encrypt in the window did not come to its end\n");
        return 1;
    }
    const double windowTotal = windowed[0] + windowed[1];
    std::printf("Encrypt: vekcrypt.exe %.1f s, the window %.1f s (%.2fx, the goal: at most 1.2x; of it, %.1f s "
                "until the question, for the picker and the count)\n",
                cli, windowTotal, windowTotal / cli, counted[0] + counted[1]);

    std::atomic<bool> running{true};
    std::vector<double> waits;
    std::thread asking([&] {
        while (running) {
            const auto asked = std::chrono::steady_clock::now();
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(window.Main(), WM_NULL, 0, 0, SMTO_NORMAL, 10000, &answer);
            waits.push_back(Seconds(std::chrono::steady_clock::now() - asked));
            std::this_thread::sleep_for(20ms);
        }
    });
    const int rowsBefore = window.LogRows();
    const double test = RunInWindow(window, TestButton, trees + L"many", L"");
    running = false;
    asking.join();
    if (test < 0 || waits.empty()) {
        std::printf("Test in the window did not come to its end\n");
        return 1;
    }
    std::sort(waits.begin(), waits.end());
    std::printf("Test in the window: %.1f s for %d log lines; the window's answers: median %.0f ms, longest %.0f ms "
                "(the goal: under 100 ms), %d of %d over 100 ms\n",
                test, window.LogRows() - rowsBefore, waits[waits.size() / 2] * 1000, waits.back() * 1000,
                static_cast<int>(waits.end() - std::upper_bound(waits.begin(), waits.end(), 0.1)),
                static_cast<int>(waits.size()));
    // Test against a plain program that opens and reads every file.
    double reading = ReadEveryFile(trees + L"cli-a");
    const double testing = RunVekcrypt(L"test", trees + L"cli-a") + RunVekcrypt(L"test", trees + L"cli-b");
    reading += ReadEveryFile(trees + L"cli-b");
    std::printf("Test: vekcrypt.exe %.1f s, opening and reading every file %.1f s (%.2fx, the goal: at most "
                "1.5x)\n",
                testing, reading, testing / reading);
    return 0;
}
