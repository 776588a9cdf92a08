#include "LogLines.h"

#include <cstddef>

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

// The marks, embeddings, overrides and isolates that change the order in
// which the text around them is shown.
bool IsBidirectionalControl(char32_t codePoint) {
    return codePoint == 0x200E || codePoint == 0x200F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

} // namespace

const char* OutcomeMessage(FileOutcome outcome) {
    switch (outcome) {
    case FileOutcome::OpenError:
    case FileOutcome::ReadOnly:
    case FileOutcome::Held:
    case FileOutcome::NotRegular:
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
    case FileOutcome::RecordNotTrusted:
        return "Record is not trusted - ";
    case FileOutcome::RecordDiscarded:
        return "Record is discarded, file kept as it is - ";
    case FileOutcome::NoRecord:
        return "File is left as it is, no record can be made - ";
    case FileOutcome::ChangedMeanwhile:
        return "File is left as another program changed it - ";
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
    case FileOutcome::WrongSize:
    case FileOutcome::WrongPassword:
    case FileOutcome::DecryptionFailed:
    case FileOutcome::NeedsRecovery:
    case FileOutcome::NeedsRecoveryOtherPassword:
    case FileOutcome::NeedsRecoveryChangedSince:
    case FileOutcome::NeedsRecoveryUnreachable:
    case FileOutcome::RecordNotTrusted:
    case FileOutcome::NoRecord:
    case FileOutcome::ChangedMeanwhile:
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
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) ||
                             IsBidirectionalControl(codePoint);
        if (length == 0) {
            escape(static_cast<unsigned char>(path[i++]));
        } else if (control) {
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

