#pragma once

// What the window remembers from one run to the next, under
// HKCU\Software\VEK Encrypt: its size (at 96 dpi) and the last folder
// chosen. Never the password.

#include <windows.h>

#include <string>

SIZE RememberedSize();
void RememberSize(HWND window);
std::wstring LastFolder();
void RememberLastFolder(const std::wstring& folder);
