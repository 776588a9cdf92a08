/*
 * Asks for a password in a modal dialog whose template is built in memory, and returns the typed
 * text or nothing. AskPassword writes the template and keeps a Showing on its stack, which
 * DialogProc reaches through the dialog's user data. Each edit change and each switch of the check
 * box leads to JudgeEntries, which enables OK or gives the reason against the entries. OK copies
 * the first edit into Showing before the dialog ends.
 */
#include "PasswordDialog.h"

#include "PasswordEntry.h"
#include "WinControls.h"

#include <commctrl.h>

#include <cstring>
#include <cwctype>
#include <vector>

namespace {

// A dialog template built in memory, in the message font, so that the
// dialog's units follow the font the user reads.
class DialogTemplate {
public:
    // Writes the header of an extended dialog template. The fields have a fixed order and width
    // with no padding between them, so none may be moved, dropped or given another type. The font
    // fields at the end are there because DS_SETFONT announces them.
    DialogTemplate(const std::wstring& title, short width, short height) {
        std::wstring face;
        WORD points = 9;
        MessageFontFace(face, points);
        Add<WORD>(1);      // version
        Add<WORD>(0xFFFF); // extended template
        Add<DWORD>(0);     // help id
        Add<DWORD>(0);     // extended style
        Add<DWORD>(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
        // The item count sits at byte 16, after 2 + 2 + 4 + 4 + 4 bytes. It starts at zero and
        // Item raises it in place.
        CountAt = Bytes.size();
        Add<WORD>(0);
        Add<short>(0);
        Add<short>(0);
        Add<short>(width);
        Add<short>(height);
        Add<WORD>(0); // no menu
        Add<WORD>(0); // the standard class
        AddText(title);
        Add<WORD>(points);
        Add<WORD>(FW_NORMAL);
        Add<BYTE>(0);
        Add<BYTE>(DEFAULT_CHARSET);
        AddText(face);
    }

    // classAtom: 0x80 button, 0x81 edit, 0x82 static.
    void Item(WORD classAtom, DWORD style, short x, short y, short width, short height, WORD id,
              const std::wstring& text) {
        // Each item must start on a multiple of four bytes: a buffer of 61 bytes is padded to 64
        // first.
        Align();
        Add<DWORD>(0);
        Add<DWORD>(0);
        Add<DWORD>(style | WS_CHILD | WS_VISIBLE);
        Add<short>(x);
        Add<short>(y);
        Add<short>(width);
        Add<short>(height);
        Add<DWORD>(id);
        // Says that the class follows as a number and not as a name.
        Add<WORD>(0xFFFF);
        Add<WORD>(classAtom);
        AddText(text);
        Add<WORD>(0);
        // The count is copied out and back because the buffer holds plain bytes, not a WORD
        // object.
        WORD count;
        std::memcpy(&count, &Bytes[CountAt], sizeof count);
        ++count;
        std::memcpy(&Bytes[CountAt], &count, sizeof count);
    }

    // The pointer leads into Bytes, so it holds only until the next Item call and while this
    // object lives.
    const DLGTEMPLATE* Get() {
        Align();
        return reinterpret_cast<const DLGTEMPLATE*>(Bytes.data());
    }

private:
    // Appends the value's bytes as they lie in memory. Callers name the type because it alone
    // decides the field's width: Add<WORD>(0) writes two bytes, Add<DWORD>(0) four.
    template <typename T> void Add(T value) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        Bytes.insert(Bytes.end(), bytes, bytes + sizeof value);
    }
    // Writes UTF-16 units and a closing zero, so an empty text is a single zero WORD.
    void AddText(const std::wstring& text) {
        for (wchar_t c : text) {
            Add<WORD>(static_cast<WORD>(c));
        }
        Add<WORD>(0);
    }
    void Align() {
        while (Bytes.size() % 4 != 0) {
            Bytes.push_back(0);
        }
    }

