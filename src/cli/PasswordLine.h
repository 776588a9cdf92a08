#pragma once

// Reading a password's line from a descriptor, a file or the terminal.

#include "VEKCrypt.h"

#include <cstddef>
#include <string>

// Only this many bytes of a password take part in the key schedule. A longer
// line is refused rather than read on without end (a password file of
// /dev/zero would fill the memory).
constexpr std::size_t MaxPasswordLength = KeyBufferSize;

// NotUtf16: the text began with UTF-16's byte-order mark but went on with
// something else (an odd byte at the end, a lone surrogate).
enum class LineRead { Done, Failed, TooLong, NotUtf16 };

// Reads up to the first line end, one byte at a time so that nothing after
// the line is taken from a shared descriptor; a "\r" before the end goes.
// Failed: errno says why.
LineRead ReadLine(int fd, std::string& line);

// The first line of a password file or descriptor, as UTF-8, the way an
// editor shows it: a UTF-8 byte-order mark at the start goes, and text that
// starts with UTF-16's mark (Notepad's "Unicode", either byte order) is read
// as UTF-16. Anything else is taken as the bytes it is.
LineRead ReadTextLine(int fd, std::string& line);
