/*
 * Runs the main window of a folder encryption program: it creates the controls, lays them out by
 * font and dpi, and turns Windows messages into calls on Commands. Proc finds the object behind a
 * window handle, Handle sorts the messages, and OnCommand starts the work. Commands calls back
 * through the three interfaces the class implements, to show progress, choose folders and pump
 * messages while a command runs. Layout depends on Font and Strip, so ApplyDpi and ShowStrip set
 * those before they call it. A close goes through Commands first, and the window is destroyed only
 * when Commands agrees.
 */
#include "MainWindow.h"

#include "FileSystem.h"
#include "PasswordDialog.h"
#include "WinControls.h"
#include "WinSettings.h"
#include "WinShell.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

namespace {

// The same name must reach both RegisterClassExW and CreateWindowExW, or the window cannot be
// created.
const wchar_t ClassName[] = L"VEKEncryptMain";
// The design's size at 96 dpi, in pixels, as the Qt window has it.
constexpr int DesignWidth = 320;
constexpr int DesignHeight = 480;
// How often queued log lines are shown, while commands log.
constexpr UINT FlushTimer = 1;
constexpr UINT FlushMilliseconds = 50;

std::wstring Tr(const WinWording& words, const char* context, const char* text) {
    return words.Wide(context, text);
}

} // namespace

// The object hands itself to Commands in each of its three interface roles. Log and Steps are
// declared before Commands in the class, so they are constructed before it and destroyed after it;
// keep that order, since Commands is given both.
MainWindow::MainWindow(const WinWording& words)
    : Words(words), Commands(*this, words, *this, Log, *this, Steps) {
    // Both callbacks capture this, which stays valid because the class can be neither copied nor
    // assigned.
    Steps.WhileWaiting = [this] { Commands.RefreshStrip(); };
    Steps.RequestStop = [this] { Commands.RequestStop(); };
}

MainWindow::~MainWindow() {
    if (Font != nullptr) {
        DeleteObject(Font);
    }
    if (Keys != nullptr) {
        DestroyAcceleratorTable(Keys);
    }
}

