/*
 * Drives the Qt window and its password dialog with German translations installed, and compares
 * what they show with the expected German texts. Each test gets a fresh window, dialog, settings
 * folder and working folder from init. The confirm and error boxes are replaced by functions, so
 * no box waits for a user: questions are recorded and answered with yes, and an error fails the
 * test. The second test encrypts and then tests a real folder, and checks that the log stays
 * English.
 */
#include "ConfirmBox.h"
#include "ErrorBox.h"
#include "LargerFont.h"
#include "StatusStrip.h"
#include "TestFiles.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

// The window on a desktop set to German, as the program starts it there:
// its own texts in German, the log's lines as they are in every language.
class GermanWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init before and cleanup after each test slot, on the same object, so state must
    // be reset here and not in a constructor.
    void init();
    void cleanup();

    void LabelsAndDialogSpeakGerman();
    void BoxesAndStripSpeakGermanTheLogDoesNot();

private:
    void EnterPassword(const QString& password);

    // Declared before the window, which is built on it, so that it is also destroyed after it.
    std::unique_ptr<TForm2> dialog;
    std::unique_ptr<TAA_Main> window;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TempDir> settings;
    QStringList confirmations;
    ConfirmBoxFunction previousConfirm;
    ErrorBoxFunction previousBox;
};

void GermanWindowTest::init() {
    settings = std::make_unique<TempDir>();
    // Set before the window exists, so that settings go to the temporary folder and a user's own
    // neither affect the test nor are changed by it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings->Path()));
    dialog = std::make_unique<TForm2>();
    window = std::make_unique<TAA_Main>(*dialog);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    dir = std::make_unique<TempDir>();
    // The object is shared by the tests, so questions from an earlier one would spoil the count.
    confirmations.clear();
    // The previous function is kept for cleanup to put back. Returning true stands for the user
    // agreeing.
    previousConfirm = SetConfirmBox([this](const QString&, const QString& text) {
        confirmations << text;
        return true;
    });
    // QFAIL leaves only this function: the test is marked as failed, but the code that raised the
    // error goes on.
    previousBox = SetErrorBox([](const QString& text) { QFAIL(qPrintable(text)); });
}

void GermanWindowTest::cleanup() {
    SetConfirmBox(previousConfirm);
    SetErrorBox(previousBox);
    // The window goes before the dialog it refers to, and the settings folder goes last, when
    // nothing is left that could write to it.
    window.reset();
    dialog.reset();
    dir.reset();
    settings.reset();
}

void GermanWindowTest::EnterPassword(const QString& password) {
    // Queued before the click, because the code after a click runs only once the click has been
    // handled. The timer fires as soon as an event loop turns, so it can fill in the dialog while
    // the click is still being handled.
    QTimer::singleShot(0, dialog.get(), [this, password] {
        dialog->Edit1->setText(password);
        // Both edits get the same text, as a password and its confirmation must.
        dialog->Edit2->setText(password);
        QTest::mouseClick(dialog->Button1, Qt::LeftButton);
    });
    QTest::mouseClick(window->ButtonPassw, Qt::LeftButton);
}

void GermanWindowTest::LabelsAndDialogSpeakGerman() {
    QCOMPARE(window->ButtonPassw->text(), QStringLiteral("&Passwort"));
    QCOMPARE(window->ButtonEnc->text(), QStringLiteral("&Verschlüsseln"));
    QCOMPARE(window->ButtonDec->text(), QStringLiteral("E&ntschlüsseln"));
    QCOMPARE(window->ButtonTest->text(), QStringLiteral("P&rüfen"));
    // The longer captions fit whole, and so do the buttons in the window.
    const std::initializer_list<const QAbstractButton*> captioned = {
        window->ButtonPassw, window->ButtonEnc, window->ButtonDec,  window->ButtonTest,
        dialog->Button1,     dialog->Button2,   dialog->CheckBox1};
    for (const QAbstractButton* button : captioned) {
        // CaptionCut gives an empty string for a caption that fits; otherwise its text is shown as
        // the reason for the failure.
        const QString cut = CaptionCut(*button);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
    }
    // Pixels count from 0, so the last column inside the window is width - 1.
    QVERIFY(window->ButtonTest->geometry().right() < window->width());
    // The banner is the log's: as it is in every language.
    QVERIFY(window->Memo1->toPlainText().startsWith(QStringLiteral("VEK Encrypt v1.3a\n")));

    QCOMPARE(dialog->windowTitle(), QStringLiteral("Passwort eingeben"));
    QCOMPARE(dialog->Label1->text(), QStringLiteral("Passwort eingeben"));
    QCOMPARE(dialog->Label2->text(), QStringLiteral("Passwort bestätigen"));
    QCOMPARE(dialog->CheckBox1->text(), QStringLiteral("Passwort anzeigen"));
    QCOMPARE(dialog->Button2->text(), QStringLiteral("Abbrechen"));
}

