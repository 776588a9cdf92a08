/*
 * Fetches translations and formats numbers through Qt, handing each result back as UTF-8. The
 * default locale is asked for at every call, so a change of it shows in the next text.
 */
#include "QtWording.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <limits>

std::string QtWording::Translate(const char* context, const char* text) const {
    return QCoreApplication::translate(context, text).toStdString();
}

std::string QtWording::Translate(const char* context, const char* text,
                                 std::uint64_t count) const {
    // Qt counts in an int; no folder holds more files than that.
    const int n = static_cast<int>(std::min<std::uint64_t>(count, std::numeric_limits<int>::max()));
    // The count picks the plural form and takes the place of %n.
    return QCoreApplication::translate(context, text, nullptr, n).toStdString();
}

std::string QtWording::Number(std::uint64_t number) const {
    return QLocale().toString(static_cast<qulonglong>(number)).toStdString();
}

// Clamped because a larger count would turn negative as a qint64. One decimal is kept: 1536 bytes
// read 1.5 KiB in English.
std::string QtWording::DataSize(std::uint64_t bytes) const {
    return QLocale().formattedDataSize(static_cast<qint64>(std::min<std::uint64_t>(
                                           bytes, std::numeric_limits<qint64>::max())),
                                       1)
        .toStdString();
}
