#include "Unit2.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace {

// Neither button may react to Enter: QDialog would otherwise promote one of
// them to the default button and close the dialog on Enter in an edit.
void MakePlainButton(QPushButton* button, const QRect& geometry) {
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(geometry);
}

void PlaceLabel(QLabel* label, int left, int top) {
    label->move(left, top);
    label->adjustSize();
}

} // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Label1(new QLabel(QStringLiteral("Enter Password"), this)), Edit1(new QLineEdit(this)),
      Label2(new QLabel(QStringLiteral("Verify Password"), this)), Edit2(new QLineEdit(this)),
      CheckBox1(new QCheckBox(QStringLiteral("Show Password"), this)),
      Button1(new QPushButton(QStringLiteral("OK"), this)),
      Button2(new QPushButton(QStringLiteral("Cancel"), this)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Enter Password"));
    setFixedSize(312, 138);

    Label1->setObjectName(QStringLiteral("Label1"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Label2->setObjectName(QStringLiteral("Label2"));
    Edit2->setObjectName(QStringLiteral("Edit2"));
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));

    PlaceLabel(Label1, 8, 8);
    Edit1->setGeometry(8, 24, 289, 21);
    Edit1->setEchoMode(QLineEdit::Password);
    PlaceLabel(Label2, 8, 56);
    Edit2->setGeometry(8, 72, 289, 21);
    Edit2->setEchoMode(QLineEdit::Password);
    CheckBox1->setGeometry(8, 108, 113, 17);
    MakePlainButton(Button1, QRect(136, 104, 75, 25));
    MakePlainButton(Button2, QRect(224, 104, 75, 25));

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, CheckBox1);
    setTabOrder(CheckBox1, Button1);
    setTabOrder(Button1, Button2);

    // textChanged, not textEdited: text that the main window sets must be
    // judged as well as text the user types.
    connect(Edit1, &QLineEdit::textChanged, this, &TForm2::Edit1Change);
    connect(Edit2, &QLineEdit::textChanged, this, &TForm2::Edit1Change);
    connect(CheckBox1, &QCheckBox::toggled, this, &TForm2::CheckBox1Click);
    connect(Button1, &QPushButton::clicked, this, [this] { done(ResultOk); });
    connect(Button2, &QPushButton::clicked, this, [this] { done(ResultCancel); });
}

void TForm2::Edit1Change() {
    // The texts are compared as typed, not normalised: verifying means
    // typing the same thing twice.
    if (!CheckBox1->isChecked() && Edit1->text() != Edit2->text()) {
        Button1->setEnabled(false);
        return;
    }
    Button1->setEnabled(!Edit1->text().isEmpty());
}

void TForm2::CheckBox1Click() {
    const bool clear = CheckBox1->isChecked();
    Edit1->setEchoMode(clear ? QLineEdit::Normal : QLineEdit::Password);
    Label2->setVisible(!clear);
    Edit2->setVisible(!clear);
}

void TForm2::FormShow() {
    Edit1Change();
}

void TForm2::reject() {
    done(ResultCancel);
}

void TForm2::showEvent(QShowEvent* event) {
    // A spontaneous show is the window system restoring the window; only a
    // show the program asks for is a new showing of the dialog.
    if (!event->spontaneous()) {
        CentreOnScreen();
        FormShow();
    }
    QDialog::showEvent(event);
}

void TForm2::keyPressEvent(QKeyEvent* event) {
    // QDialog treats Esc as Cancel; here only the Cancel button and the close
    // box end the dialog.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TForm2::CentreOnScreen() {
    // QDialog centres itself over its parent window; this dialog belongs in
    // the middle of the screen whatever window opened it.
    QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : this->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}
