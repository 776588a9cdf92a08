#pragma once

// The window speaks the user's language where it has a translation, English
// otherwise. The log's lines are never translated: scripts read them.

#include <QLocale>

// Puts the window's own texts, and Qt's (its standard buttons and dialogs),
// into locale's language; a language without a translation gives English.
// Called again, it replaces what an earlier call installed.
void InstallTranslations(const QLocale& locale);
