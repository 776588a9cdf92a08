/*
 * Starts the window program as a child process and operates it from outside, through window
 * messages, synthetic input and access to its memory. The constructor stores the process handles,
 * the main window and its thread id, and the other methods rest on these: dialogs and the focus
 * are looked up by that one thread. Clicks are posted, and WaitUntil then polls for what they
 * should bring, so a caller alternates between an action and a wait. Close may end the program
 * early, but its handles stay open until the destructor.
 */
#include "WindowDriver.h"

#include <commctrl.h>

#include <cstdio>
#include <thread>

namespace {

// Enumerates the top-level windows of a thread into a list.
BOOL CALLBACK Collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

struct ChildSearch {
    std::wstring ClassName;
    std::wstring Text;
    HWND Found = nullptr;
};

// Returning FALSE ends the enumeration at the first match. An empty Text accepts a child of the
// class whatever it says.
BOOL CALLBACK MatchChild(HWND window, LPARAM search) {
    auto* wanted = reinterpret_cast<ChildSearch*>(search);
    if (ClassOf(window) == wanted->ClassName && (wanted->Text.empty() || TextOf(window) == wanted->Text)) {
        wanted->Found = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

std::wstring TextOf(HWND window) {
    wchar_t text[4096] = {};
    DWORD_PTR length = 0;
    // GetWindowTextW would not fetch the text of a control in another process, so WM_GETTEXT is
    // sent. The buffer starts zeroed: a window that hangs or does not answer in 5 seconds gives an
    // empty string. Longer texts are cut at 4095 characters.
    SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &length);
    return text;
}

void Click(HWND button) {
    PostMessageW(button, BM_CLICK, 0, 0);
}

// SendInput feeds whichever window is in the foreground, so that window must belong to the
// program's thread.
bool WindowDriver::TakesKeys() const {
    return GetWindowThreadProcessId(GetForegroundWindow(), nullptr) == ThreadId && Focus() != nullptr;
}

void WindowDriver::PressKeys(std::initializer_list<WORD> keys) const {
    WaitUntil([this] { return TakesKeys(); });
    std::vector<INPUT> strokes;
    const auto stroke = [&](WORD key, DWORD flags) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.dwFlags = flags;
        strokes.push_back(input);
    };
    for (const WORD key : keys) {
        stroke(key, 0);
    }
    // Walks backwards so that a modifier is let go last: {VK_CONTROL, 'C'} becomes Ctrl down, C
    // down, C up, Ctrl up.
    for (auto key = keys.end(); key != keys.begin();) {
        stroke(*--key, KEYEVENTF_KEYUP);
    }
    // One call for all strokes keeps other keyboard input from falling between them.
    SendInput(static_cast<UINT>(strokes.size()), strokes.data(), sizeof(INPUT));
}

void WindowDriver::TypeText(const std::wstring& text) const {
    WaitUntil([this] { return TakesKeys(); });
    std::vector<INPUT> strokes;
    for (const wchar_t character : text) {
        // KEYEVENTF_UNICODE takes a UTF-16 unit in wScan and needs wVk left at zero. Each unit
        // goes down and up, so "pw" makes four inputs.
        for (const DWORD flags : {DWORD{KEYEVENTF_UNICODE}, DWORD{KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = character;
            input.ki.dwFlags = flags;
            strokes.push_back(input);
        }
    }
    SendInput(static_cast<UINT>(strokes.size()), strokes.data(), sizeof(INPUT));
}

std::wstring ClipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr)) {
        return text;
    }
    if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* characters = static_cast<const wchar_t*>(GlobalLock(data))) {
            // Copied before the unlock, because the clipboard keeps ownership of the memory; for
            // the same reason the handle is not freed here.
            text = characters;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

void EmptyTheClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

std::vector<int> SelectedRows(HWND list) {
    std::vector<int> rows;
    // Starting from -1 puts row 0 into the search, and each later search begins after the row just
    // found. With rows 0 and 2 selected the answers are 0, 2 and then -1, which ends the loop.
    for (auto row = SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED); row >= 0;
         row = SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED)) {
        rows.push_back(static_cast<int>(row));
    }
    return rows;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

HWND FindChild(HWND window, const std::wstring& className, const std::wstring& text) {
    ChildSearch search{className, text};
    // The enumeration also descends into children of children, so a control nested inside a picker
    // is found.
    EnumChildWindows(window, MatchChild, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

std::wstring WindowProgram() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    // tests\vekencrypt_window_tests.exe -> src\winapp\vekencrypt.exe
    path.resize(path.find_last_of(L'\\'));
    // The first cut drops the program's name, this one the tests folder, which leaves the build
    // folder.
    path.resize(path.find_last_of(L'\\'));
    return path + L"\\src\\winapp\\vekencrypt.exe";
}

WindowDriver::WindowDriver(const std::wstring& arguments) {
    std::wstring command = L"\"" + WindowProgram() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into its command line, so it gets the string's own buffer. On
    // failure Process stays zeroed and Main() returns nullptr.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &Process)) {
        return;
    }
    WaitForInputIdle(Process.hProcess, 10000);
    // An idle process need not show its window yet, so the thread's windows are polled until the
    // main one is visible.
    WaitUntil([this] {
        std::vector<HWND> windows;
        EnumThreadWindows(Process.dwThreadId, Collect, reinterpret_cast<LPARAM>(&windows));
        for (HWND window : windows) {
            if (ClassOf(window) == L"VEKEncryptMain" && IsWindowVisible(window)) {
                MainWindow = window;
                return true;
            }
        }
        return false;
    });
    ThreadId = Process.dwThreadId;
}