// Registers the class, creates the window at a provisional size, then sizes and centres it before
// it is first shown. The final size has to wait for the window, because its dpi, its monitor and
// the font that SmallestSize measures with are known only once it exists. False means that no
// window was made.
bool MainWindow::Create(int show, const std::wstring& startFolder) {
    StartFolder = startFolder;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    // A system colour stands in for a brush handle when one is added to its index.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = ClassName;
    RegisterClassExW(&windowClass);
    // The accelerators: Save Log (Ctrl+S) and About (F1).
    ACCEL keys[] = {{FCONTROL | FVIRTKEY, 'S', IdmSaveLog}, {FVIRTKEY, VK_F1, IdmAbout}};
    Keys = CreateAcceleratorTableW(keys, 2);

    // WM_CREATE is handled inside this call, so the controls and the font exist when it returns.
    // The last argument carries this object to Proc.
    Window = CreateWindowExW(WS_EX_CONTROLPARENT, ClassName, L"VEK Encrypt", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, DesignWidth, DesignHeight, nullptr, nullptr,
                             GetModuleHandleW(nullptr), this);
    if (Window == nullptr) {
        return false;
    }
    const UINT dpi = WindowDpi(Window);
    // The remembered size, else the design's, scaled to the monitor and
    // never larger than its work area.
    SIZE size = RememberedSize();
    if (size.cx <= 0 || size.cy <= 0) {
        size = {DesignWidth, DesignHeight};
    }
    HMONITOR monitor = MonitorFromWindow(Window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    // The work area leaves out the taskbar, and its left and top need not be zero, so both are
    // added when the window is centred.
    const RECT work = info.rcWork;
    // The smallest width is applied before the work area's, so on a very narrow screen the work
    // area wins. At 144 dpi the design's 320 by 480 becomes 480 by 720; in a work area of 1920 by
    // 1040 that puts the window 720 from the left and 160 from the top.
    const int width = std::min<int>(std::max<int>(MulDiv(size.cx, static_cast<int>(dpi), 96), SmallestSize().cx),
                                    work.right - work.left);
    const int height = std::min<int>(MulDiv(size.cy, static_cast<int>(dpi), 96), work.bottom - work.top);
    SetWindowPos(Window, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER);
    ShowWindow(Window, show);
    UpdateWindow(Window);
    return true;
}

// Windows calls this without an object, so the pointer passed to CreateWindowExW is stored with
// the window at WM_NCCREATE and read back for each later message. Messages that come before it, as
// WM_GETMINMAXINFO does, find no pointer and get the default handling.
LRESULT CALLBACK MainWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here and not from the result of CreateWindowExW, because MakeControls needs the
        // handle as a parent while that call is still running.
        self->Window = window;
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

// Creates the controls without a size; ApplyDpi at the end gives them their font and, through
// Layout, their places. The order of creation is also the order in which Tab visits them, so
// moving a call here changes the keyboard path.
void MainWindow::MakeControls() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    Log.Create(Window, IdcLog, Tr(Words, "Window", QT_TRANSLATE_NOOP("Window", "Log")));
    const auto button = [&](int id, const std::wstring& caption) {
        return CreateWindowExW(0, WC_BUTTONW, caption.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                               0, 0, 0, 0, Window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                               nullptr);
    };
    Buttons[0] = button(IdcPassword, Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&Password")));
    Buttons[1] = button(IdcEncrypt, Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&Encrypt")));
    Buttons[2] = button(IdcDecrypt, Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&Decrypt")));
    Buttons[3] = button(IdcTest, Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&Test")));
    // The strip: hidden until a command begins.
    const auto label = [&](int id, const std::wstring& name) {
        // A label's text is its name for a screen reader; the name it is
        // given first says what it is while it is empty.
        return CreateWindowExW(0, WC_STATICW, name.c_str(), WS_CHILD | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0, Window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    FileLabel = label(IdcFile, L"");
    CountLabel = label(IdcCount, L"");
    Bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | PBS_SMOOTH, 0, 0, 0, 0, Window,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdcBar)), instance, nullptr);
    // The range matches StripView's Permille, so ShowStrip can pass that value on unscaled.
    SendMessageW(Bar, PBM_SETRANGE32, 0, 1000);
    StopButton = CreateWindowExW(0, WC_BUTTONW, Tr(Words, "StatusStrip", QT_TRANSLATE_NOOP("StatusStrip", "&Stop")).c_str(),
                                 WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, Window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdcStop)), instance, nullptr);
    Steps.StopButton = StopButton;
    // The banner, as the log starts.
    for (const char* line : BannerLines) {
        Log.AppendLine(line);
    }
    // The flush timer starts only after this method has returned, so the banner is shown by hand.
    Log.Flush();
    // Encrypt, Decrypt and Test start disabled, while Password stays usable as the first step.
    EnableCommands(false);
    ApplyDpi(WindowDpi(Window));
}

// Makes the font for a dpi, gives it to the controls that show text, and lays the window out
// again, since each distance there is measured in units of this font. The progress bar has no text
// and is left out.
void MainWindow::ApplyDpi(UINT dpi) {
    const HFONT font = MessageFont(dpi);
    for (HWND control : {Log.Handle(), Buttons[0], Buttons[1], Buttons[2], Buttons[3], FileLabel, CountLabel,
                         StopButton}) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    Log.SetFont(font);
    // The old font may go only now: a control keeps using the handle it was given and does not own
    // it, so deleting it before the loop would leave controls with a dead font.
    if (Font != nullptr) {
        DeleteObject(Font);
    }
    Font = font;
    Layout();
}

// Places the controls from heights worked out bottom up: the strip takes what it needs, the button
// row is fixed, and the log gets the rest. It reads Strip and the labels' current texts, so both
// must be up to date before the call.
void MainWindow::Layout() {
    // Without a font there are no dialog units to measure by; ApplyDpi calls again once there is
    // one.
    if (Font == nullptr) {
        return;
    }
    RECT client;
    GetClientRect(Window, &client);
    const DialogUnits units(Window, Font);
    const int margin = units.X(4);
    const int buttonWidth = ButtonWidth();
    const int buttonHeight = units.Y(14);
    const int line = units.Y(9);
    // The strip, from the bottom up: a summary's lines take the height they
    // need at this width; a command's progress has its fixed rows.
    int stripHeight = 0;
    const int textWidth = client.right - 2 * margin;
    const auto heightOf = [&](HWND label) {
        // An empty label takes no height, so a summary of one text leaves no gap for the other.
        const std::wstring text = WindowText(label);
        if (text.empty()) {
            return 0;
        }
        RECT box{0, 0, Strip.Summary ? textWidth : textWidth - buttonWidth - margin, 0};
        const HDC dc = GetDC(label);
        const HGDIOBJ old = SelectObject(dc, Font);
        // DT_CALCRECT draws nothing: it wraps the text at the box's width and writes the height
        // needed into box.bottom.
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
                  DT_CALCRECT | DT_NOPREFIX | (Strip.Summary ? DT_WORDBREAK : DT_SINGLELINE));
        SelectObject(dc, old);
        ReleaseDC(label, dc);
        return static_cast<int>(box.bottom);
    };
    int fileHeight = line;
    int countHeight = line;
    if (Strip.Shown) {
        if (Strip.Summary) {
            fileHeight = heightOf(FileLabel);
            countHeight = heightOf(CountLabel);
            stripHeight = margin + fileHeight + (countHeight > 0 ? units.Y(2) + countHeight : 0) + margin;
        } else {
            // In vertical units this is 14 for the Stop row, 2 of gap, 8 for the bar, 2 of gap and
            // 9 for the line below, 35 in all, plus a margin above and below. The placing code
            // further down must add up the same way.
            stripHeight = margin + std::max(buttonHeight, line) + units.Y(2) + units.Y(8) + units.Y(2) + line + margin;
        }
    }
    const int rowHeight = buttonHeight + 2 * margin;
    // A window too low for the row and the strip gives the log a height of zero instead of a
    // negative one.
    const int logHeight = std::max(0, static_cast<int>(client.bottom) - rowHeight - stripHeight);
    // The moves are collected and made together, so the controls do not visibly shift one after
    // another. The 10 covers the nine moves of the progress layout: the log, four buttons and four
    // strip controls.
    HDWP positions = BeginDeferWindowPos(10);
    positions = DeferWindowPos(positions, Log.Handle(), nullptr, 0, 0, client.right, logHeight, SWP_NOZORDER);
    int x = margin;
    for (int i = 0; i < 4; ++i) {
        positions = DeferWindowPos(positions, Buttons[i], nullptr, x, logHeight + margin, buttonWidth, buttonHeight,
                                   SWP_NOZORDER);
        // Password stands a little apart from the three commands.
        x += buttonWidth + (i == 0 ? units.X(6) : units.X(3));
    }
    int y = logHeight + rowHeight + margin;
    // A summary uses the full width for its two texts. Stop and the bar keep their last places,
    // which is enough because ShowStrip calls Layout whenever Summary changes.
    if (Strip.Summary) {
        positions = DeferWindowPos(positions, FileLabel, nullptr, margin, y, textWidth, fileHeight, SWP_NOZORDER);
        y += fileHeight + units.Y(2);
        positions = DeferWindowPos(positions, CountLabel, nullptr, margin, y, textWidth, countHeight, SWP_NOZORDER);
    } else {
        const int labelWidth = std::max(0, textWidth - buttonWidth - margin);
        // The label is centred against the taller button beside it: with a button of 28 pixels and
        // a line of 18 it sits 5 pixels lower.
        positions = DeferWindowPos(positions, FileLabel, nullptr, margin, y + (buttonHeight - line) / 2, labelWidth,
                                   line, SWP_NOZORDER);
        positions = DeferWindowPos(positions, StopButton, nullptr, client.right - margin - buttonWidth, y,
                                   buttonWidth, buttonHeight, SWP_NOZORDER);
        y += std::max(buttonHeight, line) + units.Y(2);
        positions = DeferWindowPos(positions, Bar, nullptr, margin, y, textWidth, units.Y(8), SWP_NOZORDER);
        y += units.Y(8) + units.Y(2);
        positions = DeferWindowPos(positions, CountLabel, nullptr, margin, y, textWidth, line, SWP_NOZORDER);
    }
    EndDeferWindowPos(positions);
    // The log is told the client width less a vertical scroll bar, whether or not one is showing.
    Log.Resize(client.right - GetSystemMetrics(SM_CXVSCROLL));
}

