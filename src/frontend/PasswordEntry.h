#pragma once

// The password dialog's rule, the same in both windows. OK is enabled for a
// first entry that is not empty, holds nothing a password may not hold, and,
// while the password is masked, matches the second exactly as typed
// (verifying means typing the same thing twice; in clear there is no second
// entry). A line break that ends an entry (a pasted line brings one) goes at
// once, so that the entry holds the password as it will be used.

#include "PasswordRule.h"

#include <string>

struct PasswordEntry {
    bool OkEnabled = false;
    // Why a password cannot be this, as a phrase of the context
    // "PasswordRule"; nullptr when nothing is wrong with it.
    const char* Reason = nullptr;
};

// first and second as the edits hold them, in UTF-8.
PasswordEntry JudgePasswordEntry(const std::string& first, const std::string& second, bool shown);

// An entry's text without the line breaks that end it: it is judged afresh
// on every change, so none may stay, and a paste of a line and an empty one
// loses both.
std::string WithoutFinalLineBreaks(std::string text);
