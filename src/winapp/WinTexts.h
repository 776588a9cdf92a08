#pragma once

// The Win32 window's texts in the user's language, from tables built out of
// the same translation files as the Qt window's (MakeTexts.py).

#include "Wording.h"

#include <cstddef>
#include <string>

struct TranslatedText {
    const char* Context;
    const char* Source;
    // The text, or its forms for one and for many.
    const char* Forms[2];
};

struct TranslationTable {
    const char* Language; // "de", "en"
    const TranslatedText* Texts; // sorted by context, then source
    std::size_t Count;
};

extern const TranslationTable TranslationTables[];
extern const std::size_t TranslationTableCount;

class WinWording final : public Wording {
public:
    // The language by its ISO 639 name ("de"); English forms for a count
    // stand beneath every language.
    explicit WinWording(const std::string& language);
    // The user's UI language.
    static std::string UserLanguage();

    std::string Translate(const char* context, const char* text) const override;
    std::string Translate(const char* context, const char* text,
                          std::uint64_t count) const override;
    std::string Number(std::uint64_t number) const override;
    std::string DataSize(std::uint64_t bytes) const override;

    // Translate, as UTF-16 for the wide API.
    std::wstring Wide(const char* context, const char* text) const;

private:
    const TranslatedText* Find(const TranslationTable* table, const char* context,
                               const char* text) const;
    const TranslationTable* Language = nullptr;
    const TranslationTable* English = nullptr;
};

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
