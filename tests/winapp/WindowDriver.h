#pragma once

// Drives the real vekencrypt.exe from another process, as a user would but
// through window messages: clicks are BM_CLICK, typing is WM_SETTEXT, and
// what the window shows is read back with WM_GETTEXT and the list view's
// messages. Keys that must pass through the focus, the dialog manager and
// the accelerators are pressed as input, as the keyboard sends them.
// Every wait has a time limit.

#include <windows.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using namespace std::chrono_literals;

class WindowDriver {
public:
    // Starts the window with the arguments and waits for it to show.
    explicit WindowDriver(const std::wstring& arguments = L"");
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    HWND Main() const { return MainWindow; }
    HWND Control(int id) const { return GetDlgItem(MainWindow, id); }
    DWORD Thread() const { return ThreadId; }

    // The first top-level window of the program's thread, other than the
    // main window, whose title is title (any title when empty), within
    // the time; nullptr when none came.
    HWND WaitForWindow(const std::wstring& title, std::chrono::milliseconds limit = 10s) const;
    // Waits until the window has gone.
    bool WaitGone(HWND window, std::chrono::milliseconds limit = 10s) const;

    // The control with the keyboard focus in the program, else nullptr.
    HWND Focus() const;

    // The log's rows: how many, and the text of one.
    int LogRows() const;
    std::wstring LogRow(int row) const;
    // The text of a row of any list view of the program.
    std::wstring ListRow(HWND list, int row) const;
    // The log's rows from the first that starts with prefix on.
    std::vector<std::wstring> LogTail(int count) const;

    // Presses the keys together, as a hand on the keyboard does: down in
    // their order, up in the other; and types text, whatever the keyboard's
    // layout. Both wait first until a window of the program is in the
    // foreground with a focus, so that no key falls between a dialog that
    // closes and the window that takes the focus back.
    void PressKeys(std::initializer_list<WORD> keys) const;
    void TypeText(const std::wstring& text) const;

    // Sets the password through the dialog, ending with OK.
    void SetPassword(const std::wstring& password);
    // Answers the folder picker that opens next: types the folder into its
    // edit box and takes it.
    bool PickFolder(const std::wstring& folder);

    // Ends the program: asks it to close and waits; kills it if it will not.
    int Close(std::chrono::milliseconds limit = 20s);

private:
    bool TakesKeys() const;

    PROCESS_INFORMATION Process{};
    HWND MainWindow = nullptr;
    DWORD ThreadId = 0;
};

// A window's text, read from another process.
std::wstring TextOf(HWND window);
// Clicks a button as its owner hears of it, without waiting for the click's
// handler (which may open a modal box).
void Click(HWND button);
// The clipboard's text, and a clipboard made empty.
std::wstring ClipboardText();
void EmptyTheClipboard();
// The rows of a list view that are selected.
std::vector<int> SelectedRows(HWND list);
// Polls until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);
// The child of window with the given class and the text, else nullptr.
HWND FindChild(HWND window, const std::wstring& className, const std::wstring& text = L"");
// Pictures a window (what it shows on the screen) into a 24-bit BMP file.
bool SaveScreenshot(HWND window, const std::wstring& path);
// The path of vekencrypt.exe, beside the test program's build folder.
std::wstring WindowProgram();
