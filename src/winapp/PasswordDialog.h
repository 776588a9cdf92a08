#pragma once

// The "Enter Password" dialog: two masked edits, Show Password, OK and
// Cancel. Each showing starts empty and masked; OK follows the rule both
// windows share. Enter and Esc do nothing, so a stray key never confirms
// or drops a half-typed password; the close box is Cancel.

#include "WinTexts.h"

#include <windows.h>

#include <optional>
#include <string>

enum PasswordDialogControl {
    IdcLabel1 = 200,
    IdcEdit1,
    IdcLabel2,
    IdcEdit2,
    IdcShowPassword,
    IdcOk,
    IdcCancel,
    IdcReason,
};

// Shows the dialog over owner; the typed password (UTF-8) after OK, nothing
// after Cancel. passwordSet says which hint the first edit shows.
std::optional<std::string> AskPassword(HWND owner, const WinWording& words, bool passwordSet);
