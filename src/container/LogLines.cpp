#include "LogLines.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

// The length of the well-formed UTF-8 sequence at text[i], with its code
// point; 0 when the bytes there are no such sequence.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i, char32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) {
        codePoint = first;
        return 1;
    }
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    if (length == 0 || first > 0xF4 || i + length > text.size()) {
        return 0;
    }
    codePoint = first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < smallest[length] || codePoint > 0x10FFFF || surrogate ? 0 : length;
}

// The code points a name may not show as they are: those that break a line
// (C0 and C1 controls, the line and paragraph separators), and the format
// characters, which are invisible and can change the order in which the
// text around them is shown (bidirectional marks, embeddings, overrides and
// isolates) or hide a difference between two names (zero-width ones).
struct CodePointRange {
    char32_t First;
    char32_t Last;
};
// Cc, Cf, Zl and Zp of UnicodeData.txt 15.0, checked with Python's unicodedata.category.
constexpr CodePointRange Escaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x2029},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

constexpr bool IsSortedAndApart(const CodePointRange* ranges, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (ranges[k].First > ranges[k].Last || (k > 0 && ranges[k - 1].Last >= ranges[k].First)) {
            return false;
        }
    }
    return true;
}
// The search below finds a range only in such a table.
static_assert(IsSortedAndApart(Escaped, std::size(Escaped)));

bool IsEscaped(char32_t codePoint) {
    // The first range that ends at or after the code point holds it, if any does.
    const auto range =
        std::lower_bound(std::begin(Escaped), std::end(Escaped), codePoint,
                         [](const CodePointRange& r, char32_t c) { return r.Last < c; });
    return range != std::end(Escaped) && range->First <= codePoint;
}

} // namespace

const char* OutcomeMessage(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
    case FileOutcome::ReadOnly:
    case FileOutcome::Held:
    case FileOutcome::NotRegular:
    case FileOutcome::Unreadable:
    case FileOutcome::FolderNotListed:
        return "File open error - ";
    case FileOutcome::AlreadyEncrypted:
        return "File is already encrypted - ";
    case FileOutcome::Encrypted:
        return "File is encrypted - ";
    case FileOutcome::NotEncrypted:
        return "Not encrypted file - ";
    case FileOutcome::WrongSize:
        return "Wrong file size - ";
    case FileOutcome::WrongPassword:
        return "Wrong password for the file - ";
    case FileOutcome::Decrypted:
        return "File is decrypted - ";
    case FileOutcome::DecryptionFailed:
        return "File decryption is failed - ";
    case FileOutcome::Recovered:
        return "File is recovered - ";
    case FileOutcome::NeedsRecovery:
        return "File needs recovery - ";
    case FileOutcome::NeedsRecoveryOtherPassword:
        return "File needs recovery, its record is under another password - ";
    case FileOutcome::NeedsRecoveryChangedSince:
        return "File needs recovery, it was changed since - ";
    case FileOutcome::NeedsRecoveryUnreachable:
        return "File needs recovery, it cannot be opened - ";
    case FileOutcome::NeedsRecoveryNotYours:
        return "File needs recovery, it is not yours - ";
    case FileOutcome::RecordNotTrusted:
        return "Record is not trusted - ";
    case FileOutcome::RecordDiscarded:
        return "Record is discarded, file kept as it is - ";
    case FileOutcome::NoRecord:
        return "File is left as it is, no record can be made - ";
    case FileOutcome::ChangedMeanwhile:
        return "File is left as another program changed it - ";
    case FileOutcome::TooLargeForContainer:
        return "File is too large for the container - ";
    case FileOutcome::TooLargeForMemory:
        return "File is too large for the memory available - ";
    case FileOutcome::LinksOutside:
        return "File has links outside the folder - ";
    case FileOutcome::HandledWithOtherName:
        return "File is handled with its other name - ";
    case FileOutcome::TestSuccessful:
        break;
    }
    return "Test successful - ";
}

bool IsFailure(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
    case FileOutcome::ReadOnly:
    case FileOutcome::Held:
    case FileOutcome::Unreadable:
    case FileOutcome::FolderNotListed:
    case FileOutcome::WrongSize:
    case FileOutcome::WrongPassword:
    case FileOutcome::DecryptionFailed:
    case FileOutcome::NeedsRecovery:
    case FileOutcome::NeedsRecoveryOtherPassword:
    case FileOutcome::NeedsRecoveryChangedSince:
    case FileOutcome::NeedsRecoveryUnreachable:
    case FileOutcome::NeedsRecoveryNotYours:
    case FileOutcome::RecordNotTrusted:
    case FileOutcome::NoRecord:
    case FileOutcome::ChangedMeanwhile:
    case FileOutcome::TooLargeForContainer:
    case FileOutcome::TooLargeForMemory:
    case FileOutcome::LinksOutside:
        return true;
    default:
        return false;
    }
}

bool IsSuccess(FileOutcome outcome) {
    return outcome == FileOutcome::Encrypted || outcome == FileOutcome::Decrypted ||
           outcome == FileOutcome::TestSuccessful;
}

std::string ShownPath(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(path.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += hex[byte >> 4];
        shown += hex[byte & 0xF];
    };
    for (std::size_t i = 0; i < path.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(path, i, codePoint);
        if (length == 0) {
            escape(static_cast<unsigned char>(path[i++]));
        } else if (IsEscaped(codePoint)) {
            for (std::size_t end = i + length; i < end; ++i) {
                escape(static_cast<unsigned char>(path[i]));
            }
#ifndef _WIN32
        } else if (codePoint == '\\') {
            // A backslash in a name, told apart from the escapes; on Windows
            // it can only be the separator.
            shown += "\\\\";
            ++i;
#endif
        } else {
            shown.append(path, i, length);
            i += length;
        }
    }
    return shown;
}

std::string LogLine(FileOutcome outcome, const std::string& path) {
    return OutcomeMessage(outcome) + ShownPath(path);
}

