#pragma once

#include <string>

// The bytes that key the cipher for a typed password (given as UTF-8): the
// UTF-8 of the text in Unicode normalisation form C. Keyboards and input
// methods may deliver "é" as one code point or as "e" plus a combining
// accent; both must open the same files, so the text is composed before it
// becomes bytes. The window and vekcrypt both go through here, so they can
// never disagree.
std::string PasswordBytes(const std::string& typed);