// Needs Font to be set, which its callers see to.
int MainWindow::ButtonWidth() const {
    // The buttons share one width: the design's, or the widest caption's
    // with room on both sides, as a language needs.
    const DialogUnits units(Window, Font);
    int widest = 0;
    const HDC dc = GetDC(Window);
    const HGDIOBJ old = SelectObject(dc, Font);
    for (HWND button : {Buttons[0], Buttons[1], Buttons[2], Buttons[3], StopButton}) {
        const std::wstring caption = WindowText(button);
        RECT box{};
        // Without DT_NOPREFIX the & of a caption counts as a mnemonic mark, as it does on the
        // button, and adds no width.
        DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &box, DT_CALCRECT | DT_SINGLELINE);
        widest = std::max<int>(widest, box.right);
    }
    SelectObject(dc, old);
    ReleaseDC(Window, dc);
    // In horizontal units, a widest caption of 20 gives 28, so the design's 38 holds; one of 45
    // gives 53.
    return std::max(units.X(38), widest + units.X(8));
}

// Gives the outer size of the window, frame and caption included, because both callers compare it
// with or use it as an outer size.
SIZE MainWindow::SmallestSize() const {
    // The row of buttons whole, and a log of a few lines above it.
    const DialogUnits units(Window, Font);
    // With buttons of 38 units the width is 4 + 152 + 6 + 6 + 4 = 172. The margins and gaps repeat
    // those in Layout; change them together, or the last button may be cut off at the smallest
    // size.
    RECT box{0, 0, units.X(4) + 4 * ButtonWidth() + units.X(6) + 2 * units.X(3) + units.X(4), units.Y(120)};
    AdjustWindowRectEx(&box, static_cast<DWORD>(GetWindowLongPtrW(Window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(Window, GWL_EXSTYLE)));
    // AdjustWindowRectEx moves the left and top edges below zero, so the size is a difference and
    // not just right and bottom.
    return {box.right - box.left, box.bottom - box.top};
}

// A case that returns has dealt with the message; one that breaks lets DefWindowProcW act on it
// too.
LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        MakeControls();
        // Started after MakeControls, because each tick flushes the log.
        SetTimer(Window, FlushTimer, FlushMilliseconds, nullptr);
        return 0;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_ACTIVATE:
        // As in a dialog, the focus leaves with the window and comes back
        // to the control that had it, so that after a box or a picker the
        // keyboard goes on where it was.
        if (LOWORD(wParam) == WA_INACTIVE) {
            const HWND focus = GetFocus();
            if (focus != nullptr && IsChild(Window, focus)) {
                LastFocus = focus;
            }
        }
        // The default handling must still run: on activation it gives the focus to the window, and
        // the WM_SETFOCUS that follows restores LastFocus.
        break;
    case WM_SETFOCUS:
        // Never the window itself, where no key reaches a control: the
        // control that had the focus last, else Password, the first step.
        SetFocus(LastFocus != nullptr && IsWindowVisible(LastFocus) && IsWindowEnabled(LastFocus) ? LastFocus
                                                                                                   : Buttons[0]);
        return 0;
    case WM_GETMINMAXINFO: {
        // The smallest size is measured with the font, so the system's own limits stand until
        // there is one.
        if (Font != nullptr) {
            const SIZE smallest = SmallestSize();
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {smallest.cx, smallest.cy};
        }
        return 0;
    }
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        // The font comes first, so that the limits and the layout asked for during the resize
        // below are already in units of the new dpi.
        ApplyDpi(HIWORD(wParam));
        SetWindowPos(Window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_TIMER:
        // Ticks also arrive during a command, as ProcessMessages dispatches them, which is how the
        // log grows while files are worked on.
        if (wParam == FlushTimer) {
            Log.Flush();
        }
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam));
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // The list asks for an item's content when it needs it, and Log fills in the structure it
        // sends.
        if (header->idFrom == IdcLog && header->code == LVN_GETDISPINFOW) {
            Log.Fill(*reinterpret_cast<NMLVDISPINFOW*>(lParam));
        }
        return 0;
    }
    case WM_CONTEXTMENU:
        if (reinterpret_cast<HWND>(wParam) == Log.Handle()) {
            // The casts to short keep the sign: a monitor left of the main one has negative
            // coordinates, and the keyboard's 0xFFFF must become the -1 that ShowLogMenu tests
            // for.
            ShowLogMenu({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
            return 0;
        }
        break;
    case WM_SETCURSOR:
        // Controls pass this message to their parent first, so one test covers the whole client
        // area. Stop is left out and keeps its normal pointer, as it can be clicked during a
        // command; TRUE keeps the control from setting its own.
        if (Busy && LOWORD(lParam) == HTCLIENT && reinterpret_cast<HWND>(wParam) != StopButton) {
            SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32650)));
            return TRUE;
        }
        break;
    case WM_CLOSE:
        // A close during a command stops it after the file in progress;
        // the window closes once the last handler has returned.
        if (Commands.RequestClose()) {
            // The size has to be read while the window still exists.
            RememberSize(Window);
            DestroyWindow(Window);
        }
        return 0;
    case WM_DESTROY:
        KillTimer(Window, FlushTimer);
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(Window, message, wParam, lParam);
}

