#pragma once

// The log: a virtual list view over the lines kept here. Lines are queued
// as they come and shown a batch at a time, one notification per batch,
// so a command that logs tens of thousands of lines never floods the
// window's queue. The view follows new lines only while it shows its end.

#include "FolderCommands.h"

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

class LogView final : public LogSink {
public:
    // Makes the view as a child of parent; name is what a screen reader
    // calls it.
    void Create(HWND parent, int id, const std::wstring& name);
    HWND Handle() const { return View; }

    void AppendLine(const std::string& line) override;
    // Shows the lines queued since the last batch.
    void Flush();
    // For the view's LVN_GETDISPINFO.
    void Fill(NMLVDISPINFOW& info) const;
    void Resize(int width);
    void SetFont(HFONT font);

    // The whole log as UTF-8 text, one line each.
    std::string Text() const;
    // The selected lines, or every line when none is selected.
    std::wstring Selection() const;
    void SelectAll();

private:
    HWND View = nullptr;
    std::vector<std::wstring> Lines;
    std::size_t Shown = 0;
    int Widest = 0;
    HFONT Font = nullptr;
};
