#include "LargerFont.h"
#include "Translations.h"
#include "Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {
// How a test ends the modal dialog.
enum class Action { ClickOk, ClickCancel, CloseBox };
} // namespace
Q_DECLARE_METATYPE(Action)

namespace {
// Whether the label has the room its text needs, wrapped to its width.
bool ShownWhole(const QLabel& label) {
    const QRect room = label.contentsRect();
    const QRect needed = label.fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                          Qt::TextWordWrap, label.text());
    return needed.width() <= room.width() && needed.height() <= room.height();
}
} // namespace

// The dialog is driven the way a user drives it: key events into the edits,
// mouse clicks on the buttons and the check box.
class PasswordDialogTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void Controls_data();
    void Controls();
    void Window();
    void CaptionsFitAtLargerFonts_data();
    void CaptionsFitAtLargerFonts();
    void FirstShowing();
    void TabOrder();
    void CentredOnScreen_data();
    void CentredOnScreen();

    void OkRule_data();
    void OkRule();
    void OkRuleHoldsAfterEveryStep_data();
    void OkRuleHoldsAfterEveryStep();
    void ShowingAgainAppliesRule_data();
    void ShowingAgainAppliesRule();
    void PastedControlCharacters_data();
    void PastedControlCharacters();
    void ReasonFitsAtLargerFonts_data();
    void ReasonFitsAtLargerFonts();

    void Results_data();
    void Results();
    void EnterAndEscDoNotClose();

private:
    // exec() of a dialog that nothing closed: RunModal closes it with this.
    static constexpr int StillOpen = -1;

    std::unique_ptr<TForm2> dialog;

    [[nodiscard]] bool Show();
    void CloseWithCancel();
    int RunModal(const std::function<void()>& whileOpen);
    void Type(QLineEdit* edit, const QString& text);
    void Enter(const QString& edit1, const QString& edit2, bool clearMode);
    void Paste(QLineEdit* edit, const QString& text);
};

void PasswordDialogTest::init() {
    dialog = std::make_unique<TForm2>();
}

void PasswordDialogTest::cleanup() {
    dialog.reset();
}

bool PasswordDialogTest::Show() {
    dialog->show();
    return QTest::qWaitForWindowExposed(dialog.get());
}

void PasswordDialogTest::CloseWithCancel() {
    QTest::mouseClick(dialog->Button2, Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
}

// Runs the dialog modally, with whileOpen acting on it from inside exec().
// Whatever whileOpen leaves open is closed with StillOpen, so a test that
// expects the dialog to stay open cannot hang.
int PasswordDialogTest::RunModal(const std::function<void()>& whileOpen) {
    QTimer::singleShot(0, dialog.get(), [this, whileOpen] {
        whileOpen();
        if (dialog->isVisible()) {
            dialog->done(StillOpen);
        }
    });
    return dialog->exec();
}

// One key event per character carrying that character as text, the way a
// keyboard delivers it; QTest::keyClicks would squeeze the text into Latin-1.
void PasswordDialogTest::Type(QLineEdit* edit, const QString& text) {
    for (const QChar ch : text) {
        QTest::sendKeyEvent(QTest::Click, edit, static_cast<Qt::Key>(ch.toUpper().unicode()),
                            QString(ch), Qt::NoModifier);
    }
}

// Types Edit2 while it is visible, sets the mode, then types Edit1, so that
// the last keystroke judges the texts in the final mode.
void PasswordDialogTest::Enter(const QString& edit1, const QString& edit2, bool clearMode) {
    Type(dialog->Edit2, edit2);
    if (clearMode) {
        QTest::mouseClick(dialog->CheckBox1, Qt::LeftButton);
        QVERIFY(dialog->CheckBox1->isChecked());
    }
    Type(dialog->Edit1, edit1);
    QCOMPARE(dialog->Edit1->text(), edit1);
    QCOMPARE(dialog->Edit2->text(), edit2);
}

// Pastes text over whatever the edit holds, as Ctrl+A then Ctrl+V would.
void PasswordDialogTest::Paste(QLineEdit* edit, const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    edit->selectAll();
    edit->paste();
}

// Each row is named after the control it checks.
void PasswordDialogTest::Controls_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPoint>("position");
    // An invalid size means the control sizes itself.
    QTest::addColumn<QSize>("size");

    // clang-format off
    QTest::newRow("Label1")    << "Enter Password"  << QPoint(8, 8)     << QSize();
    QTest::newRow("Edit1")     << QString()         << QPoint(8, 24)    << QSize(289, 21);
    QTest::newRow("Label2")    << "Verify Password" << QPoint(8, 56)    << QSize();
    QTest::newRow("Edit2")     << QString()         << QPoint(8, 72)    << QSize(289, 21);
    QTest::newRow("CheckBox1") << "Show Password"   << QPoint(8, 108)   << QSize(113, 17);
    QTest::newRow("Button1")   << "OK"              << QPoint(136, 104) << QSize(75, 25);
    QTest::newRow("Button2")   << "Cancel"          << QPoint(224, 104) << QSize(75, 25);
    // clang-format on
}

