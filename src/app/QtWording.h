#pragma once

// The texts both windows share, in the user's language through Qt's
// translators and QLocale.

#include "Wording.h"

#include <QString>

class QtWording final : public Wording {
public:
    std::string Translate(const char* context, const char* text) const override;
    std::string Translate(const char* context, const char* text,
                          std::uint64_t count) const override;
    std::string Number(std::uint64_t number) const override;
    std::string DataSize(std::uint64_t bytes) const override;
};

// A shared text for a Qt widget.
inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
