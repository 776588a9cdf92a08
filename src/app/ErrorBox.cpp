/*
 * Reports an error through a replacement function if the static slot holds one, else through a
 * modal Qt box over the active window.
 */
#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

namespace {

ErrorBoxFunction& Box() {
    static ErrorBoxFunction box;
    return box;
}

} // namespace

void ShowErrorBox(const QString& text) {
    if (Box()) {
        Box()(text);
        return;
    }
    QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("VEK Encrypt"), text);
}

ErrorBoxFunction SetErrorBox(ErrorBoxFunction box) {
    ErrorBoxFunction previous = std::move(Box());
    Box() = std::move(box);
    return previous;
}