void PasswordDialogTest::Controls() {
    QFETCH(QString, text);
    QFETCH(QPoint, position);
    QFETCH(QSize, size);

    QVERIFY(Show());
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const auto* control = dialog->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->pos(), position);
    if (size.isValid()) {
        QCOMPARE(control->size(), size);
    }
    QVERIFY(control->geometry().right() < dialog->width());
    QVERIFY(control->geometry().bottom() < dialog->height());
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        QCOMPARE(label->text(), text);
        // The label's text must clear the edit below it.
        QVERIFY(label->geometry().bottom() < position.y() + 16);
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        QCOMPARE(button->text(), text);
    }
}

void PasswordDialogTest::Window() {
    QCOMPARE(dialog->windowTitle(), QString("Enter Password"));
    QVERIFY(Show());
    QCOMPARE(dialog->size(), QSize(312, 138));

    // Not resizable: a request for another size is refused.
    dialog->resize(400, 300);
    QCOMPARE(dialog->size(), QSize(312, 138));

    // Clear mode hides the second entry and moves nothing else.
    const QRect checkBox = dialog->CheckBox1->geometry();
    QTest::mouseClick(dialog->CheckBox1, Qt::LeftButton);
    QVERIFY(!dialog->Edit2->isVisible());
    QCOMPARE(dialog->size(), QSize(312, 138));
    QCOMPARE(dialog->CheckBox1->geometry(), checkBox);
    QCOMPARE(dialog->Button1->pos(), QPoint(136, 104));

    // A close box, and nothing else in the title bar.
    const Qt::WindowFlags flags = dialog->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
}

void PasswordDialogTest::CaptionsFitAtLargerFonts_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("letterSpacing");
    // The default font as 130 and 192 dpi make it, where Qt does not scale,
    // and a font of the default size with wider letters than the design's.
    QTest::newRow("130 dpi") << 130.0 / 96 << 100;
    QTest::newRow("192 dpi") << 2.0 << 100;
    QTest::newRow("wide letters") << 1.0 << 150;
}

