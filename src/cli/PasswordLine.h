#pragma once

// Reading a password's line from a descriptor, a file or the terminal.

#include "VEKCrypt.h"

#include <cstddef>
#include <string>

// Only this many bytes of a password take part in the key schedule. A longer
// line is refused rather than read on without end (a password file of
// /dev/zero would fill the memory).
constexpr std::size_t MaxPasswordLength = KeyBufferSize;

enum class LineRead { Done, Failed, TooLong };

// Reads up to the first line end, one byte at a time so that nothing after
// the line is taken from a shared descriptor; a "\r" before the end goes.
// Failed: errno says why.
LineRead ReadLine(int fd, std::string& line);