void GermanWindowTest::BoxesAndStripSpeakGermanTheLogDoesNot() {
    WriteFileBytes(dir->Join("a.txt"), "plain");
    // The link makes the folder hold two entries of which only one gets encrypted, so a single run
    // yields both the counts and the notice about what is left out.
    fs::create_symlink(dir->Join("a.txt"), dir->Join("link"));
    std::string chooserTitle;
    // Answers in place of the folder chooser and notes the title it was given. It stays set, so
    // the later test run gets the same folder.
    window->Chooser.TestAnswer = [&](const std::string& title) {
        chooserTitle = title;
        return dir->Path();
    };
    EnterPassword(QStringLiteral("pw"));
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);

    QCOMPARE(chooserTitle, std::string("Ordner verschlüsseln"));
    // Checked before confirmations[0] is read, which would be out of range if no question had
    // come.
    QCOMPARE(confirmations.size(), 1);
    QVERIFY2(confirmations[0].startsWith(QStringLiteral(
                 "Die Dateien in diesem Ordner und in allen seinen Unterordnern verschlüsseln?")),
             qPrintable(confirmations[0]));
    QVERIFY2(confirmations[0].contains(QStringLiteral(
                 "1 Datei bleibt, wie sie ist, unverschlüsselt (1 nie geöffnet (Verknüpfungen "
                 "und Spezialdateien)):")),
             qPrintable(confirmations[0]));
    // Counts take German's forms for one and for many.
    for (const QString& part : {QStringLiteral("Er enthält 2 Dateien, insgesamt "),
                                QStringLiteral(" 1 davon wird an Ort und Stelle verschlüsselt neu "
                                               "geschrieben. Ohne das Passwort lässt sie sich "
                                               "nicht wiederherstellen.")}) {
        QVERIFY2(confirmations[0].contains(part), qPrintable(confirmations[0]));
    }
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Verschlüsseln beendet: 1 Datei blieb unverschlüsselt:"));
    // The longer German summary wraps, with nothing cut off.
    QTRY_COMPARE(SummaryCut(*window->Strip->FileLabel), QString());
    QTRY_COMPARE(SummaryCut(*window->Strip->CountLabel), QString());
    // Runs with the password entered above, so the file encrypted a moment ago must now count as
    // encrypted under it.
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Testen beendet: 1 Datei ist unter diesem Passwort verschlüsselt."));
    QTRY_COMPARE(SummaryCut(*window->Strip->FileLabel), QString());
    QTRY_COMPARE(SummaryCut(*window->Strip->CountLabel), QString());
    const QString log = window->Memo1->toPlainText();
    // These lines are English on purpose: the log must not be translated. They also show that
    // a.txt was encrypted and that the link was refused.
    for (const std::string& line : {"Encrypting folder - " + dir->Path(),
                                    "File is encrypted - " + dir->Join("a.txt"),
                                    "File open error - " + dir->Join("link")}) {
        QVERIFY2(log.contains(QString::fromStdString(line)), qPrintable(log));
    }

    // scripts/screenshot sets this to picture the German window for the README.
    const QString screenshot = qEnvironmentVariable("VEK_SCREENSHOT_GERMAN");
    // Without the variable this step is skipped, so a normal run writes no picture.
    if (!screenshot.isEmpty()) {
        QVERIFY(window->grab().save(screenshot));
    }
}

int main(int argc, char* argv[]) {
    // A German desktop, before anything asks for the system's language.
    qputenv("LC_ALL", "de_DE.UTF-8");
    // Qt can read LANGUAGE as well for its list of UI languages on Unix, so a value inherited from
    // the caller's desktop is replaced too.
    qputenv("LANGUAGE", "de");
    QApplication application(argc, argv);
    // As the program does when it starts.
    InstallTranslations(QLocale::system());
    GermanWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "GermanWindowTest.moc"