void PasswordDialogTest::CaptionsFitAtLargerFonts() {
    QFETCH(double, scale);
    QFETCH(int, letterSpacing);
    const ScopedFontScale larger(scale, letterSpacing);
    // Grown with the font, buttons get at least the room Qt would give them;
    // wider letters get just the room their captions need.
    const bool roomy = letterSpacing == 100;
    TForm2 large;
    large.show();
    QVERIFY(QTest::qWaitForWindowExposed(&large));

    for (const QAbstractButton* button : {static_cast<QAbstractButton*>(large.CheckBox1),
                                          static_cast<QAbstractButton*>(large.Button1),
                                          static_cast<QAbstractButton*>(large.Button2)}) {
        const QString cut = CaptionCut(*button);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
    }
    for (const QLabel* label : {large.Label1, large.Label2}) {
        QVERIFY2(label->width() >= label->sizeHint().width() &&
                     label->height() >= label->sizeHint().height(),
                 qPrintable(label->objectName()));
    }
    for (const QPushButton* button : {large.Button1, large.Button2}) {
        QVERIFY2(!roomy || (button->width() >= button->sizeHint().width() &&
                            button->height() >= button->sizeHint().height()),
                 qPrintable(button->objectName()));
    }
    for (const QLineEdit* edit : {large.Edit1, large.Edit2}) {
        QVERIFY2(!roomy || edit->height() >= edit->minimumSizeHint().height(),
                 qPrintable(edit->objectName()));
    }

    // Top to bottom and, in the last row, left to right, nothing overlaps and
    // everything stays inside the dialog.
    const QList<QWidget*> column = {large.Label1, large.Edit1, large.Label2, large.Edit2,
                                    large.CheckBox1};
    for (int i = 1; i < column.size(); ++i) {
        QVERIFY2(column[i]->y() > column[i - 1]->geometry().bottom(),
                 qPrintable(column[i]->objectName()));
    }
    QVERIFY(large.Button1->y() > large.Edit2->geometry().bottom());
    QVERIFY(large.Button1->x() > large.CheckBox1->geometry().right());
    QVERIFY(large.Button2->x() > large.Button1->geometry().right());
    for (const QWidget* control : large.findChildren<QWidget*>()) {
        QVERIFY2(large.rect().contains(control->geometry()), qPrintable(control->objectName()));
    }
}

void PasswordDialogTest::FirstShowing() {
    QVERIFY(Show());
    QVERIFY(!dialog->Button1->isEnabled());
    QVERIFY(dialog->Button2->isEnabled());
    QVERIFY(!dialog->CheckBox1->isChecked());
    QVERIFY(dialog->Label2->isVisible());
    QVERIFY(dialog->Edit2->isVisible());
    QCOMPARE(dialog->Edit1->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog->Edit2->echoMode(), QLineEdit::Password);
}

void PasswordDialogTest::TabOrder() {
    QVERIFY(Show());
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
    // The user can type the password at once.
    QCOMPARE(QApplication::focusWidget(), dialog->Edit1);
    // A disabled button takes no focus, so let both edits match to enable OK.
    Type(dialog->Edit1, "pw");
    Type(dialog->Edit2, "pw");
    QVERIFY(dialog->Button1->isEnabled());

    const QList<QWidget*> order = {dialog->Edit2, dialog->CheckBox1, dialog->Button1,
                                   dialog->Button2, dialog->Edit1};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void PasswordDialogTest::CentredOnScreen_data() {
    QTest::addColumn<bool>("withParent");
    QTest::newRow("no parent") << false;
    // QDialog on its own would centre over its parent window.
    QTest::newRow("parent in the corner") << true;
}

void PasswordDialogTest::CentredOnScreen() {
    QFETCH(bool, withParent);

    QWidget parent;
    std::unique_ptr<TForm2> child; // declared after parent, so it goes first
    TForm2* shown = dialog.get();
    if (withParent) {
        parent.setGeometry(0, 0, 200, 150);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        child = std::make_unique<TForm2>(&parent);
        shown = child.get();
    }
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown));

    const QPoint centre = shown->frameGeometry().center();
    const QPoint screenCentre = shown->screen()->availableGeometry().center();
    QVERIFY2((centre - screenCentre).manhattanLength() <= 2,
             qPrintable(QStringLiteral("dialog centre (%1,%2), screen centre (%3,%4)")
                            .arg(centre.x())
                            .arg(centre.y())
                            .arg(screenCentre.x())
                            .arg(screenCentre.y())));
}