// Buttons, menu items and accelerators all end here, told apart by id alone. Ids without a case
// are ignored, among them the IDCANCEL that the dialog keys send for Esc.
void MainWindow::OnCommand(int id) {
    switch (id) {
    case IdcPassword: {
        // Lives until the return and so spans the whole time the password dialog is open, during
        // which other messages are still dispatched.
        const WindowCommands::Handler handler(Commands);
        if (Commands.Closing()) {
            return;
        }
        // A cancelled dialog gives no value, and the password set before stays in force.
        if (const std::optional<std::string> typed = AskPassword(Window, Words, Commands.PasswordSet())) {
            Commands.SetPassword(*typed);
        }
        return;
    }
    case IdcEncrypt:
        Commands.Run(FolderCommand::Encrypt);
        // Shows the command's last lines at once instead of at the next tick of the timer.
        Log.Flush();
        return;
    case IdcDecrypt:
        Commands.Run(FolderCommand::Decrypt);
        Log.Flush();
        return;
    case IdcTest:
        Commands.Run(FolderCommand::Test);
        Log.Flush();
        return;
    case IdcStop:
        Commands.RequestStop();
        return;
    case IdmSaveLog:
        SaveLog();
        return;
    case IdmAbout:
        ShowAbout();
        return;
    case IdmCopy:
        CopySelection();
        return;
    case IdmSelectAll:
        Log.SelectAll();
        return;
    default:
        return;
    }
}