WindowDriver::~WindowDriver() {
    if (Process.hProcess != nullptr) {
        // Works after an explicit Close too: the handle of an ended process is still valid, so the
        // wait returns at once.
        Close();
        CloseHandle(Process.hThread);
        CloseHandle(Process.hProcess);
    }
}

HWND WindowDriver::WaitForWindow(const std::wstring& title, std::chrono::milliseconds limit) const {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            std::vector<HWND> windows;
            EnumThreadWindows(ThreadId, Collect, reinterpret_cast<LPARAM>(&windows));
            for (HWND window : windows) {
                if (window != MainWindow && IsWindowVisible(window) && (title.empty() || TextOf(window) == title)) {
                    found = window;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

bool WindowDriver::WaitGone(HWND window, std::chrono::milliseconds limit) const {
    // A window that is only hidden counts as gone.
    return WaitUntil([window] { return !IsWindow(window) || !IsWindowVisible(window); }, limit);
}

int WindowDriver::LogRows() const {
    return static_cast<int>(SendMessageW(Control(100), LVM_GETITEMCOUNT, 0, 0));
}

HWND WindowDriver::Focus() const {
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless cbSize is set beforehand.
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(ThreadId, &info) ? info.hwndFocus : nullptr;
}

std::wstring WindowDriver::LogRow(int row) const {
    return ListRow(Control(100), row);
}

std::wstring WindowDriver::ListRow(HWND list, int row) const {
    // The text comes back through memory of the window's own process.
    constexpr std::size_t Characters = 4096;
    // The system does not carry LVITEMW's pointers across processes, so the structure and its text
    // buffer must both lie in the target's memory. One block holds the structure first and the
    // text right after it.
    void* remote = VirtualAllocEx(Process.hProcess, nullptr, sizeof(LVITEMW) + Characters * sizeof(wchar_t),
                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (remote == nullptr) {
        return {};
    }
    auto* remoteText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote) + sizeof(LVITEMW));
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iSubItem = 0;
    item.pszText = remoteText;
    item.cchTextMax = Characters;
    WriteProcessMemory(Process.hProcess, remote, &item, sizeof item, nullptr);
    const auto length = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                     reinterpret_cast<LPARAM>(remote));
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ReadProcessMemory(Process.hProcess, remoteText, text.data(), text.size() * sizeof(wchar_t), nullptr);
    VirtualFreeEx(Process.hProcess, remote, 0, MEM_RELEASE);
    return text;
}

std::vector<std::wstring> WindowDriver::LogTail(int count) const {
    std::vector<std::wstring> rows;
    const int total = LogRows();
    // With 6 rows and a count of 4 this starts at row 2; a log shorter than count is returned
    // whole.
    for (int row = std::max(0, total - count); row < total; ++row) {
        rows.push_back(LogRow(row));
    }
    return rows;
}

void WindowDriver::SetPassword(const std::wstring& password) {
    Click(Control(101));
    const HWND dialog = WaitForWindow(L"Enter Password");
    if (dialog == nullptr) {
        return;
    }
    SendMessageW(GetDlgItem(dialog, 201), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(password.c_str()));
    // A masked dialog enables OK only when both entries match. SendMessageW returns after each
    // text is set, so both are in place before the click.
    SendMessageW(GetDlgItem(dialog, 203), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(password.c_str()));
    Click(GetDlgItem(dialog, 205));
    WaitGone(dialog);
}

bool WindowDriver::PickFolder(const std::wstring& folder) {
    const HWND picker = WaitForWindow(L"");
    if (picker == nullptr) {
        return false;
    }
    const HWND edit = FindChild(picker, L"Edit");
    if (edit == nullptr) {
        return false;
    }
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()));
    // Posted, so a handler that opens another modal window cannot block the caller.
    PostMessageW(picker, WM_COMMAND, IDOK, 0);
    return WaitGone(picker);
}

int WindowDriver::Close(std::chrono::milliseconds limit) {
    if (Process.hProcess == nullptr) {
        return -1;
    }
    PostMessageW(MainWindow, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(Process.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        TerminateProcess(Process.hProcess, 99);
        // Termination is asynchronous; without this wait the exit code could still read as
        // STILL_ACTIVE instead of 99.
        WaitForSingleObject(Process.hProcess, 5000);
    }
    DWORD status = 0;
    GetExitCodeProcess(Process.hProcess, &status);
    return static_cast<int>(status);
}

bool SaveScreenshot(HWND window, const std::wstring& path) {
    RECT box;
    GetWindowRect(window, &box);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(memory, bitmap);
    // What the screen shows of it, once it has painted everything.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(200);
    // Copies from the screen, so a window lying on top would be pictured as well.
    BitBlt(memory, 0, 0, width, height, screen, box.left, box.top, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a device context.
    SelectObject(memory, old);
    // BMP rows are padded to a multiple of 4 bytes: a width of 101 takes 303 bytes of pixels and a
    // stride of 304.
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    FILE* out = _wfopen(path.c_str(), L"wb");
    bool saved = false;
    if (out != nullptr) {
        saved = fwrite(&file, sizeof file, 1, out) == 1 && fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
                fwrite(bits, size, 1, out) == 1;
        // fclose comes first in the condition so that the file is closed even after a failed
        // write, and a failed final flush also counts as not saved.
        saved = fclose(out) == 0 && saved;
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return saved;
}
