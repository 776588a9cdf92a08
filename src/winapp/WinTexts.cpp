/*
 * Looks up the window's texts in sorted translation tables and formats numbers and sizes by the
 * user's regional settings. A lookup goes from Translate to Find, and a text without a translation
 * is shown as its source. Counted texts also try the English table, then have their number filled
 * in. Texts are UTF-8 inside and become UTF-16 only for the wide API.
 */
#include "WinTexts.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

// Null for a language without a table; Find accepts that, so such a user sees the source texts.
const TranslationTable* TableOf(const std::string& language) {
    for (std::size_t i = 0; i < TranslationTableCount; ++i) {
        if (language == TranslationTables[i].Language) {
            return &TranslationTables[i];
        }
    }
    return nullptr;
}

// Both languages the window speaks tell one from many, as English does.
std::size_t FormFor(std::uint64_t count) {
    // Zero takes the form for many, as in "0 files".
    return count == 1 ? 0 : 1;
}

std::string ReplaceCount(std::string text, const std::string& number) {
    for (std::size_t at = text.find("%Ln"); at != std::string::npos; at = text.find("%Ln", at)) {
        text.replace(at, 3, number);
        // Goes on behind the inserted number, so the search never looks at it again. With "1,234",
        // "%Ln files" becomes "1,234 files".
        at += number.size();
    }
    return text;
}

// Digits ("12345.6") as the user's formats write them ("12,345.6").
std::string FormattedNumber(const std::wstring& digits, unsigned decimals) {
    // These stand if the locale can't be read.
    wchar_t decimal[8] = L".";
    wchar_t thousand[8] = L",";
    GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 8);
    GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, thousand, 8);
    NUMBERFMTW format{};
    format.NumDigits = decimals;
    // "0" and "0.5" keep their leading zero.
    format.LeadingZero = 1;
    format.Grouping = 3;
    format.lpDecimalSep = decimal;
    format.lpThousandSep = thousand;
    wchar_t out[64];
    // If formatting fails, the plain digits are shown rather than nothing.
    if (GetNumberFormatEx(LOCALE_NAME_USER_DEFAULT, 0, digits.c_str(), &format, out, 64) == 0) {
        return Utf8FromWide(digits);
    }
    return Utf8FromWide(out);
}

} // namespace

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The first call only measures, the second converts. As the length is passed in, no
    // terminating null is counted or written.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                        nullptr, nullptr);
    return narrow;
}

WinWording::WinWording(const std::string& language)
    : Language(TableOf(language)), English(TableOf("en")) {}

std::string WinWording::UserLanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetLocaleInfoW(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), LOCALE_SISO639LANGNAME,
                       name, LOCALE_NAME_MAX_LENGTH) == 0) {
        return "en";
    }
    return Utf8FromWide(name);
}

// A binary search, which relies on the table being sorted by strcmp, first by context and then by
// source. An entry out of order may not be found.
const TranslatedText* WinWording::Find(const TranslationTable* table, const char* context,
                                       const char* text) const {
    if (table == nullptr) {
        return nullptr;
    }
    const auto less = [](const TranslatedText& entry, const std::pair<const char*, const char*>& key) {
        const int byContext = std::strcmp(entry.Context, key.first);
        return byContext < 0 || (byContext == 0 && std::strcmp(entry.Source, key.second) < 0);
    };
    const TranslatedText* end = table->Texts + table->Count;
    const TranslatedText* found = std::lower_bound(table->Texts, end, std::make_pair(context, text), less);
    // lower_bound gives the first entry not below the key, which may be a different one, so both
    // parts are compared again.
    if (found == end || std::strcmp(found->Context, context) != 0 || std::strcmp(found->Source, text) != 0) {
        return nullptr;
    }
    return found;
}

std::string WinWording::Translate(const char* context, const char* text) const {
    const TranslatedText* found = Find(Language, context, text);
    return found != nullptr && found->Forms[0] != nullptr ? found->Forms[0] : text;
}

// The English table serves even when the language has no entry, because the source text alone has
// no separate forms for one and for many.
std::string WinWording::Translate(const char* context, const char* text, std::uint64_t count) const {
    const TranslatedText* found = Find(Language, context, text);
    if (found == nullptr) {
        found = Find(English, context, text);
    }
    const char* form = text;
    if (found != nullptr) {
        const char* chosen = found->Forms[FormFor(count)];
        // An entry with no form for many uses its first one for every count.
        form = chosen != nullptr && *chosen != '\0' ? chosen : found->Forms[0];
    }
    return ReplaceCount(form, Number(count));
}

std::string WinWording::Number(std::uint64_t number) const {
    return FormattedNumber(std::to_wstring(number), 0);
}

// Divides by 1024 until the value is below it or the units run out: 1536 bytes become 1.5 and
// "KiB", while 1023 stay whole bytes without a decimal. Beyond TiB the number just grows.
std::string WinWording::DataSize(std::uint64_t bytes) const {
    static const char* const Units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes);
    while (value >= 1024 && unit + 1 < std::size(Units)) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) {
        return Number(bytes) + ' ' + Units[0];
    }
    wchar_t digits[32];
    swprintf(digits, 32, L"%.1f", value);
    return FormattedNumber(digits, 1) + ' ' + Units[unit];
}

std::wstring WinWording::Wide(const char* context, const char* text) const {
    return WideFromUtf8(Translate(context, text));
}
