/*
 * Asks before a command goes on, either through a warning box or through a replacement function
 * kept in one static slot, which is looked up at each call.
 */
#include "ConfirmBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

ConfirmBoxFunction& Box() {
    static ConfirmBoxFunction box;
    return box;
}

} // namespace

bool ShowConfirmBox(const QString& title, const QString& text, const QString& proceed) {
    if (Box()) {
        return Box()(title, text);
    }
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    QPushButton* const go = box.addButton(proceed, QMessageBox::AcceptRole);
    QPushButton* const cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Only the proceed button counts as a yes, so Esc, which clicks Cancel, gives false.
    return box.clickedButton() == go;
}

ConfirmBoxFunction SetConfirmBox(ConfirmBoxFunction box) {
    ConfirmBoxFunction previous = std::move(Box());
    Box() = std::move(box);
    return previous;
}
