#include "ErrorBox.h"
#include "FaultyFileSystem.h"
#include "LargerFont.h"
#include "PasswordBytes.h"
#include "ProgramIcon.h"
#include "TestFiles.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

// The window driven as a user drives it: clicks on its buttons, typing into
// the password dialog, a folder picked in the chooser.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void StartsWithBannerAndOnlyPassword();
    void CaptionsFitAtLargerFonts_data();
    void CaptionsFitAtLargerFonts();
    void KeysPressTheButtons();
    void IconIsBuiltIn();
    void OkSetsThePasswordAndEnablesCommands();
    void CancelOnFirstUseKeepsCommandsDisabled();
    void CancelLaterKeepsEverything();
    void AFailedKeyScheduleKeepsTheOldPasswordWhole();
    void ComposedAndDecomposedPasswordsOpenTheSameFiles();
    void CommandsLogTheirLines();
    void CancelledChooserLogsNothing();
    void PasswordChangeDuringACommandAppliesToLaterFiles();
    void FileErrorShowsOneBoxAndTheWindowGoesOn();
    void CloseDuringACommandWaitsForItsEnd();

private:
    // Sets the password through the dialog, as typed, ending with OK or Cancel.
    void EnterPassword(const QString& password, bool ok = true);
    // Queues the dialog's answer; the caller then opens it.
    void QueueDialogAnswer(const QString& password, bool ok);
    QStringList LogLines() const;
    QStringList LinesAfterBanner() const { return LogLines().mid(4); }
    void Pick(const std::string& folder);
    // Keys for ASCII text; other text arrives the way an input method commits it.
    static void Type(QLineEdit* edit, const QString& text);

    std::unique_ptr<TForm2> dialog;
    std::unique_ptr<TAA_Main> window;
    std::unique_ptr<TempDir> dir;
    QStringList errorBoxes;
    ErrorBoxFunction previousBox;
};

void MainWindowTest::init() {
    dialog = std::make_unique<TForm2>();
    window = std::make_unique<TAA_Main>(*dialog);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    dir = std::make_unique<TempDir>();
    errorBoxes.clear();
    previousBox = SetErrorBox([this](const QString& text) { errorBoxes << text; });
}

void MainWindowTest::cleanup() {
    SetErrorBox(previousBox);
    window.reset();
    dialog.reset();
    dir.reset();
}

void MainWindowTest::QueueDialogAnswer(const QString& password, bool ok) {
    QTimer::singleShot(0, dialog.get(), [this, password, ok] {
        QVERIFY(dialog->isVisible());
        dialog->Edit1->clear();
        dialog->Edit2->clear();
        Type(dialog->Edit1, password);
        Type(dialog->Edit2, password);
        QTest::mouseClick(ok ? dialog->Button1 : dialog->Button2, Qt::LeftButton);
        if (dialog->isVisible()) {
            dialog->done(TForm2::ResultCancel); // never leave the test hanging
            QFAIL("the dialog did not close");
        }
    });
}

void MainWindowTest::Type(QLineEdit* edit, const QString& text) {
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(edit, ch.toLatin1());
        } else {
            QInputMethodEvent event;
            event.setCommitString(QString(ch));
            QApplication::sendEvent(edit, &event);
        }
    }
}

void MainWindowTest::EnterPassword(const QString& password, bool ok) {
    QueueDialogAnswer(password, ok);
    QTest::mouseClick(window->ButtonPassw, Qt::LeftButton);
}

QStringList MainWindowTest::LogLines() const {
    QStringList lines;
    for (QTextBlock block = window->Memo1->document()->begin(); block.isValid();
         block = block.next()) {
        lines << block.text();
    }
    return lines;
}

void MainWindowTest::Pick(const std::string& folder) {
    window->Chooser.TestAnswer = [folder](const std::string&) { return folder; };
}