void PasswordDialogTest::OkRule_data() {
    QTest::addColumn<bool>("clearMode");
    QTest::addColumn<QString>("edit1");
    QTest::addColumn<QString>("edit2");
    QTest::addColumn<bool>("okEnabled");

    // clang-format off
    QTest::newRow("both empty")               << false << ""       << ""        << false;
    QTest::newRow("same text")                << false << "secret" << "secret"  << true;
    QTest::newRow("one character differs")    << false << "secret" << "secrex"  << false;
    QTest::newRow("case only")                << false << "Secret" << "secret"  << false;
    QTest::newRow("verify one longer")        << false << "secret" << "secret1" << false;
    QTest::newRow("only verify typed")        << false << ""       << "secret"  << false;
    // Texts are compared as typed; only the cipher's bytes are normalised.
    QTest::newRow("composed vs decomposed")   << false << QString::fromUtf16(u"caf\u00E9")
                                              << QString::fromUtf16(u"cafe\u0301") << false;
    QTest::newRow("clear, verify differs")    << true  << "secret" << "other"   << true;
    QTest::newRow("clear, verify empty")      << true  << "secret" << ""        << true;
    QTest::newRow("clear, both empty")        << true  << ""       << ""        << false;
    QTest::newRow("clear, only verify typed") << true  << ""       << "secret"  << false;
    // clang-format on
}

void PasswordDialogTest::OkRule() {
    QFETCH(bool, clearMode);
    QFETCH(QString, edit1);
    QFETCH(QString, edit2);
    QFETCH(bool, okEnabled);

    QVERIFY(Show());
    Enter(edit1, edit2, clearMode);
    QCOMPARE(dialog->Button1->isEnabled(), okEnabled);

    // Showing again judges the same texts in the same mode afresh, also where
    // Edit1 is empty and so got no keystroke after the mode was set.
    CloseWithCancel();
    QVERIFY(Show());
    QCOMPARE(dialog->Button1->isEnabled(), okEnabled);
}

void PasswordDialogTest::OkRuleHoldsAfterEveryStep_data() {
    // Steps: "1:text" types into Edit1, "2:text" into Edit2, "paste1:text"
    // and "paste2:text" paste, "toggle" clicks Show Password.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("okAtTheEnd");

    // clang-format off
    QTest::newRow("typed in clear, then verify again")
        << QStringList{"toggle", "1:new", "toggle"} << false;
    QTest::newRow("old verify text, clear and back")
        << QStringList{"1:old", "2:old", "toggle", "1:x", "toggle"} << false;
    QTest::newRow("different entries, then clear")
        << QStringList{"1:abc", "2:abd", "toggle"} << true;
    QTest::newRow("different entries, clear, verify")
        << QStringList{"1:abc", "2:abd", "toggle", "toggle"} << false;
    QTest::newRow("same entries, clear and back")
        << QStringList{"1:abc", "2:abc", "toggle", "toggle"} << true;
    QTest::newRow("pasted to match")
        << QStringList{"1:abc", "paste2:abc"} << true;
    QTest::newRow("pasted in clear, then verify")
        << QStringList{"toggle", "paste1:abc", "toggle", "paste2:abc"} << true;
    QTest::newRow("verify typed first, then clear")
        << QStringList{"2:abc", "toggle", "1:abc"} << true;
    QTest::newRow("emptied in clear")
        << QStringList{"toggle", "1:a", "paste1:", "toggle"} << false;
    // clang-format on
}

void PasswordDialogTest::OkRuleHoldsAfterEveryStep() {
    QFETCH(QStringList, steps);
    QFETCH(bool, okAtTheEnd);

    QVERIFY(Show());
    const auto rule = [this] {
        return !dialog->Edit1->text().isEmpty() &&
               (dialog->CheckBox1->isChecked() || dialog->Edit1->text() == dialog->Edit2->text());
    };
    QCOMPARE(dialog->Button1->isEnabled(), rule());
    for (const QString& step : steps) {
        const QString text = step.section(':', 1);
        if (step == "toggle") {
            QTest::mouseClick(dialog->CheckBox1, Qt::LeftButton);
        } else if (step.startsWith("paste")) {
            QLineEdit* const edit = step.startsWith("paste1") ? dialog->Edit1 : dialog->Edit2;
            Paste(edit, text);
            if (text.isEmpty()) {
                edit->clear(); // an empty clipboard pastes nothing; a cut does this
            }
        } else {
            Type(step.startsWith('1') ? dialog->Edit1 : dialog->Edit2, text);
        }
        QVERIFY2(dialog->Button1->isEnabled() == rule(), qPrintable("after " + step));
    }
    QCOMPARE(dialog->Button1->isEnabled(), okAtTheEnd);
}

