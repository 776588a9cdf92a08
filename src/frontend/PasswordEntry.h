#pragma once

// The password dialog's rule, the same in both windows: OK is enabled for a
// first entry that is not empty and, while the password is masked, matches
// the second exactly as typed (verifying means typing the same thing twice;
// in clear there is no second entry).

#include <string>

struct PasswordEntry {
    bool OkEnabled = false;
};

// first and second as the edits hold them, in UTF-8.
PasswordEntry JudgePasswordEntry(const std::string& first, const std::string& second, bool shown);
