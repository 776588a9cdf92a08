// vekencrypt.exe: the VEK Encrypt window on Windows.

#include "MainWindow.h"
#include "WinTexts.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

// Starts the common controls and COM, creates the window with the folder from the command line, if
// there is one, and runs the message loop until WM_QUIT, whose code becomes the exit code.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // The shell's dialogs need a single-threaded apartment on the window's thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // vekencrypt.exe FOLDER, as Explorer's "Open with VEK Encrypt" starts it.
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::wstring folder = count > 1 ? arguments[1] : L"";
    // One block holds all the arguments, so the folder is copied out before it is freed.
    LocalFree(arguments);

    const WinWording words(WinWording::UserLanguage());
    MainWindow window(words);
    if (!window.Create(show, folder)) {
        return 1;
    }
    MSG message;
    // Zero is WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // The window sees each message first; one it has handled is not dispatched again.
        if (!window.PreTranslate(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    CoUninitialize();
    return static_cast<int>(message.wParam);
}
