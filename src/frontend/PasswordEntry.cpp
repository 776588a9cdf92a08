/*
 * Judges the two entries of the password dialog, and strips final line breaks one at a time until
 * a pass changes nothing.
 */
#include "PasswordEntry.h"

PasswordEntry JudgePasswordEntry(const std::string& first, const std::string& second, bool shown) {
    PasswordEntry entry;
    PasswordFault fault = FindPasswordFault(first);
    // A fault in the first entry is the one reported; the second is checked only while masked.
    if (fault == PasswordFault::None && !shown) {
        fault = FindPasswordFault(second);
    }
    if (fault != PasswordFault::None) {
        entry.Reason = PasswordFaultText(fault);
    }
    entry.OkEnabled = !first.empty() && entry.Reason == nullptr && (shown || first == second);
    return entry;
}

std::string WithoutFinalLineBreaks(std::string text) {
    for (std::string shorter = WithoutFinalLineBreak(text); shorter.size() < text.size();
         shorter = WithoutFinalLineBreak(text)) {
        text = shorter;
    }
    return text;
}