// True means that the message is used up and must not be dispatched as well. The order matters:
// Esc and the log's keys are taken before IsDialogMessageW, which would otherwise handle Esc
// itself.
bool MainWindow::PreTranslate(MSG& message) {
    if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE && Commands.Running()) {
        Commands.RequestStop();
        return true;
    }
    // Ctrl+C and Ctrl+A count only while the log has the focus. The high bit of the key state says
    // that Ctrl is down.
    if (message.hwnd == Log.Handle() && message.message == WM_KEYDOWN && (GetKeyState(VK_CONTROL) & 0x8000) != 0) {
        if (message.wParam == 'C') {
            CopySelection();
            return true;
        }
        if (message.wParam == 'A') {
            Log.SelectAll();
            return true;
        }
    }
    if (TranslateAcceleratorW(Window, Keys, &message) != 0) {
        return true;
    }
    return IsDialogMessageW(Window, &message) != 0;
}

void MainWindow::ShowLogMenu(POINT at) {
    // Both coordinates are -1 when the menu was asked for by keyboard; it then opens just inside
    // the log's top left corner.
    if (at.x == -1 && at.y == -1) {
        RECT box;
        GetWindowRect(Log.Handle(), &box);
        at = {box.left + 8, box.top + 8};
    }
    // The text after each tab only shows the shortcut; PreTranslate acts on the keys.
    const HMENU menu = CreatePopupMenu();
    // Each item has a key of its own: About has A, so Select All takes L.
    AppendMenuW(menu, MF_STRING, IdmCopy, (Tr(Words, "Window", QT_TRANSLATE_NOOP("Window", "&Copy")) + L"\tCtrl+C").c_str());
    AppendMenuW(menu, MF_STRING, IdmSelectAll,
                (Tr(Words, "Window", QT_TRANSLATE_NOOP("Window", "Select A&ll")) + L"\tCtrl+A").c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IdmSaveLog,
                (Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&Save Log...")) + L"\tCtrl+S").c_str());
    AppendMenuW(menu, MF_STRING, IdmAbout,
                (Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "&About VEK Encrypt")) + L"\tF1").c_str());
    // The chosen item is not the return value here but comes as WM_COMMAND, so it takes the same
    // path through OnCommand as a button.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, Window, nullptr);
    DestroyMenu(menu);
}