void PasswordDialogTest::ShowingAgainAppliesRule_data() {
    QTest::addColumn<bool>("startClear");
    QTest::addColumn<QString>("edit1");
    QTest::addColumn<QString>("edit2");
    QTest::addColumn<bool>("okLeft");
    // Null: the texts stay as typed; otherwise both edits get this text while
    // the dialog is hidden, as the main window does before each showing.
    QTest::addColumn<QString>("setWhileHidden");
    QTest::addColumn<bool>("okOnShowing");

    // clang-format off
    QTest::newRow("to clear")         << false << "abc" << "abd" << true  << QString()   << true;
    QTest::newRow("to verify")        << true  << "abc" << ""    << false << QString()   << false;
    QTest::newRow("set while hidden") << true  << "abc" << ""    << false << "pass word" << true;
    // clang-format on
}

void PasswordDialogTest::ShowingAgainAppliesRule() {
    QFETCH(bool, startClear);
    QFETCH(QString, edit1);
    QFETCH(QString, edit2);
    QFETCH(bool, okLeft);
    QFETCH(QString, setWhileHidden);
    QFETCH(bool, okOnShowing);

    QVERIFY(Show());
    Enter(edit1, edit2, startClear);
    // Flip the mode: the rule follows it at once.
    QTest::mouseClick(dialog->CheckBox1, Qt::LeftButton);
    QCOMPARE(dialog->Button1->isEnabled(), okLeft);
    CloseWithCancel();

    if (!setWhileHidden.isNull()) {
        dialog->Edit1->setText(setWhileHidden);
        dialog->Edit2->setText(setWhileHidden);
    }
    QVERIFY(Show());
    QCOMPARE(dialog->Button1->isEnabled(), okOnShowing);

    // The mode and what it set survive the closing.
    const bool clear = !startClear;
    QCOMPARE(dialog->CheckBox1->isChecked(), clear);
    QCOMPARE(dialog->Edit1->echoMode(), clear ? QLineEdit::Normal : QLineEdit::Password);
    QCOMPARE(dialog->Edit2->isVisible(), !clear);
    QCOMPARE(dialog->Label2->isVisible(), !clear);
}

