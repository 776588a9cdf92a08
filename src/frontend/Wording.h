#pragma once

// What the windows say, in the user's language. The texts that both windows
// show are written once, below them, in English; each window puts them into
// the user's language through its own Wording: the Qt window through Qt's
// translators, the Win32 window through tables built from the same
// translation files.

#include <cstdint>
#include <string>
#include <vector>

// Marks a text for Qt's lupdate, under its context, whose form depends on a
// count (%Ln): the translation files hold one form per count the language
// tells apart, English's "1 file" and "2 files" among them.
#ifndef QT_TRANSLATE_N_NOOP
#define QT_TRANSLATE_N_NOOP(context, text) text
#endif
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

class Wording {
public:
    virtual ~Wording() = default;
    // The text in the user's language, in UTF-8; the English text when
    // there is no translation.
    virtual std::string Translate(const char* context, const char* text) const = 0;
    // The form of the text for count, with %Ln replaced by the count as the
    // user's language writes numbers.
    virtual std::string Translate(const char* context, const char* text,
                                  std::uint64_t count) const = 0;
    // A number as the user's language writes it ("12,345").
    virtual std::string Number(std::uint64_t number) const = 0;
    // A size with its unit, to one decimal ("1.5 MiB").
    virtual std::string DataSize(std::uint64_t bytes) const = 0;
};

// Replaces the place markers %1 to %99 in text, every place each stands:
// the lowest-numbered with the first value, the next with the second, as
// Qt's QString::arg does, so that a translation may put them in another
// order. All at once: a marker inside a value (a file named "%2") stays as
// it is.
std::string ArgList(const std::string& text, const std::vector<std::string>& values);
template <typename... Values>
std::string Arg(const std::string& text, const Values&... values) {
    return ArgList(text, {values...});
}
