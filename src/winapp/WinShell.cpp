/*
 * Wraps the shell's file dialogs, a warning box and a few file system calls for the window. The
 * two pickers work alike: create the COM dialog, add options to its defaults, show it, and turn
 * the result into a path; cancelling and failing both give nullopt. They need COM initialized on
 * the calling thread. WriteWholeFile reports by text instead, where an empty string means success.
 */
#include "WinShell.h"

#include "WinTexts.h"

#include <commctrl.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// Releases a COM interface when it goes.
template <typename T> class Com {
public:
    ~Com() {
        if (Pointer != nullptr) {
            Pointer->Release();
        }
    }
    // Hands out the address of the inner pointer, for calls that return an interface through a
    // T**. It doesn't release what is already held, so use it only while the pointer is still
    // null.
    T** operator&() { return &Pointer; }
    T* operator->() const { return Pointer; }
    explicit operator bool() const { return Pointer != nullptr; }

private:
    T* Pointer = nullptr;
};

// Call it only after Show has returned S_OK. An item without a file system path gives nullopt.
std::optional<std::wstring> ResultPath(IFileDialog& dialog) {
    Com<IShellItem> item;
    if (FAILED(dialog.GetResult(&item))) {
        return std::nullopt;
    }
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        return std::nullopt;
    }
    std::wstring result = path;
    // The shell allocated the path, so it is freed here, once it has been copied.
    CoTaskMemFree(path);
    return result;
}

// If the folder is empty or no longer resolves, the dialog opens where it would by itself.
void StartAt(IFileDialog& dialog, const std::wstring& folder) {
    Com<IShellItem> item;
    if (!folder.empty() &&
        SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)))) {
        dialog.SetFolder(item.operator->());
    }
}

} // namespace

std::optional<std::wstring> PickFolder(HWND owner, const std::wstring& title, const std::wstring& start) {
    Com<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog)))) {
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // The options are added to the dialog's own. FOS_NOCHANGEDIR keeps browsing from changing the
    // process's current directory, which relative paths depend on.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    dialog->SetTitle(title.c_str());
    StartAt(*dialog.operator->(), start);
    // Cancelling returns a failure code, so it ends here like any error.
    if (dialog->Show(owner) != S_OK) {
        return std::nullopt;
    }
    return ResultPath(*dialog.operator->());
}

std::optional<std::wstring> ChooseSaveFile(HWND owner, const std::wstring& title, const std::wstring& name) {
    Com<IFileSaveDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                reinterpret_cast<void**>(&dialog)))) {
        return std::nullopt;
    }
    const COMDLG_FILTERSPEC types[] = {{L"Text", L"*.txt"}, {L"*", L"*.*"}};
    dialog->SetFileTypes(2, types);
    // Added when the user types a name without an extension: "log" becomes "log.txt".
    dialog->SetDefaultExtension(L"txt");
    dialog->SetTitle(title.c_str());
    dialog->SetFileName(name.c_str());
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR);
    if (dialog->Show(owner) != S_OK) {
        return std::nullopt;
    }
    return ResultPath(*dialog.operator->());
}

bool AskToProceed(HWND owner, const Question& question) {
    // Chosen to differ from the standard button ids such as IDOK and IDCANCEL, as both kinds come
    // back in the same variable.
    constexpr int Proceed = 1000;
    // These strings must outlive the call below, since the config only points into them.
    const std::wstring title = WideFromUtf8(question.Title);
    const std::wstring text = WideFromUtf8(question.Text);
    const std::wstring proceed = WideFromUtf8(question.Proceed);
    TASKDIALOG_BUTTON buttons[] = {{Proceed, proceed.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    // With cancellation allowed, Esc and the close box answer as Cancel does.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = text.c_str();
    config.cButtons = 1;
    config.pButtons = buttons;
    // Cancel is the default: Enter never rewrites a folder by accident.
    config.nDefaultButton = IDCANCEL;
    int chosen = IDCANCEL;
    if (SUCCEEDED(TaskDialogIndirect(&config, &chosen, nullptr, nullptr))) {
        return chosen == Proceed;
    }
    // Without the task dialog: the standard box, its Cancel the default.
    return MessageBoxW(owner, text.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDOK;
}

// The text goes to a temporary file beside the target, which then takes the target's name. Until
// that last step an existing file at path is untouched, so a full disk can't leave it half
// written. A leftover temporary file is overwritten.
std::string WriteWholeFile(const std::wstring& path, const std::string& text) {
    const std::wstring temporary = path + L".vek-saving";
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // Reads the thread's last error, so it must run straight after the failed call, before another
    // call can replace the code. The system's message ends in a line break, which is cut off.
    const auto reason = [] {
        wchar_t* message = nullptr;
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        std::string text = message != nullptr ? Utf8FromWide(message) : "error " + std::to_string(GetLastError());
        LocalFree(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    };
    if (file == INVALID_HANDLE_VALUE) {
        return reason();
    }
    DWORD written = 0;
    // A write counts only if every byte was taken and the flush to disk succeeded.
    const bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size() && FlushFileBuffers(file);
    // Taken before CloseHandle, which could change the last error.
    std::string failure = whole ? std::string() : reason();
    CloseHandle(file);
    // The handle must be closed by now: it was opened without sharing, which would block the
    // rename.
    if (whole && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failure = reason();
    }
    if (!failure.empty()) {
        DeleteFileW(temporary.c_str());
    }
    return failure;
}

bool DirectoryExistsWide(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, the directory bit too, so it has to be ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring HomeFolder() {
    wchar_t* path = nullptr;
    std::wstring home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) {
        home = path;
    }
    // Freed on failure as well; a null pointer is allowed here.
    CoTaskMemFree(path);
    return home;
}