void PasswordDialogTest::PastedControlCharacters_data() {
    // Steps: "toggle" clicks Show Password, "paste1:text" and "paste2:text"
    // paste over an edit's text, "2:text" types into Edit2, "back1" presses
    // Backspace at the end of Edit1.
    QTest::addColumn<QStringList>("steps");
    // What Edit1 holds at the end: what the caller reads as the password.
    QTest::addColumn<QString>("edit1");
    QTest::addColumn<bool>("okEnabled");
    // Empty: no reason is shown.
    QTest::addColumn<QString>("reason");

    const QString tab = "A password cannot hold a tab";
    const QString lineBreak = "A password cannot hold a line break";
    const QString control = "A password cannot hold control characters";
    // clang-format off
    QTest::newRow("line end pasted into both, masked")
        << QStringList{"paste1:Secret-42\n", "paste2:Secret-42\n"} << "Secret-42" << true << "";
    QTest::newRow("CRLF pasted, clear")
        << QStringList{"toggle", "paste1:Secret-42\r\n"} << "Secret-42" << true << "";
    QTest::newRow("CR pasted to match what was typed")
        << QStringList{"2:Secret-42", "paste1:Secret-42\r"} << "Secret-42" << true << "";
    QTest::newRow("a line and an empty one, clear")
        << QStringList{"toggle", "paste1:Secret-42\r\n\r\n"} << "Secret-42" << true << "";
    QTest::newRow("line break inside, clear")
        << QStringList{"toggle", "paste1:Secret\n42"} << "Secret\n42" << false << lineBreak;
    QTest::newRow("U+2028 at the end stays, clear")
        << QStringList{"toggle", QString::fromUtf16(u"paste1:Secret-42\u2028")}
        << QString::fromUtf16(u"Secret-42\u2028") << false << lineBreak;
    QTest::newRow("a tab, clear")
        << QStringList{"toggle", "paste1:Secret\t42"} << "Secret\t42" << false << tab;
    QTest::newRow("a tab in both, masked")
        << QStringList{"paste1:Secret\t42", "paste2:Secret\t42"} << "Secret\t42" << false << tab;
    QTest::newRow("a tab in verify only, masked")
        << QStringList{"paste1:Secret42", "paste2:Secret\t42"} << "Secret42" << false << tab;
    QTest::newRow("a tab in verify, then clear: verify is not judged")
        << QStringList{"paste1:Secret42", "paste2:Secret\t42", "toggle"} << "Secret42" << true << "";
    QTest::newRow("a tab, clear, back to masked")
        << QStringList{"toggle", "paste1:Secret\t42", "toggle"} << "Secret\t42" << false << tab;
    QTest::newRow("an escape sequence, clear")
        << QStringList{"toggle", "paste1:a\x1b[31mb"} << "a\x1b[31mb" << false << control;
    QTest::newRow("a C1 control, masked")
        << QStringList{QString::fromUtf16(u"paste1:a\u009Bb"), QString::fromUtf16(u"paste2:a\u009Bb")}
        << QString::fromUtf16(u"a\u009Bb") << false << control;
    QTest::newRow("a tab pasted over, clear")
        << QStringList{"toggle", "paste1:Secret\t42", "paste1:Secret 42"} << "Secret 42" << true << "";
    QTest::newRow("a trailing tab erased, clear")
        << QStringList{"toggle", "paste1:Secret-42\t", "back1"} << "Secret-42" << true << "";
    QTest::newRow("tab and line end, clear")
        << QStringList{"toggle", "paste1:Secret-42\t\n", "back1"} << "Secret-42" << true << "";
    // clang-format on
}

// A paste brings what typing cannot: a line end and control characters.
void PasswordDialogTest::PastedControlCharacters() {
    QFETCH(QStringList, steps);
    QFETCH(QString, edit1);
    QFETCH(bool, okEnabled);
    QFETCH(QString, reason);

    QVERIFY(Show());
    const QSize size = dialog->size();
    for (const QString& step : steps) {
        const QString text = step.section(':', 1);
        if (step == "toggle") {
            QTest::mouseClick(dialog->CheckBox1, Qt::LeftButton);
        } else if (step == "back1") {
            dialog->Edit1->setFocus();
            dialog->Edit1->end(false);
            QTest::keyClick(dialog->Edit1, Qt::Key_Backspace);
        } else if (step.startsWith("paste")) {
            Paste(step.startsWith("paste1") ? dialog->Edit1 : dialog->Edit2, text);
        } else {
            Type(dialog->Edit2, text);
        }
    }
    QCOMPARE(dialog->Edit1->text(), edit1);
    QCOMPARE(dialog->Button1->isEnabled(), okEnabled);
    QCOMPARE(dialog->ReasonLabel->isVisibleTo(dialog.get()), !reason.isEmpty());
    if (reason.isEmpty()) {
        // Back to the dialog's own size once the reason has gone.
        QTRY_COMPARE(dialog->size(), size);
        return;
    }
    QCOMPARE(dialog->ReasonLabel->text(), reason);
    // Under the edits, above the buttons, wholly shown, and the dialog grown
    // down for it, not wider.
    QTRY_VERIFY(ShownWhole(*dialog->ReasonLabel));
    QCOMPARE(dialog->width(), size.width());
    QVERIFY(dialog->ReasonLabel->y() >= dialog->Edit2->geometry().bottom());
    QVERIFY(dialog->Button1->y() > dialog->ReasonLabel->geometry().bottom());
    QVERIFY(dialog->rect().contains(dialog->ReasonLabel->geometry()));
}

