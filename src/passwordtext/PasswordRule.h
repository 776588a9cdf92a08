#pragma once

// What a password may hold, decided here for the window and vekcrypt alike,
// so that every password set in one can be given to the other: vekcrypt
// reads a password as one line of a terminal or a file, and the window
// takes it from the keyboard or a paste.

#include <string>

// A copied line often brings the line break that ended it, and a masked
// entry never shows it: that one break (\n, \r\n or \r) at the very end is
// no part of the password.
std::string WithoutFinalLineBreak(std::string text);

enum class PasswordFault {
    None,
    // Bytes that are no UTF-8: only vekcrypt meets them, from a file or a
    // terminal; the window's text is always Unicode.
    NotUtf8,
    // A line break anywhere else: \n, \r, VT, FF, NEL and also U+2028 and
    // U+2029. The last two are no control characters to Unicode, but they
    // break a line all the same, come only from a paste and are invisible
    // in clear text; no line of a file or a terminal could carry them to
    // vekcrypt as the user meant them either.
    LineBreak,
    Tab,
    // Any other C0 control, DEL or C1 control.
    ControlCharacter,
};

// The first fault of text (UTF-8), or None when it may be a password.
PasswordFault FindPasswordFault(const std::string& text);

// Why a password with this fault is refused, as a short phrase: "a password
// cannot hold a tab". The window shows it translated, in the context
// "PasswordRule".
const char* PasswordFaultText(PasswordFault fault);