void MainWindowTest::StartsWithBannerAndOnlyPassword() {
    const QStringList banner = LogLines();
    QCOMPARE(banner.size(), 4);
    QCOMPARE(banner[0], QStringLiteral("VEK Encrypt v1.3a"));
    QVERIFY(banner[1].startsWith(QStringLiteral("Copyright")));
    QVERIFY(banner[2].contains(QStringLiteral("example.org")));
    QCOMPARE(banner[3], QString());
    QCOMPARE(window->windowTitle(), QStringLiteral("VEK Encrypt"));
    QVERIFY(window->Memo1->isReadOnly());
    QVERIFY(window->ButtonPassw->isEnabled());
    QVERIFY(!window->ButtonEnc->isEnabled());
    QVERIFY(!window->ButtonDec->isEnabled());
    QVERIFY(!window->ButtonTest->isEnabled());
    QCOMPARE(window->ButtonPassw->text(), QStringLiteral("&Password"));
    QCOMPARE(window->ButtonPassw->geometry(), QRect(8, 8, 65, 25));
    QCOMPARE(window->ButtonEnc->geometry(), QRect(88, 8, 65, 25));
    QCOMPARE(window->ButtonDec->geometry(), QRect(160, 8, 65, 25));
    QCOMPARE(window->ButtonTest->geometry(), QRect(232, 8, 65, 25));
    QCOMPARE(window->Panel1->height(), 41);
    QCOMPARE(window->size(), QSize(320, 480));

    VEKCrypt fixed;
    fixed.Generate(SeedValueA());
    QVERIFY(window->CheckCrypt.Table != nullptr);
    QVERIFY(std::memcmp(window->CheckCrypt.Table, fixed.Table, sizeof(TableEntry) * TableSize) == 0);
    QVERIFY(window->PasswordCrypt.Table == nullptr);
}

void MainWindowTest::CaptionsFitAtLargerFonts_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("letterSpacing");
    // The default font as 130 and 192 dpi make it, where Qt does not scale,
    // and a font of the default size with wider letters than the design's.
    QTest::newRow("130 dpi") << 130.0 / 96 << 100;
    QTest::newRow("192 dpi") << 2.0 << 100;
    QTest::newRow("wide letters") << 1.0 << 150;
}

void MainWindowTest::CaptionsFitAtLargerFonts() {
    QFETCH(double, scale);
    QFETCH(int, letterSpacing);
    const ScopedFontScale larger(scale, letterSpacing);
    // Grown with the font, buttons get at least the room Qt would give them;
    // wider letters get just the room their captions need.
    const bool roomy = letterSpacing == 100;
    TForm2 largeDialog;
    TAA_Main large(largeDialog);
    large.show();
    QVERIFY(QTest::qWaitForWindowExposed(&large));

    int left = 0;
    for (const QPushButton* button :
         {large.ButtonPassw, large.ButtonEnc, large.ButtonDec, large.ButtonTest}) {
        const QString cut = CaptionCut(*button);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        QVERIFY2(!roomy || (button->width() >= button->sizeHint().width() &&
                            button->height() >= button->sizeHint().height()),
                 qPrintable(button->objectName()));
        // Still one row, in order, inside the window.
        QVERIFY2(button->x() > left, qPrintable(button->objectName()));
        QVERIFY2(large.Panel1->rect().contains(button->geometry()),
                 qPrintable(button->objectName()));
        left = button->geometry().right();
    }
}

void MainWindowTest::KeysPressTheButtons() {
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    // Alt+P opens the dialog; answer it once it shows.
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        if (dialog->isVisible()) {
            answer.stop();
            Type(dialog->Edit1, QStringLiteral("pw"));
            Type(dialog->Edit2, QStringLiteral("pw"));
            QTest::mouseClick(dialog->Button1, Qt::LeftButton);
        }
    });
    answer.start(10);
    QTest::keyClick(window.get(), Qt::Key_P, Qt::AltModifier);
    QTRY_COMPARE(window->Password, QStringLiteral("pw"));
    // A window manager hands the focus back once the dialog closes; offscreen
    // nothing does.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    std::vector<std::string> titles;
    window->Chooser.TestAnswer = [&](const std::string& title) {
        titles.push_back(title);
        return std::nullopt;
    };
    for (const Qt::Key key : {Qt::Key_E, Qt::Key_D, Qt::Key_T}) {
        const std::size_t before = titles.size();
        QTest::keyClick(window.get(), key, Qt::AltModifier);
        QTRY_COMPARE(titles.size(), before + 1);
    }
    QCOMPARE(titles, (std::vector<std::string>{"Encrypt folder", "Decrypt folder", "Test folder"}));
}

void MainWindowTest::IconIsBuiltIn() {
    // No icon theme here knows the program: the built-in copy has to serve,
    // in the sizes that title bars and task switchers ask for.
    const QIcon icon = ProgramIcon();
    for (const int size : {16, 32, 48, 256}) {
        QVERIFY2(icon.availableSizes().contains(QSize(size, size)),
                 qPrintable(QString::number(size)));
    }
    QCOMPARE(icon.pixmap(48).size(), QSize(48, 48));
}

