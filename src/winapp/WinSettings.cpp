/*
 * Keeps the window's size and the last folder in the registry, under the current user's key. A
 * value that can't be read comes back as zero or an empty string, and a failed write goes
 * unreported, so callers see no errors. Sizes are stored as if at 96 DPI and handed back that way,
 * unscaled.
 */
#include "WinSettings.h"

#include "WinControls.h"

namespace {

const wchar_t Key[] = L"Software\\VEK Encrypt";

// A missing value, one that is not a DWORD and a stored zero all give 0.
DWORD ReadNumber(const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, Key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return 0;
    }
    return value;
}

void Write(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
}

} // namespace

SIZE RememberedSize() {
    return {static_cast<LONG>(ReadNumber(L"WindowWidth")), static_cast<LONG>(ReadNumber(L"WindowHeight"))};
}

void RememberSize(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    // The normal position is that of the restored window, so closing it maximized doesn't store
    // the maximized size.
    const RECT& box = placement.rcNormalPosition;
    const int dpi = static_cast<int>(WindowDpi(window));
    // 1200 pixels at 144 DPI are stored as 800.
    const DWORD width = static_cast<DWORD>(MulDiv(box.right - box.left, 96, dpi));
    const DWORD height = static_cast<DWORD>(MulDiv(box.bottom - box.top, 96, dpi));
    Write(L"WindowWidth", REG_DWORD, &width, sizeof width);
    Write(L"WindowHeight", REG_DWORD, &height, sizeof height);
}

std::wstring LastFolder() {
    wchar_t folder[32768];
    DWORD size = sizeof folder;
    if (RegGetValueW(HKEY_CURRENT_USER, Key, L"LastFolder", RRF_RT_REG_SZ, nullptr, folder, &size) != ERROR_SUCCESS) {
        return {};
    }
    return folder;
}

void RememberLastFolder(const std::wstring& folder) {
    // The size is in bytes and counts the terminating null: 3 characters take (3 + 1) * 2 = 8.
    Write(L"LastFolder", REG_SZ, folder.c_str(), static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
}
