#pragma once

// The system's own dialogs and boxes, as the Win32 window uses them.

#include "WindowTexts.h"

#include <windows.h>

#include <optional>
#include <string>

// The folder picker (IFileOpenDialog, folders only), starting at start.
std::optional<std::wstring> PickFolder(HWND owner, const std::wstring& title, const std::wstring& start);
// Where to save a file, starting in the user's documents with the name.
std::optional<std::wstring> ChooseSaveFile(HWND owner, const std::wstring& title, const std::wstring& name);
// The question with its proceed button and Cancel, which is the default.
bool AskToProceed(HWND owner, const Question& question);
// Writes text whole or not at all; empty, or the reason it failed.
std::string WriteWholeFile(const std::wstring& path, const std::string& text);
bool DirectoryExistsWide(const std::wstring& path);
std::wstring HomeFolder();
