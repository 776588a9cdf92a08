#include "Unit2.h"

#include "DesignScale.h"
#include "PasswordEntry.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

// Neither button may react to Enter: QDialog would otherwise promote one of
// them to the default button and close the dialog on Enter in an edit.
void MakePlainButton(QPushButton* button) {
    button->setAutoDefault(false);
    button->setDefault(false);
}

// A label and its edit, the edit ending a little short of the buttons below.
void AddEntry(QVBoxLayout* column, QLabel* label, QLineEdit* edit, const DesignScale& scale) {
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMinimumHeight(scale(16));
    column->addWidget(label);
    edit->setMinimumWidth(scale(289));
    edit->setFixedHeight(scale(21));
    auto* row = new QHBoxLayout;
    row->addWidget(edit);
    row->addSpacing(scale(2));
    column->addLayout(row);
}

// Why text cannot be a password, as a sentence of its own; empty when it can.
// Takes the line breaks that end the edit's text away; true when there were any.
bool DropFinalLineBreaks(QLineEdit* edit) {
    const std::string text = edit->text().toStdString();
    const std::string kept = WithoutFinalLineBreaks(text);
    if (kept.size() == text.size()) {
        return false;
    }
    edit->setText(QString::fromStdString(kept));
    return true;
}

} // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Label1(new QLabel(tr("Enter Password"), this)), Edit1(new QLineEdit(this)),
      Label2(new QLabel(tr("Verify Password"), this)), Edit2(new QLineEdit(this)),
      CheckBox1(new QCheckBox(tr("Show Password"), this)),
      Button1(new QPushButton(tr("OK"), this)),
      Button2(new QPushButton(tr("Cancel"), this)), ReasonLabel(new QLabel(this)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(tr("Enter Password"));

    Label1->setObjectName(QStringLiteral("Label1"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Label2->setObjectName(QStringLiteral("Label2"));
    Edit2->setObjectName(QStringLiteral("Edit2"));
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));
    ReasonLabel->setObjectName(QStringLiteral("ReasonLabel"));

    // A screen reader names each entry by its label.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Edit1->setEchoMode(QLineEdit::Password);
    Edit2->setEchoMode(QLineEdit::Password);
    MakePlainButton(Button1);
    MakePlainButton(Button2);
    // Clear mode hides the second entry; the rest stays where it was.
    for (QWidget* hidden : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Edit2)}) {
        QSizePolicy policy = hidden->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        hidden->setSizePolicy(policy);
    }

    // The dialog takes the size its contents need and cannot be resized.
    const DesignScale scale(*this);
    auto* column = new QVBoxLayout(this);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->setContentsMargins(scale(8), scale(8), scale(13), scale(9));
    column->setSpacing(0);
    AddEntry(column, Label1, Edit1, scale);
    column->addSpacing(scale(11));
    AddEntry(column, Label2, Edit2, scale);
    // The reason wraps to the width the edits give the dialog, which grows
    // down for it while it shows.
    ReasonLabel->setWordWrap(true);
    ReasonLabel->setContentsMargins(0, scale(4), 0, 0);
    ReasonLabel->hide();
    column->addWidget(ReasonLabel);
    column->addSpacing(scale(11));
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(0);
    CheckBox1->setFixedSize(scale.ButtonSize({CheckBox1}, {113, 17}));
    bottom->addWidget(CheckBox1);
    bottom->addSpacing(scale(15));
    bottom->addStretch();
    const QSize buttonSize = scale.ButtonSize({Button1, Button2}, {75, 25});
    Button1->setFixedSize(buttonSize);
    Button2->setFixedSize(buttonSize);
    bottom->addWidget(Button1);
    bottom->addSpacing(scale(13));
    bottom->addWidget(Button2);
    column->addLayout(bottom);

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
    // The edit's new text comes back here.
    if (DropFinalLineBreaks(Edit1) || DropFinalLineBreaks(Edit2)) {
        return;
    }
    const PasswordEntry entry = JudgePasswordEntry(Edit1->text().toStdString(), Edit2->text().toStdString(),
                                                   CheckBox1->isChecked());
    QString reason;
    if (entry.Reason != nullptr) {
        reason = QCoreApplication::translate("PasswordRule", entry.Reason);
        reason[0] = reason[0].toUpper();
    }
    ReasonLabel->setText(reason);
    ReasonLabel->setVisible(!reason.isEmpty());
    Button1->setEnabled(entry.OkEnabled);
}

void TForm2::CheckBox1Click() {
    const bool clear = CheckBox1->isChecked();
    Edit1->setEchoMode(clear ? QLineEdit::Normal : QLineEdit::Password);
    Label2->setVisible(!clear);
    Edit2->setVisible(!clear);
    // The rule depends on the mode: OK must never stay enabled for two
    // entries that differ, nor disabled for a password shown in clear.
    Edit1Change();
}

void TForm2::FormShow() {
    Edit1Change();
}

void TForm2::PrepareShowing(bool passwordSet) {
    CheckBox1->setChecked(false);
    Edit1->clear();
    Edit2->clear();
    Edit1->setPlaceholderText(passwordSet ? tr("A password is set; type a new one to change it")
                                          : tr("No password is set yet"));
    Edit1->setFocus();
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