void MainWindowTest::OkSetsThePasswordAndEnablesCommands() {
    EnterPassword(QStringLiteral("Secret"));
    QVERIFY(window->ButtonEnc->isEnabled());
    QVERIFY(window->ButtonDec->isEnabled());
    QVERIFY(window->ButtonTest->isEnabled());
    VEKCrypt expected;
    expected.SetPassword("Secret", 3, SeedValueA());
    QVERIFY(std::memcmp(window->PasswordCrypt.Table, expected.Table,
                        sizeof(TableEntry) * TableSize) == 0);

    // Opening the dialog again shows the password in both edits, OK enabled.
    bool checked = false;
    QTimer::singleShot(0, dialog.get(), [this, &checked] {
        QCOMPARE(dialog->Edit1->text(), QStringLiteral("Secret"));
        QCOMPARE(dialog->Edit2->text(), QStringLiteral("Secret"));
        QVERIFY(dialog->Button1->isEnabled());
        checked = true;
        QTest::mouseClick(dialog->Button2, Qt::LeftButton);
    });
    QTest::mouseClick(window->ButtonPassw, Qt::LeftButton);
    QVERIFY(checked);
}

void MainWindowTest::CancelOnFirstUseKeepsCommandsDisabled() {
    EnterPassword(QStringLiteral("typed but cancelled"), false);
    QVERIFY(window->Password.isEmpty());
    QVERIFY(!window->ButtonEnc->isEnabled());
    QVERIFY2(window->PasswordCrypt.Table == nullptr, "no key schedule may run");
}

void MainWindowTest::CancelLaterKeepsEverything() {
    EnterPassword(QStringLiteral("first"));
    EnterPassword(QStringLiteral("second"), false);
    QCOMPARE(window->Password, QStringLiteral("first"));
    QVERIFY(window->ButtonTest->isEnabled());
    VEKCrypt expected;
    expected.SetPassword("first", 3, SeedValueA());
    QVERIFY(std::memcmp(window->PasswordCrypt.Table, expected.Table,
                        sizeof(TableEntry) * TableSize) == 0);
}

void MainWindowTest::AFailedKeyScheduleKeepsTheOldPasswordWhole() {
    const auto failing = [](const std::string&) -> std::string {
        throw std::runtime_error("the text library could not be loaded");
    };
    // First use: nothing may be enabled or keyed.
    window->PasswordToBytes = failing;
    EnterPassword(QStringLiteral("never"));
    QCOMPARE(errorBoxes.size(), 1);
    QVERIFY2(errorBoxes[0].contains(QStringLiteral("could not be loaded")),
             qPrintable(errorBoxes[0]));
    QVERIFY(window->Password.isEmpty());
    QVERIFY(!window->ButtonEnc->isEnabled());
    QVERIFY(window->PasswordCrypt.Table == nullptr);

    // Later: the previous password, its table and the buttons stay as they were.
    window->PasswordToBytes = PasswordBytes;
    EnterPassword(QStringLiteral("first"));
    window->PasswordToBytes = failing;
    EnterPassword(QStringLiteral("second"));
    QCOMPARE(errorBoxes.size(), 2);
    QCOMPARE(window->Password, QStringLiteral("first"));
    QVERIFY(window->ButtonEnc->isEnabled());
    VEKCrypt expected;
    expected.SetPassword("first", 3, SeedValueA());
    QVERIFY(std::memcmp(window->PasswordCrypt.Table, expected.Table,
                        sizeof(TableEntry) * TableSize) == 0);
}

void MainWindowTest::ComposedAndDecomposedPasswordsOpenTheSameFiles() {
    WriteFileBytes(dir->Join("a"), "contents");
    Pick(dir->Path());
    EnterPassword(QStringLiteral("caf\u00e9"));
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    EnterPassword(QStringLiteral("cafe\u0301"));
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QCOMPARE(LogLines().mid(LogLines().size() - 2, 1),
             QStringList{QString::fromStdString("Test successful - " + dir->Join("a"))});
}