void MainWindow::CopySelection() {
    const std::wstring text = Log.Selection();
    // Fails while another program holds the clipboard open; its content is then left as it was.
    if (!OpenClipboard(Window)) {
        return;
    }
    EmptyClipboard();
    // CF_UNICODETEXT must end in a zero, so five characters take 6 * 2 = 12 bytes.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        std::memcpy(GlobalLock(memory), text.c_str(), bytes);
        GlobalUnlock(memory);
        // Once this succeeds the system owns the memory and it must not be freed here; only after
        // a failure is it still ours.
        if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

// Writes the text Log.Text returns, regardless of the selection. A cancelled picker ends it
// quietly, and an empty result from WriteWholeFile counts as success.
void MainWindow::SaveLog() {
    const std::optional<std::wstring> path =
        ChooseSaveFile(Window, Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "Save Log")), L"vek-encrypt-log.txt");
    if (!path) {
        return;
    }
    const std::string failure = WriteWholeFile(*path, Log.Text());
    if (!failure.empty()) {
        ShowError(Arg(Words.Translate("TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "The log could not be saved to %1.\n\nReason: %2")),
                      Utf8FromWide(*path), failure));
    }
}

void MainWindow::ShowAbout() {
    const std::string text =
        Arg(Words.Translate("Window", QT_TRANSLATE_NOOP("Window",
                                                        "VEK Encrypt %1\n\nEncrypts, decrypts and tests every file "
                                                        "below a folder with one password.\n\nCopyright (c) 2026 The "
                                                        "VEK Encrypt developers.\nPublished under the MIT licence.\n\n"
                                                        "The manual for the command line: README.md, beside "
                                                        "vekcrypt.exe.")),
            VEK_RELEASE_TEXT);
    MessageBoxW(Window, WideFromUtf8(text).c_str(),
                Tr(Words, "TAA_Main", QT_TRANSLATE_NOOP("TAA_Main", "About VEK Encrypt")).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void MainWindow::EnableCommands(bool enabled) {
    // Starts at 1, since Password at index 0 is not switched here.
    for (int i = 1; i < 4; ++i) {
        EnableWindow(Buttons[i], enabled);
    }
}

// Putting the pointer back where it is makes Windows send WM_SETCURSOR, so the new shape appears
// without the user moving the mouse. Busy must be set before that.
void MainWindow::ShowBusy(bool busy) {
    Busy = busy;
    POINT at;
    GetCursorPos(&at);
    SetCursorPos(at.x, at.y);
}

bool MainWindow::Ask(const Question& question) {
    return AskToProceed(Window, question);
}

void MainWindow::ShowError(const std::string& text) {
    MessageBoxW(Window, WideFromUtf8(text).c_str(), L"VEK Encrypt", MB_OK | MB_ICONERROR);
}

// Brings the strip's controls in line with a new view. Progress rows have fixed heights, so a new
// path or count needs no layout then; a summary's texts wrap, so there a changed text does.
void MainWindow::ShowStrip(const StripView& view) {
    const bool relayout = view.Shown != Strip.Shown || view.Summary != Strip.Summary ||
                          (view.Summary && (view.File != Strip.File || view.Line != Strip.Line));
    // The comparison above needs the old view and Layout below needs the new one, so the
    // assignment belongs between them.
    Strip = view;
    const int show = view.Shown ? SW_SHOWNA : SW_HIDE;
    ShowWindow(FileLabel, show);
    ShowWindow(CountLabel, show);
    ShowWindow(StopButton, view.Shown && view.StopShown ? SW_SHOWNA : SW_HIDE);
    EnableWindow(StopButton, view.StopEnabled);
    // A negative Permille means there is no progress to show and hides the bar; 375 fills 37.5
    // percent of it.
    ShowWindow(Bar, view.Shown && view.Permille >= 0 ? SW_SHOWNA : SW_HIDE);
    if (view.Permille >= 0) {
        SendMessageW(Bar, PBM_SETPOS, static_cast<WPARAM>(view.Permille), 0);
    }
    // During a command the path is shortened in its middle and the line at
    // its end; a summary wraps, every word of it shown.
    const LONG_PTR ellipsis = view.Summary ? 0 : SS_PATHELLIPSIS;
    // Only the ellipsis bits are replaced; the label's other style bits stay.
    SetWindowLongPtrW(FileLabel, GWL_STYLE, (GetWindowLongPtrW(FileLabel, GWL_STYLE) & ~SS_ELLIPSISMASK) | ellipsis);
    SetWindowLongPtrW(CountLabel, GWL_STYLE,
                      (GetWindowLongPtrW(CountLabel, GWL_STYLE) & ~SS_ELLIPSISMASK) | (view.Summary ? 0 : SS_ENDELLIPSIS));
    const std::wstring file = WideFromUtf8(view.File);
    const std::wstring line = WideFromUtf8(view.Line);
    // Text that has not changed is not set again, which spares a repaint at each progress step.
    // Both texts must be in place before Layout, which measures them.
    if (WindowText(FileLabel) != file) {
        SetWindowTextW(FileLabel, file.c_str());
    }
    if (WindowText(CountLabel) != line) {
        SetWindowTextW(CountLabel, line.c_str());
    }
    if (relayout) {
        Layout();
    }
    // Paints at once, without waiting for the queue to run empty, as a command may be at work.
    UpdateWindow(Window);
}

// Posted and not sent, so the caller returns before WM_CLOSE is handled and the window is not
// destroyed beneath it.
void MainWindow::CloseSoon() {
    PostMessageW(Window, WM_CLOSE, 0, 0);
}

// The picker starts in the first of these that exists: the command line's folder, the last one
// taken, or else the home folder. The command line's folder is used up even when the picker is
// cancelled.
std::optional<std::string> MainWindow::ChooseFolder(const std::string& title) {
    const std::wstring last = LastFolder();
    std::wstring start = !StartFolder.empty() ? StartFolder : last;
    if (start.empty() || !DirectoryExistsWide(start)) {
        start = !last.empty() && DirectoryExistsWide(last) ? last : HomeFolder();
    }
    const std::optional<std::wstring> folder =
        PickFolder(Window, WideFromUtf8(Words.Translate("FolderCommands", title.c_str())), start);
    // A folder given on the command line is offered once, to the next
    // command; the user's own choices count from then on.
    StartFolder.clear();
    if (!folder) {
        return std::nullopt;
    }
    // Kept so that FolderRefused can undo the next line; last was read before the new folder is
    // stored.
    PreviousLastFolder = last;
    RememberLastFolder(*folder);
    return Utf8FromWide(*folder);
}

bool MainWindow::ConfirmChange(FolderCommand command, const std::string& folder) {
    return Commands.ConfirmChange(command, folder);
}

// Valid only after ChooseFolder has returned a folder. If A was remembered and B is picked and
// refused, A is remembered again.
void MainWindow::FolderRefused(const std::string& folder) {
    // The next choice starts where the last one that was taken ended.
    RememberLastFolder(PreviousLastFolder);
    ShowError(RefusedFolderText(Words, folder));
}

// Handles what is waiting and returns without blocking, so a command can call it between steps.
// Handlers of this window can therefore run inside a command.
void MainWindow::ProcessMessages() {
    // The log takes its new lines from its timer, a batch at a time.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // PeekMessageW has taken WM_QUIT off the queue, so it is posted again for the outer
            // message loop, which would otherwise not end.
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        // The same key handling as outside a command, which lets Esc stop the one that is running.
        if (!PreTranslate(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}
