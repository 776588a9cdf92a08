#pragma once

// The main window on the Win32 API: the log above a row of four buttons,
// and the status strip below them. What its buttons do comes from the
// WindowCommands that both windows share; this draws it with the
// platform's own controls.

#include "LogView.h"
#include "WinStepRunner.h"
#include "WinTexts.h"
#include "WindowCommands.h"

#include <windows.h>

#include <optional>
#include <string>

enum MainWindowControl {
    IdcLog = 100,
    IdcPassword,
    IdcEncrypt,
    IdcDecrypt,
    IdcTest,
    IdcFile = 110,
    IdcBar,
    IdcCount,
    IdcStop,
};

enum MainWindowCommand {
    IdmSaveLog = 300,
    IdmAbout,
    IdmCopy,
    IdmSelectAll,
};

class MainWindow final : private WindowFace, private FolderChooser, private MessagePump {
public:
    explicit MainWindow(const WinWording& words);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Makes and shows the window; a folder from the command line is offered
    // to the next command.
    bool Create(int show, const std::wstring& startFolder);
    HWND Handle() const { return Window; }
    // Keys the window handles before the focused control: Ctrl+S, F1,
    // Ctrl+A and Ctrl+C in the log, Tab and the mnemonics.
    bool PreTranslate(MSG& message);

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void MakeControls();
    void Layout();
    int ButtonWidth() const;
    SIZE SmallestSize() const;
    void ApplyDpi(UINT dpi);
    void OnCommand(int id);
    void ShowLogMenu(POINT at);
    void SaveLog();
    void ShowAbout();
    void CopySelection();

    // WindowFace
    void EnableCommands(bool enabled) override;
    void ShowBusy(bool busy) override;
    bool Ask(const Question& question) override;
    void ShowError(const std::string& text) override;
    void ShowStrip(const StripView& view) override;
    void CloseSoon() override;
    // FolderChooser
    std::optional<std::string> ChooseFolder(const std::string& title) override;
    bool ConfirmChange(FolderCommand command, const std::string& folder) override;
    void FolderRefused(const std::string& folder) override;
    // MessagePump
    void ProcessMessages() override;

    const WinWording& Words;
    HWND Window = nullptr;
    HWND Buttons[4] = {};
    HWND FileLabel = nullptr;
    HWND Bar = nullptr;
    HWND CountLabel = nullptr;
    HWND StopButton = nullptr;
    LogView Log;
    WinStepRunner Steps;
    WindowCommands Commands;
    HFONT Font = nullptr;
    HACCEL Keys = nullptr;
    StripView Strip;
    bool Busy = false;
    // Offered once, to the next command's folder picker.
    std::wstring StartFolder;
    // The control that had the focus when the window was last left.
    HWND LastFocus = nullptr;
    // The last folder taken before the refused one.
    std::wstring PreviousLastFolder;
};