void MainWindowTest::CommandsLogTheirLines() {
    fs::create_directories(dir->Join("sub"));
    WriteFileBytes(dir->Join("sub/a.txt"), PatternBytes(5000, 1));
    const auto path = QString::fromStdString(dir->Join("sub/a.txt"));
    const auto folder = QString::fromStdString(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    std::vector<std::string> titles;
    window->Chooser.TestAnswer = [&](const std::string& title) {
        titles.push_back(title);
        return dir->Path();
    };

    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QTest::mouseClick(window->ButtonDec, Qt::LeftButton);
    QCOMPARE(LinesAfterBanner(), (QStringList{
                                     "Encrypting folder - " + folder,
                                     "File is encrypted - " + path,
                                     "",
                                     "Test folder - " + folder,
                                     "Test successful - " + path,
                                     "",
                                     "Decrypting folder - " + folder,
                                     "File is decrypted - " + path,
                                     "",
                                 }));
    QCOMPARE(titles, (std::vector<std::string>{"Encrypt folder", "Test folder", "Decrypt folder"}));
    QCOMPARE(ReadFileBytes(dir->Join("sub/a.txt")), PatternBytes(5000, 1));
    QVERIFY(errorBoxes.isEmpty());

    // scripts/screenshot sets this to picture the window for the README.
    const QString screenshot = qEnvironmentVariable("VEK_SCREENSHOT");
    if (!screenshot.isEmpty()) {
        QVERIFY(window->grab().save(screenshot));
    }
}

void MainWindowTest::CancelledChooserLogsNothing() {
    EnterPassword(QStringLiteral("pw"));
    window->Chooser.TestAnswer = [](const std::string&) { return std::nullopt; };
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LogLines().size(), 4);
}

void MainWindowTest::PasswordChangeDuringACommandAppliesToLaterFiles() {
    for (const char* name : {"a", "b", "c"}) {
        WriteFileBytes(dir->Join(name), name);
    }
    Pick(dir->Path());
    EnterPassword(QStringLiteral("old"));
    // As soon as the first file is under way, queue a password change: it
    // runs at the next message processing, between two entries.
    bool changed = false;
    FaultyFileSystem watching;
    watching.OnCall = [&](FsOp op) {
        if (!changed && op == FsOp::Create) {
            changed = true;
            QTimer::singleShot(0, window.get(), [this] { EnterPassword(QStringLiteral("new")); });
        }
    };
    {
        ScopedPlatform scoped(watching);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QVERIFY(changed);

    // Test with the new password: the first file opens only with the old one.
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    const QStringList lines = LogLines();
    const QStringList encrypted = lines.filter(QStringLiteral("File is encrypted - "));
    QCOMPARE(encrypted.size(), 3);
    const QString first = encrypted[0].mid(QStringLiteral("File is encrypted - ").size());
    for (const QString& line : encrypted) {
        const QString file = line.mid(QStringLiteral("File is encrypted - ").size());
        const QString expected = file == first ? QStringLiteral("Wrong password for the file - ")
                                               : QStringLiteral("Test successful - ");
        QVERIFY2(lines.contains(expected + file), qPrintable(file));
    }
}

void MainWindowTest::FileErrorShowsOneBoxAndTheWindowGoesOn() {
    WriteFileBytes(dir->Join("a"), "some bytes");
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    FaultyFileSystem faulty;
    {
        ScopedPlatform scoped(faulty);
        faulty.FailAt(FsOp::Read, 1, EIO);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QCOMPARE(errorBoxes.size(), 1);
    QVERIFY2(errorBoxes[0].contains(QString::fromStdString(dir->Join("a"))), qPrintable(errorBoxes[0]));
    QVERIFY2(errorBoxes[0].contains(QStringLiteral("read or write")), qPrintable(errorBoxes[0]));
    QVERIFY2(errorBoxes[0].contains(QString::fromLocal8Bit(std::strerror(EIO))),
             qPrintable(errorBoxes[0]));
    QCOMPARE(LinesAfterBanner(),
             QStringList{QString::fromStdString("Encrypting folder - " + dir->Path())});
    QCOMPARE(ReadFileBytes(dir->Join("a")), std::string("some bytes"));

    // The window goes on: the same command now succeeds.
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LogLines().last(), QString());
    QVERIFY(LogLines().contains(QString::fromStdString("File is encrypted - " + dir->Join("a"))));
    QCOMPARE(errorBoxes.size(), 1);
}

void MainWindowTest::CloseDuringACommandWaitsForItsEnd() {
    for (const char* name : {"a", "b"}) {
        WriteFileBytes(dir->Join(name), name);
    }
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    bool visibleAfterClose = false;
    QTimer::singleShot(0, window.get(), [&] {
        window->close();
        visibleAfterClose = window->isVisible();
    });
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QVERIFY(visibleAfterClose);
    QCOMPARE(LogLines().last(), QString()); // the command ran to its end
    QCOMPARE(LogLines().filter(QStringLiteral("File is encrypted")).size(), 2);
    QTRY_VERIFY(!window->isVisible());
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
