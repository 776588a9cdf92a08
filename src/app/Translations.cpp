#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

void InstallTranslations(const QLocale& locale) {
    // Built into the program, under :/i18n, so that a window that is not
    // installed speaks the language too.
    static QTranslator english;
    static QTranslator own;
    static QTranslator qt;
    QCoreApplication::removeTranslator(&english);
    QCoreApplication::removeTranslator(&own);
    QCoreApplication::removeTranslator(&qt);
    // English's forms for a count ("1 file", "2 files") come first, beneath
    // the user's language, so that a language without a translation still
    // reads "1 file".
    if (english.load(QStringLiteral(":/i18n/vekencrypt_en.qm"))) {
        QCoreApplication::installTranslator(&english);
    }
    if (locale.language() != QLocale::English &&
        own.load(locale, QStringLiteral("vekencrypt"), QStringLiteral("_"),
                 QStringLiteral(":/i18n"))) {
        QCoreApplication::installTranslator(&own);
    }
    if (qt.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qt);
    }
}