void PasswordDialogTest::ReasonFitsAtLargerFonts_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("letterSpacing");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("reason");
    // The longest reason in each language.
    const QString english = "A password cannot hold control characters";
    const QString german = "Ein Passwort darf keinen Zeilenumbruch enthalten";
    QTest::newRow("192 dpi") << 2.0 << 100 << "en" << english;
    QTest::newRow("German") << 1.0 << 100 << "de" << german;
    QTest::newRow("German, wide letters") << 1.0 << 200 << "de" << german;
}

void PasswordDialogTest::ReasonFitsAtLargerFonts() {
    QFETCH(double, scale);
    QFETCH(int, letterSpacing);
    QFETCH(QString, language);
    QFETCH(QString, reason);
    const ScopedFontScale larger(scale, letterSpacing);
    InstallTranslations(QLocale(language));
    const auto english = qScopeGuard([] { InstallTranslations(QLocale(QLocale::English)); });
    TForm2 large;
    large.show();
    QVERIFY(QTest::qWaitForWindowExposed(&large));
    const int width = large.width();
    QTest::mouseClick(large.CheckBox1, Qt::LeftButton);
    QGuiApplication::clipboard()->setText(language == "de" ? "a\nb" : "a\x1b");
    large.Edit1->paste();
    QVERIFY(large.ReasonLabel->isVisible());
    QCOMPARE(large.ReasonLabel->text(), reason);
    QTRY_VERIFY(ShownWhole(*large.ReasonLabel));
    QCOMPARE(large.width(), width);
    QVERIFY(large.Button1->y() > large.ReasonLabel->geometry().bottom());
    QVERIFY(large.rect().contains(large.ReasonLabel->geometry()));
}

void PasswordDialogTest::Results_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("result");

    QTest::newRow("OK") << "secret" << Action::ClickOk << 1;
    QTest::newRow("OK while disabled") << "" << Action::ClickOk << int(StillOpen);
    QTest::newRow("Cancel") << "secret" << Action::ClickCancel << 2;
    QTest::newRow("close box") << "secret" << Action::CloseBox << 2;
}

void PasswordDialogTest::Results() {
    QFETCH(QString, password);
    QFETCH(Action, action);
    QFETCH(int, result);

    const int got = RunModal([&] {
        Type(dialog->Edit1, password);
        Type(dialog->Edit2, password);
        switch (action) {
        case Action::ClickOk:
            QTest::mouseClick(dialog->Button1, Qt::LeftButton);
            break;
        case Action::ClickCancel:
            QTest::mouseClick(dialog->Button2, Qt::LeftButton);
            break;
        case Action::CloseBox:
            dialog->close();
            break;
        }
    });
    QCOMPARE(got, result);
    QVERIFY(!dialog->isVisible());
    // The caller reads the password after the dialog has closed.
    QCOMPARE(dialog->Edit1->text(), password);
}

void PasswordDialogTest::EnterAndEscDoNotClose() {
    // Both edits match, so OK is enabled: Enter would have something to confirm.
    const int got = RunModal([this] {
        Type(dialog->Edit1, "secret");
        Type(dialog->Edit2, "secret");
        QVERIFY(dialog->Button1->isEnabled());
        const QList<QWidget*> targets = {dialog->Edit1, dialog->Edit2, dialog->CheckBox1,
                                         dialog->Button1, dialog->Button2};
        for (QWidget* target : targets) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
            QTest::keyClick(target, Qt::Key_Escape);
        }
    });
    QCOMPARE(got, int(StillOpen));
}

QTEST_MAIN(PasswordDialogTest)
#include "PasswordDialogTest.moc"