    std::vector<unsigned char> Bytes;
    std::size_t CountAt = 0;
};

// Carries data into the dialog and the password out of it. It lives on AskPassword's stack, which
// is enough because the dialog is modal.
struct Showing {
    const WinWording& Words;
    bool PasswordSet;
    std::string Typed;
};

constexpr const char* Context = "TForm2";

bool Shown(HWND dialog) {
    return IsDlgButtonChecked(dialog, IdcShowPassword) == BST_CHECKED;
}

// Takes the line breaks that end the edit's text away; true when there were any.
bool DropFinalLineBreaks(HWND edit) {
    const std::string text = Utf8FromWide(WindowText(edit));
    const std::string kept = WithoutFinalLineBreaks(text);
    // An equal length counts as unchanged, which ends the round of EN_CHANGE messages that setting
    // the text starts.
    if (kept.size() == text.size()) {
        return false;
    }
    SetWindowTextW(edit, WideFromUtf8(kept).c_str());
    return true;
}

// When a line break is dropped, setting the text sends EN_CHANGE and this function runs again
// inside that call, so the outer run has nothing left to do. If both edits end in one, the inner
// run cleans the second.
void JudgeEntries(HWND dialog) {
    // The edit's new text comes back here.
    if (DropFinalLineBreaks(GetDlgItem(dialog, IdcEdit1)) || DropFinalLineBreaks(GetDlgItem(dialog, IdcEdit2))) {
        return;
    }
    const PasswordEntry entry = JudgePasswordEntry(Utf8FromWide(WindowText(GetDlgItem(dialog, IdcEdit1))),
                                                   Utf8FromWide(WindowText(GetDlgItem(dialog, IdcEdit2))),
                                                   Shown(dialog));
    EnableWindow(GetDlgItem(dialog, IdcOk), entry.OkEnabled);
    const auto* showing = reinterpret_cast<const Showing*>(GetWindowLongPtrW(dialog, DWLP_USER));
    std::wstring reason;
    if (entry.Reason != nullptr && showing != nullptr) {
        reason = showing->Words.Wide("PasswordRule", entry.Reason);
        reason[0] = static_cast<wchar_t>(towupper(reason[0]));
    }
    // An empty text clears the reason left from an earlier state of the entries.
    SetDlgItemTextW(dialog, IdcReason, reason.c_str());
}

// With the password readable there is no need to type it twice, so the second edit and its label
// are hidden. The entries are judged again because the check box is part of the rule.
void ShowPassword(HWND dialog) {
    const bool shown = Shown(dialog);
    const HWND edit = GetDlgItem(dialog, IdcEdit1);
    // The edit's own mask character, as comctl32 6 draws it.
    SendMessageW(edit, EM_SETPASSWORDCHAR, shown ? 0 : 0x25CF, 0);
    // Changing the mask character does not redraw the edit by itself.
    InvalidateRect(edit, nullptr, TRUE);
    ShowWindow(GetDlgItem(dialog, IdcLabel2), shown ? SW_HIDE : SW_SHOW);
    ShowWindow(GetDlgItem(dialog, IdcEdit2), shown ? SW_HIDE : SW_SHOW);
    JudgeEntries(dialog);
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* showing = reinterpret_cast<Showing*>(lParam);
        // Stored before JudgeEntries runs, which reads it to word the reason.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        const std::wstring hint = showing->Words.Wide(
            Context, showing->PasswordSet ? "A password is set; type a new one to change it"
                                          : "No password is set yet");
        // TRUE keeps the hint visible while the edit has the focus, as it does from the start.
        SendDlgItemMessageW(dialog, IdcEdit1, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(hint.c_str()));
        JudgeEntries(dialog);
        SetFocus(GetDlgItem(dialog, IdcEdit1));
        // FALSE tells the dialog manager that the focus has been set here; TRUE would let it
        // choose the control.
        return FALSE;
    }
    case WM_COMMAND: {
        auto* showing = reinterpret_cast<Showing*>(GetWindowLongPtrW(dialog, DWLP_USER));
        switch (LOWORD(wParam)) {
        case IdcEdit1:
        case IdcEdit2:
            if (HIWORD(wParam) == EN_CHANGE) {
                JudgeEntries(dialog);
            }
            return TRUE;
        case IdcShowPassword:
            ShowPassword(dialog);
            return TRUE;
        case IdcOk:
            // Entries that JudgeEntries has turned down are not taken, however the command got
            // here.
            if (IsWindowEnabled(GetDlgItem(dialog, IdcOk))) {
                showing->Typed = Utf8FromWide(WindowText(GetDlgItem(dialog, IdcEdit1)));
                EndDialog(dialog, IDOK);
            }
            return TRUE;
        case IdcCancel:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        default:
            // Enter (IDOK) and Esc (IDCANCEL) from the dialog manager.
            return TRUE;
        }
    }
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// Gives no value for any result but IDOK, so a dialog that could not be created counts as
// cancelled.
std::optional<std::string> AskPassword(HWND owner, const WinWording& words, bool passwordSet) {
    // The layout in dialog units: two labelled edits, then Show Password
    // with OK and Cancel on the right.
    DialogTemplate dialog(words.Wide(Context, "Enter Password"), 212, 92);
    // Items are visited by Tab in the order they are added. The edits end at 7 + 196 = 203, and so
    // does Cancel at 153 + 50, which leaves 9 of the 212 units at the right.
    dialog.Item(0x82, SS_LEFT, 7, 7, 196, 9, IdcLabel1, words.Wide(Context, "Enter Password"));
    dialog.Item(0x81, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 17, 196, 13, IdcEdit1, L"");
    dialog.Item(0x82, SS_LEFT, 7, 36, 196, 9, IdcLabel2, words.Wide(Context, "Verify Password"));
    dialog.Item(0x81, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 46, 196, 13, IdcEdit2, L"");
    // Why OK is disabled, when the entries hold what a password may not.
    dialog.Item(0x82, SS_LEFT | SS_NOPREFIX, 7, 60, 196, 9, IdcReason, L"");
    dialog.Item(0x80, BS_AUTOCHECKBOX | WS_TABSTOP, 7, 70, 90, 12, IdcShowPassword,
                words.Wide(Context, "Show Password"));
    dialog.Item(0x80, BS_PUSHBUTTON | WS_TABSTOP, 99, 69, 50, 14, IdcOk, words.Wide(Context, "OK"));
    dialog.Item(0x80, BS_PUSHBUTTON | WS_TABSTOP, 153, 69, 50, 14, IdcCancel, words.Wide(Context, "Cancel"));
    Showing showing{words, passwordSet, {}};
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner, DialogProc,
                                                   reinterpret_cast<LPARAM>(&showing));
    if (result != IDOK) {
        return std::nullopt;
    }
    return showing.Typed;
}
