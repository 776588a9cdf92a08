/*
 * Turns a typed password into NFC-normalised UTF-8, so that an e with a combining acute gives the
 * same bytes as the single letter é.
 */
#include "PasswordBytes.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <stdexcept>

std::string PasswordBytes(const std::string& typed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString composed;
    // Skipped after a failed lookup, so the one check below serves both calls.
    if (U_SUCCESS(status)) {
        composed = nfc->normalize(icu::UnicodeString::fromUTF8(typed), status);
    }
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("The password could not be normalised: ") +
                                 u_errorName(status));
    }
    std::string bytes;
    composed.toUTF8String(bytes);
    return bytes;
}
