#include "PasswordBytes.h"

#include <QByteArray>

std::string PasswordBytes(const QString& typed) {
    const QByteArray utf8 = typed.normalized(QString::NormalizationForm_C).toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}
