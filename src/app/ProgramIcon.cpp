/*
 * Gathers the built-in PNG pictures into one icon, which serves as the fallback when the icon
 * theme has none.
 */
#include "ProgramIcon.h"

#include <QDirIterator>

QString ProgramId() {
    return QStringLiteral(VEK_APP_ID);
}

QIcon ProgramIcon() {
    QIcon builtIn;
    QDirIterator pictures(QStringLiteral(":/icons"), {QStringLiteral("*.png")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (pictures.hasNext()) {
        builtIn.addFile(pictures.next());
    }
    return QIcon::fromTheme(ProgramId(), builtIn);
}
