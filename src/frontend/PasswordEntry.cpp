#include "PasswordEntry.h"

PasswordEntry JudgePasswordEntry(const std::string& first, const std::string& second, bool shown) {
    PasswordEntry entry;
    entry.OkEnabled = !first.empty() && (shown || first == second);
    return entry;
}
