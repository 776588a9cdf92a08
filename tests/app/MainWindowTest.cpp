#include "ConfirmBox.h"
#include "ContainerFormat.h"
#include "ErrorBox.h"
#include "FaultyFileSystem.h"
#include "FolderChoice.h"
#include "LeftRecords.h"
#include "LargerFont.h"
#include "PasswordBytes.h"
#include "ProgramIcon.h"
#include "StatusStrip.h"
#include "TestFiles.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QMessageBox>
#include <QScreen>
#include <QDir>
#include <QSettings>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// The window driven as a user drives it: clicks on its buttons, typing into
// the password dialog, a folder picked in the chooser.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The window as an English-speaking user sees it, forms for a count
    // included.
    void initTestCase() { InstallTranslations(QLocale(QLocale::English)); }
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
    void ALineSeparatorInANameStaysInItsLine();
    void CancelledChooserLogsNothing();
    void ACommandKeepsTheKeyItStartedWith();
    void FileErrorShowsOneBoxAndTheWindowGoesOn();
    void ChooserStartsAtHomeWithNothingSelected();
    void ConfirmationNamesTheFolderAndCancelChangesNothing();
    void EncryptSaysWhatItLeavesInTheClear();
    void TheSummaryWrapsWithNothingCutOff_data();
    void TheSummaryWrapsWithNothingCutOff();
    void RootAndSystemFoldersAreRefused();
    void ALongFileKeepsTheWindowPaintingAndClicksWait();
    void StopAndCloseStopAfterTheFileInProgress_data();
    void StopAndCloseStopAfterTheFileInProgress();
    void ACommandQueuedBeforeAStopRunsWhole();
    void FilesRecoveryCannotSettleAreOfferedAWayOut();
    void TheLogShowsAScrollBarOnceItOverflows();
    void TheWindowRemembersItsSizeAndTheLastFolder();
    void AFolderFromTheCommandLineIsTheOneTheChooserOffers();
    void SaveLogWritesWhatTheLogShows();
    void AboutNamesVersionLicenceAndManual();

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
    std::unique_ptr<TempDir> settings;
    QStringList errorBoxes;
    ErrorBoxFunction previousBox;
    // The questions asked before Encrypt and Decrypt, and the answer given.
    QStringList confirmations;
    bool confirmAnswer = true;
    ConfirmBoxFunction previousConfirm;
};

void MainWindowTest::init() {
    // What the window remembers goes to a folder of the test's own.
    settings = std::make_unique<TempDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings->Path()));
    dialog = std::make_unique<TForm2>();
    window = std::make_unique<TAA_Main>(*dialog);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    dir = std::make_unique<TempDir>();
    errorBoxes.clear();
    previousBox = SetErrorBox([this](const QString& text) { errorBoxes << text; });
    confirmations.clear();
    confirmAnswer = true;
    previousConfirm = SetConfirmBox([this](const QString&, const QString& text) {
        confirmations << text;
        return confirmAnswer;
    });
}

void MainWindowTest::cleanup() {
    SetConfirmBox(previousConfirm);
    SetErrorBox(previousBox);
    window.reset();
    dialog.reset();
    dir.reset();
    settings.reset();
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
    QCOMPARE(banner[2], QStringLiteral("Help: man vekencrypt, /usr/share/doc/vekencrypt"));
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

    // Opening the dialog again never shows the password, even after a
    // showing left in clear: both edits empty and masked, OK disabled, and
    // a hint that a password is set. Cancel keeps it.
    dialog->CheckBox1->setChecked(true);
    bool empty = false;
    bool masked = false;
    bool okDisabled = false;
    QString hint;
    QTimer::singleShot(0, dialog.get(), [&] {
        empty = dialog->Edit1->text().isEmpty() && dialog->Edit2->text().isEmpty();
        masked = dialog->Edit1->echoMode() == QLineEdit::Password && dialog->Edit2->isVisible() &&
                 !dialog->CheckBox1->isChecked();
        okDisabled = !dialog->Button1->isEnabled();
        hint = dialog->Edit1->placeholderText();
        QTest::mouseClick(dialog->Button2, Qt::LeftButton);
    });
    QTest::mouseClick(window->ButtonPassw, Qt::LeftButton);
    QVERIFY(empty);
    QVERIFY(masked);
    QVERIFY(okDisabled);
    QVERIFY2(hint.contains(QStringLiteral("is set")), qPrintable(hint));
    QCOMPARE(window->Password, QStringLiteral("Secret"));
    QVERIFY2(dialog->Edit1->text().isEmpty(), "nothing typed stays in the dialog");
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
        QCoreApplication::processEvents(); // the room of the strip goes back to the log
        QVERIFY(window->grab().save(screenshot));
    }
}

void MainWindowTest::ALineSeparatorInANameStaysInItsLine() {
    // U+2028, which the log would show as a break inside the file's line.
    WriteFileBytes(dir->Join("two\xe2\x80\xa8lines.txt"), "x");
    EnterPassword(QStringLiteral("pw"));
    Pick(dir->Path());
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LinesAfterBanner(),
             (QStringList{"Encrypting folder - " + QString::fromStdString(dir->Path()),
                          "File is encrypted - " +
                              QString::fromStdString(dir->Join("two\\xe2\\x80\\xa8lines.txt")),
                          ""}));
    QVERIFY(!window->Memo1->document()->toRawText().contains(QChar::LineSeparator));
}

void MainWindowTest::CancelledChooserLogsNothing() {
    EnterPassword(QStringLiteral("pw"));
    window->Chooser.TestAnswer = [](const std::string&) { return std::nullopt; };
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LogLines().size(), 4);
}

void MainWindowTest::ACommandKeepsTheKeyItStartedWith() {
    for (const char* name : {"a", "b", "c"}) {
        WriteFileBytes(dir->Join(name), name);
    }
    // Another folder, encrypted under the password that comes.
    TempDir other;
    WriteFileBytes(other.Join("x"), "x");
    VEKCrypt newKey;
    newKey.SetPassword(PasswordBytes("new"), Container::PasswordRounds, SeedValueA());
    QCOMPARE(EncryptFile({WorkingFolder, other.Join("x")}, newKey, SeedValueA()),
             FileOutcome::Encrypted);
    window->Chooser.TestAnswer = [&](const std::string& title) {
        return title == "Test folder" ? other.Path() : dir->Path();
    };
    EnterPassword(QStringLiteral("old"));
    // As soon as the first file is under way (its salt is taken), queue a
    // password change and then a Test: they run at the next message
    // processing, between two entries.
    bool changed = false;
    FaultyFileSystem watching;
    watching.OnCall = [&](FsOp op) {
        if (!changed && op == FsOp::RandomBytes) {
            changed = true;
            QTimer::singleShot(0, window.get(), [this] {
                EnterPassword(QStringLiteral("new"));
                QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
            });
        }
    };
    {
        ScopedPlatform scoped(watching);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QVERIFY(changed);
    const QStringList lines = LogLines();
    QCOMPARE(lines.filter(QStringLiteral("File is encrypted - ")).size(), 3);
    QVERIFY2(lines.contains("Test successful - " + QString::fromStdString(other.Join("x"))),
             "the nested command started after the change has the new key");

    // Every file of the Encrypt is under the password it started with.
    for (const char* name : {"a", "b", "c"}) {
        QCOMPARE(TestFile({WorkingFolder, dir->Join(name)}, newKey, window->CheckCrypt),
                 FileOutcome::WrongPassword);
    }
    EnterPassword(QStringLiteral("old"));
    for (const char* name : {"a", "b", "c"}) {
        QCOMPARE(TestFile({WorkingFolder, dir->Join(name)}, window->PasswordCrypt,
                          window->CheckCrypt),
                 FileOutcome::TestSuccessful);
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
    // The log says the command ended on the error, and closes like any other.
    QCOMPARE(LinesAfterBanner(),
             (QStringList{QString::fromStdString("Encrypting folder - " + dir->Path()),
                          QString::fromStdString("Command is failed - " + dir->Path()), ""}));
    QCOMPARE(ReadFileBytes(dir->Join("a")), std::string("some bytes"));

    // The window goes on: the same command now succeeds.
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LogLines().last(), QString());
    QVERIFY(LogLines().contains(QString::fromStdString("File is encrypted - " + dir->Join("a"))));
    QCOMPARE(errorBoxes.size(), 1);
}

namespace {

// Sees every event of the window thread before its receiver does.
class EventWatch final : public QObject {
public:
    explicit EventWatch(std::function<void(QObject*, QEvent*)> seen) : Seen(std::move(seen)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~EventWatch() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        Seen(receiver, event);
        return false;
    }

private:
    std::function<void(QObject*, QEvent*)> Seen;
};

// Whether a read on the step's thread is of a cluster: only a file of a
// MiB or more is read so.
bool ReadsACluster(const FaultyFileSystem& layer) {
    return !layer.Calls().empty() && layer.Calls().back().Op == FsOp::Read &&
           layer.Calls().back().Argument == (1 << 20);
}

// Lets the step's thread wait, at most ten seconds, for what the window
// thread is to show.
void WaitUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

QMouseEvent* Press(QWidget* button, QEvent::Type type) {
    const QPointF center = QRectF(button->rect()).center();
    return new QMouseEvent(type, center, button->mapToGlobal(center), Qt::LeftButton,
                           type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                           Qt::NoModifier);
}

} // namespace

void MainWindowTest::ChooserStartsAtHomeWithNothingSelected() {
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(dir->Path()));
    fs::create_directories(dir->Join("Documents"));
    EnterPassword(QStringLiteral("pw"));
    bool found = false;
    QString shown;
    QString typed = QStringLiteral("not looked at");
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (chooser == nullptr) {
            return;
        }
        look.stop();
        found = true;
        shown = chooser->directory().absolutePath();
        if (const auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            typed = name->text();
        }
        chooser->reject();
    });
    look.start(10);
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    qputenv("HOME", home);
    QVERIFY(found);
    QCOMPARE(shown, QString::fromStdString(dir->Path()));
    QCOMPARE(typed, QString());
    QCOMPARE(LogLines().size(), 4);
}

void MainWindowTest::ConfirmationNamesTheFolderAndCancelChangesNothing() {
    fs::create_directories(dir->Join("sub"));
    WriteFileBytes(dir->Join("a.txt"), PatternBytes(3000, 1));
    WriteFileBytes(dir->Join("sub/b.txt"), PatternBytes(2000, 2));
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    const auto folder = QString::fromStdString(dir->Path());

    confirmAnswer = false;
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(confirmations.size(), 1);
    for (const QString& part : {folder, QStringLiteral("2 files"), QStringLiteral("4.9 KiB"),
                                QStringLiteral(" 2 of them will be rewritten")}) {
        QVERIFY2(confirmations[0].contains(part), qPrintable(confirmations[0]));
    }
    QCOMPARE(LogLines().size(), 4);
    QCOMPARE(ReadFileBytes(dir->Join("a.txt")), PatternBytes(3000, 1));
    QCOMPARE(ReadFileBytes(dir->Join("sub/b.txt")), PatternBytes(2000, 2));

    // Test asks nothing; Encrypt, confirmed, runs.
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QCOMPARE(confirmations.size(), 1);
    confirmAnswer = true;
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(LogLines().filter(QStringLiteral("File is encrypted - ")).size(), 2);

    // Decrypt tells the containers apart, and its Cancel changes nothing either.
    WriteFileBytes(dir->Join("c.txt"), "plain");
    const std::string container = ReadFileBytes(dir->Join("a.txt"));
    const int lines = LogLines().size();
    confirmAnswer = false;
    QTest::mouseClick(window->ButtonDec, Qt::LeftButton);
    QVERIFY2(confirmations.last().contains(QStringLiteral("3 files")) &&
                 confirmations.last().contains(QStringLiteral(" 2 of them are encrypted")),
             qPrintable(confirmations.last()));
    QCOMPARE(LogLines().size(), lines);
    QCOMPARE(ReadFileBytes(dir->Join("a.txt")), container);
}

void MainWindowTest::EncryptSaysWhatItLeavesInTheClear() {
    WriteFileBytes(dir->Join("a.txt"), "plain");
    WriteFileBytes(dir->Join("held.txt"), "another program has it");
    fs::create_symlink(dir->Join("a.txt"), dir->Join("link"));
    std::optional<HeldFile> held(std::in_place, dir->Join("held.txt"));
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));

    // Before: counted beside the files to rewrite, and named.
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(confirmations.size(), 1);
    const QString asked = confirmations[0];
    for (const QString& part :
         {QStringLiteral(" 1 of them will be rewritten"),
          QStringLiteral("2 files will be left as they are, in the clear (1 held by another "
                         "program, 1 never opened (links and special files)):"),
          QStringLiteral("\n    ") + QString::fromStdString(dir->Join("held.txt")),
          QStringLiteral("\n    ") + QString::fromStdString(dir->Join("link"))}) {
        QVERIFY2(asked.contains(part), qPrintable(asked));
    }
    // After: the strip says it until the next command.
    QVERIFY(window->Strip->isVisible());
    QVERIFY(!window->Strip->ButtonStop->isVisible());
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Encrypt is done: 2 files were left unencrypted:"));
    QCOMPARE(window->Strip->CountLabel->toolTip(),
             QStringLiteral("1 held by another program, 1 never opened (links and special files)"));
    held.reset();
    QCOMPARE(LogLines().filter(QStringLiteral("File open error - ")).size(), 2);

    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(window->Strip->CountLabel->toolTip(),
             QStringLiteral("1 never opened (links and special files)"));
    // Test and Decrypt say what they came to as well.
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QVERIFY(window->Strip->isVisible());
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Test is done: 2 files are encrypted under this password."));
    QCOMPARE(window->Strip->CountLabel->toolTip(),
             QStringLiteral("0 under another password; 1 not encrypted: 1 never opened (links "
                            "and special files)"));
    QTest::mouseClick(window->ButtonDec, Qt::LeftButton);
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Decrypt is done: 2 files were decrypted."));
    QCOMPARE(window->Strip->CountLabel->toolTip(),
             QStringLiteral("Left as they were: 1 never opened (links and special files)"));
}

void MainWindowTest::RootAndSystemFoldersAreRefused() {
    // The system's list, named in a scratch tree: a refusal that failed
    // would change nothing of the system.
    const std::string system = dir->Join("system");
    fs::create_directories(system + "/usr/lib");
    fs::create_directories(system + "/etc");
    WriteFileBytes(system + "/etc/passwd", "root:x:0:0");
    fs::create_directory_symlink(system + "/etc", dir->Join("settings"));
    window->IsRefusedFolder = [&](const std::string& folder) {
        return IsSystemFolderBelow(folder, system);
    };
    EnterPassword(QStringLiteral("pw"));
    const std::vector<std::string> folders{system, system + "/usr/lib", dir->Join("settings")};
    for (const std::string& folder : folders) {
        Pick(folder);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QCOMPARE(errorBoxes.size(), 4);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        QVERIFY2(errorBoxes[int(i)].startsWith(QString::fromStdString(folders[i])),
                 qPrintable(errorBoxes[int(i)]));
    }
    QVERIFY(confirmations.isEmpty());
    QCOMPARE(LogLines().size(), 4);
    QCOMPARE(ReadFileBytes(system + "/etc/passwd"), std::string("root:x:0:0"));
}

void MainWindowTest::TheSummaryWrapsWithNothingCutOff_data() {
    QTest::addColumn<double>("scale");
    QTest::newRow("96 dpi") << 1.0;
    QTest::newRow("192 dpi") << 2.0;
}

void MainWindowTest::TheSummaryWrapsWithNothingCutOff() {
    QFETCH(double, scale);
    const ScopedFontScale larger(scale, 100);
    // A window made at that font, at the size it opens with.
    window.reset();
    window = std::make_unique<TAA_Main>(*dialog);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Files left in the clear for three reasons make the details long.
    WriteFileBytes(dir->Join("a.txt"), "plain");
    WriteFileBytes(dir->Join("held.txt"), "another program has it");
    fs::create_symlink(dir->Join("a.txt"), dir->Join("link"));
    WriteFileBytes(dir->Join("big"), std::string(3000, 'x'));
    const HeldFile held(dir->Join("held.txt"));
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);

    QVERIFY(window->Strip->CountLabel->toolTip().contains(QStringLiteral("never opened")));
    QTRY_COMPARE(SummaryCut(*window->Strip->FileLabel), QString());
    QTRY_COMPARE(SummaryCut(*window->Strip->CountLabel), QString());
    QVERIFY(window->rect().contains(window->Strip->geometry()));
}

void MainWindowTest::ALongFileKeepsTheWindowPaintingAndClicksWait() {
    fs::create_directories(dir->Join("Videos"));
    WriteFileBytes(dir->Join("notes.txt"), "a few words");
    const std::string big = dir->Join("Videos/holiday.mp4");
    WriteFileBytes(big, PatternBytes(std::size_t{3} << 20, 7));
    EnterPassword(QStringLiteral("pw"));

    // The big file is in progress from its first cluster read until its
    // container is made and held; the step's thread then waits for the
    // window to paint its progress.
    std::atomic<bool> inFile{false};
    std::atomic<bool> painted{false};
    bool stripShown = false;
    QString shownFile;
    QString shownCount;
    int shownBar = -1;
    QString shownBarText;
    // scripts/screenshot sets this to picture the window during a command.
    const QString screenshot = qEnvironmentVariable("VEK_SCREENSHOT_BUSY");
    std::atomic<bool> pictured{screenshot.isEmpty()};
    const EventWatch watch([&](QObject*, QEvent* event) {
        const QString count = window->Strip->CountLabel->text();
        if (event->type() == QEvent::Paint && inFile && !painted && count.contains("reading")) {
            stripShown = window->Strip->isVisible();
            shownFile = window->Strip->FileLabel->toolTip();
            shownCount = count;
            shownBar = window->Strip->Bar->isVisible() ? window->Strip->Bar->value() : -1;
            shownBarText = window->Strip->Bar->text();
            painted = true;
        } else if (event->type() == QEvent::UpdateRequest && painted && !pictured) {
            pictured = window->grab().save(screenshot);
        }
    });
    // Queued meanwhile: a click on Test and a call on the window.
    QMouseEvent* const press = Press(window->ButtonTest, QEvent::MouseButtonPress);
    QMouseEvent* const release = Press(window->ButtonTest, QEvent::MouseButtonRelease);
    bool clickRan = false;
    bool clickRanInFile = true;
    bool callRan = false;
    bool callRanInFile = true;
    window->Chooser.TestAnswer = [&](const std::string& title) -> std::optional<std::string> {
        if (title == "Test folder") {
            clickRan = true;
            clickRanInFile = inFile;
            return std::nullopt;
        }
        return dir->Path();
    };
    FaultyFileSystem watching;
    int clusters = 0;
    watching.OnCall = [&](FsOp op) {
        // Its record is made once the file is read and enciphered.
        if (op == FsOp::Create && inFile) {
            inFile = false;
        }
        // The second cluster: the first megabyte is read by then.
        if (op != FsOp::Read || !ReadsACluster(watching) || ++clusters != 2) {
            return;
        }
        inFile = true;
        QCoreApplication::postEvent(window->ButtonTest, press);
        QCoreApplication::postEvent(window->ButtonTest, release);
        QTimer::singleShot(0, window.get(), [&] {
            callRan = true;
            callRanInFile = inFile;
        });
        WaitUntil(painted);
        if (!pictured) {
            QCoreApplication::postEvent(window.get(), new QEvent(QEvent::UpdateRequest));
            WaitUntil(pictured);
        }
    };
    {
        ScopedPlatform scoped(watching);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QVERIFY2(painted, "the window did not paint while the file was worked on");
    QVERIFY(pictured);
    QVERIFY(stripShown);
    QCOMPARE(shownFile, QString::fromStdString(big));
    // Of the two files the confirmation counted, one is done; the big one is
    // being read.
    QCOMPARE(shownCount, QStringLiteral("1 of 2 files done \u00b7 reading 1 of 3 MiB"));
    // The bar measures the bytes of both, the small file done and a part
    // of the big one.
    QVERIFY2(shownBar > 0 && shownBar < 1000, qPrintable(QString::number(shownBar)));
    QVERIFY2(shownBarText.contains(QStringLiteral(" of ")) && shownBarText.endsWith(QStringLiteral("MiB")),
             qPrintable(shownBarText));
    QVERIFY(callRan);
    QVERIFY(!callRanInFile);
    QVERIFY(clickRan);
    QVERIFY(!clickRanInFile);
    QVERIFY(LogLines().contains(QString::fromStdString("File is encrypted - " + big)));
    QCOMPARE(LogLines().last(), QString());
    QVERIFY(!window->Strip->ButtonStop->isVisible());
    QCOMPARE(window->Strip->FileLabel->toolTip(),
             QStringLiteral("Encrypt is done: no file was left unencrypted."));
    QVERIFY(errorBoxes.isEmpty());
}

void MainWindowTest::StopAndCloseStopAfterTheFileInProgress_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop button") << QStringLiteral("Stop button");
    // As the window system delivers them: to the window first.
    QTest::newRow("Stop clicked in the window") << QStringLiteral("Stop clicked in the window");
    QTest::newRow("Alt+S") << QStringLiteral("Alt+S");
    QTest::newRow("Esc") << QStringLiteral("Esc");
    QTest::newRow("close request") << QStringLiteral("close request");
}

void MainWindowTest::StopAndCloseStopAfterTheFileInProgress() {
    QFETCH(QString, how);
    // The walk meets the folder's own file first, then its sub-folder's.
    const std::string big = dir->Join("big.bin");
    WriteFileBytes(big, PatternBytes(std::size_t{3} << 20, 3));
    fs::create_directories(dir->Join("later"));
    for (const char* name : {"later/x", "later/y"}) {
        WriteFileBytes(dir->Join(name), name);
    }
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));

    // What a user does while the big file is read, made here and sent from
    // the step's thread, as the window system would send it.
    std::vector<std::pair<QObject*, QEvent*>> request;
    if (how == QLatin1String("Stop button")) {
        request = {
            {window->Strip->ButtonStop, Press(window->Strip->ButtonStop, QEvent::MouseButtonPress)},
            {window->Strip->ButtonStop,
             Press(window->Strip->ButtonStop, QEvent::MouseButtonRelease)}};
    } else if (how == QLatin1String("Stop clicked in the window")) {
        // Where the button is once the strip shows.
        window->Strip->show();
        QCoreApplication::processEvents();
        QPushButton* const stop = window->Strip->ButtonStop;
        const QPointF global = stop->mapToGlobal(QRectF(stop->rect()).center());
        const QPointF local = window->mapFromGlobal(global);
        window->Strip->hide();
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            request.emplace_back(
                window->windowHandle(),
                new QMouseEvent(type, local, global, Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                Qt::NoModifier));
        }
    } else if (how == QLatin1String("Alt+S")) {
        request = {{window->windowHandle(),
                    new QKeyEvent(QEvent::KeyPress, Qt::Key_S, Qt::AltModifier, QStringLiteral("s"))}};
    } else if (how == QLatin1String("Esc")) {
        request = {
            {window->ButtonPassw, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)}};
    } else {
        request = {{window->windowHandle(), new QCloseEvent}};
    }
    const QString saying = how == QLatin1String("close request")
                               ? QStringLiteral("Closing after this file")
                               : QStringLiteral("Stopping after this file");
    std::atomic<bool> inFile{false};
    std::atomic<bool> said{false};
    const EventWatch watch([&](QObject*, QEvent* event) {
        if (event->type() == QEvent::Paint && inFile &&
            window->Strip->CountLabel->text().startsWith(saying)) {
            said = true;
        }
    });
    FaultyFileSystem watching;
    bool sent = false;
    watching.OnCall = [&](FsOp op) {
        // Its record is made once the file is read and enciphered.
        if (op == FsOp::Create && inFile) {
            inFile = false;
        }
        if (op != FsOp::Read || sent || !ReadsACluster(watching)) {
            return;
        }
        sent = true;
        inFile = true;
        for (const auto& [receiver, event] : request) {
            QCoreApplication::postEvent(receiver, event);
        }
        WaitUntil(said);
    };
    {
        ScopedPlatform scoped(watching);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QVERIFY2(said, "the strip did not say so while the file was in progress");
    const auto folder = QString::fromStdString(dir->Path());
    QCOMPARE(LinesAfterBanner(), (QStringList{
                                     "Encrypting folder - " + folder,
                                     QString::fromStdString("File is encrypted - " + big),
                                     "Command is stopped - " + folder,
                                     "",
                                 }));
    QCOMPARE(TestFile(FileInFolder{WorkingFolder, big}, window->PasswordCrypt, window->CheckCrypt),
             FileOutcome::TestSuccessful);
    QCOMPARE(ReadFileBytes(dir->Join("later/x")), std::string("later/x"));
    QCOMPARE(ReadFileBytes(dir->Join("later/y")), std::string("later/y"));
    QVERIFY(errorBoxes.isEmpty());
    if (how == QLatin1String("close request")) {
        QTRY_VERIFY(!window->isVisible());
    } else {
        QVERIFY(window->isVisible());
        QVERIFY(!window->Strip->ButtonStop->isVisible());
        // The two files the walk never reached are still plaintext, and
        // the strip counts them.
        QCOMPARE(window->Strip->FileLabel->toolTip(),
                 QStringLiteral("Encrypt ended early: 2 files were left unencrypted:"));
        QCOMPARE(window->Strip->CountLabel->toolTip(),
                 QStringLiteral("2 not reached: the command was stopped"));
    }
}

void MainWindowTest::ACommandQueuedBeforeAStopRunsWhole() {
    const std::string big = dir->Join("big.bin");
    WriteFileBytes(big, PatternBytes(std::size_t{3} << 20, 5));
    fs::create_directories(dir->Join("later"));
    WriteFileBytes(dir->Join("later/x"), "x");
    Pick(dir->Path());
    EnterPassword(QStringLiteral("pw"));
    // A click on Test, then Esc, while the big file is read.
    QEvent* const sent[] = {Press(window->ButtonTest, QEvent::MouseButtonPress),
                            Press(window->ButtonTest, QEvent::MouseButtonRelease),
                            new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier)};
    QObject* const receivers[] = {window->ButtonTest, window->ButtonTest, window->ButtonPassw};
    std::atomic<bool> said{false};
    const EventWatch watch([&](QObject*, QEvent* event) {
        if (event->type() == QEvent::Paint &&
            window->Strip->CountLabel->text().startsWith(QStringLiteral("Stopping"))) {
            said = true;
        }
    });
    FaultyFileSystem watching;
    bool posted = false;
    watching.OnCall = [&](FsOp op) {
        if (op == FsOp::Read && !posted && ReadsACluster(watching)) {
            posted = true;
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::postEvent(receivers[i], sent[i]);
            }
            WaitUntil(said);
        }
    };
    {
        ScopedPlatform scoped(watching);
        QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    }
    QVERIFY(said);
    // Test starts once the file is done, finds it committed, and runs to its
    // end; then the stop ends Encrypt.
    const auto folder = QString::fromStdString(dir->Path());
    QCOMPARE(LinesAfterBanner(),
             (QStringList{
                 "Encrypting folder - " + folder,
                 QString::fromStdString("File is encrypted - " + big),
                 "Test folder - " + folder,
                 QString::fromStdString("Test successful - " + big),
                 QString::fromStdString("Not encrypted file - " + dir->Join("later/x")),
                 "",
                 "Command is stopped - " + folder,
                 "",
             }));
}

QTEST_MAIN(MainWindowTest)

void MainWindowTest::FilesRecoveryCannotSettleAreOfferedAWayOut() {
    EnterPassword(QStringLiteral("pw"));
    const std::string path = dir->Join("notes.txt");
    WriteFileBytes(path, PatternBytes(9000, 4));
    QCOMPARE(EncryptFile({WorkingFolder, path}, window->PasswordCrypt, SeedValueA()),
             FileOutcome::Encrypted);
    const std::string container = ReadFileBytes(path);
    // The record of an Encrypt cut short, and the file edited since.
    const std::string record = LeaveRecord(dir->Path(), {{"notes.txt", container}});
    WriteFileBytes(path, "edited since");
    Pick(dir->Path());
    const auto shownPath = QString::fromStdString(path);
    const auto shownFolder = QString::fromStdString(dir->Path());

    // Both ways out declined: nothing changes, and the record stays.
    QStringList titles;
    int wayOutAnswered = 0;
    bool acceptPutBack = false;
    SetConfirmBox([&](const QString& title, const QString& text) {
        titles << title;
        if (title != QStringLiteral("Files need recovery")) {
            return true;
        }
        [&] { QVERIFY(text.contains(shownPath)); }();
        return ++wayOutAnswered == 1 && acceptPutBack;
    });
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(titles, (QStringList{"Encrypt folder", "Files need recovery", "Files need recovery"}));
    QCOMPARE(ReadFileBytes(path), std::string("edited since"));
    QVERIFY(fs::exists(record));
    QVERIFY(LogLines().contains("File needs recovery, it was changed since - " + shownPath));

    // Put back: the container is in place again, and its record gone.
    titles.clear();
    wayOutAnswered = 0;
    acceptPutBack = true;
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    QCOMPARE(titles, (QStringList{"Encrypt folder", "Files need recovery"}));
    QCOMPARE(ReadFileBytes(path), container);
    QVERIFY(!fs::exists(record));
    const QStringList lines = LogLines();
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{"Putting containers back - " + shownFolder,
                          "File is recovered - " + shownPath, ""}));
    QVERIFY(errorBoxes.isEmpty());
}

void MainWindowTest::TheLogShowsAScrollBarOnceItOverflows() {
    QVERIFY2(!window->Memo1->verticalScrollBar()->isVisible(), "the banner fits");
    for (int i = 0; i < 200; ++i) {
        WriteFileBytes(dir->Join("f" + std::to_string(i)), "x");
    }
    // Long lines, which wrap again in a narrower window: one wide enough
    // to narrow by a third, above the window's smallest width.
    WriteFileBytes(dir->Join(std::string(120, 'w')), "x");
    window->resize(std::max(window->width(), window->minimumSizeHint().width() * 2), window->height());
    EnterPassword(QStringLiteral("pw"));
    Pick(dir->Path());
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QTRY_VERIFY(window->Memo1->verticalScrollBar()->isVisible());
    // And the newest line is in sight, also once the lines are laid out
    // again for a narrower window.
    QScrollBar* const bar = window->Memo1->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    const int end = bar->maximum();
    window->resize(window->width() * 2 / 3, window->height());
    // Laid out again: the range moves (the strip and the lines wrap anew).
    QTRY_VERIFY(bar->maximum() != end);
    QCOMPARE(bar->value(), bar->maximum());
    // Scrolled back to read, the log stays there while new lines come;
    // back at the end, it follows them again.
    bar->setValue(0);
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QCOMPARE(bar->value(), 0);
    bar->setValue(bar->maximum());
    const int before = bar->maximum();
    QTest::mouseClick(window->ButtonTest, Qt::LeftButton);
    QVERIFY(bar->maximum() > before);
    QCOMPARE(bar->value(), bar->maximum());
}

// The folder the chooser opens at when the Encrypt button is clicked; the
// chooser is then cancelled.
static QString ChooserOpensAt(TAA_Main& window) {
    QString shown;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            look.stop();
            shown = chooser->directory().absolutePath();
            chooser->reject();
        }
    });
    look.start(10);
    QTest::mouseClick(window.ButtonEnc, Qt::LeftButton);
    return shown;
}

void MainWindowTest::TheWindowRemembersItsSizeAndTheLastFolder() {
    fs::create_directories(dir->Join("chosen"));
    EnterPassword(QStringLiteral("pw"));
    Pick(dir->Join("chosen"));
    confirmAnswer = false;
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    window->resize(window->width() + 40, window->height() + 30);
    const QSize size = window->size();
    window->close();

    // The next run: the same size, and the chooser where the last one ended.
    window = std::make_unique<TAA_Main>(*dialog);
    QCOMPARE(window->size(), size);
    window->show();
    EnterPassword(QStringLiteral("pw"));
    QCOMPARE(ChooserOpensAt(*window), QString::fromStdString(dir->Join("chosen")));
    // Once that folder is gone, at home.
    fs::remove(dir->Join("chosen"));
    QCOMPARE(ChooserOpensAt(*window), QDir::homePath());
}

void MainWindowTest::AFolderFromTheCommandLineIsTheOneTheChooserOffers() {
    fs::create_directories(dir->Join("given"));
    window->Chooser.StartFolder = QString::fromStdString(dir->Join("given"));
    EnterPassword(QStringLiteral("pw"));
    QCOMPARE(ChooserOpensAt(*window), QString::fromStdString(dir->Join("given")));
    QCOMPARE(LogLines().size(), 4); // nothing runs without the user's choice
    // Offered to that command only: the next one starts where the user's
    // own choices do.
    QCOMPARE(ChooserOpensAt(*window), QDir::homePath());
}

void MainWindowTest::SaveLogWritesWhatTheLogShows() {
    WriteFileBytes(dir->Join("caf\xc3\xa9.txt"), "x");
    EnterPassword(QStringLiteral("pw"));
    Pick(dir->Path());
    QTest::mouseClick(window->ButtonEnc, Qt::LeftButton);
    TempDir elsewhere;
    const std::string saved = elsewhere.Join("log.txt");
    window->ChooseLogFile = [&] { return QString::fromStdString(saved); };
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
    QVERIFY(fs::exists(saved));
    const QString expected = window->Memo1->toPlainText() + QLatin1Char('\n');
    QCOMPARE(QString::fromUtf8(QByteArray::fromStdString(ReadFileBytes(saved))), expected);
    QVERIFY(expected.contains(QStringLiteral("File is encrypted - ") +
                              QString::fromStdString(dir->Join("caf\xc3\xa9.txt"))));

    // Cancelled: nothing is written. A folder that takes no file: a box.
    window->ChooseLogFile = [] { return QString(); };
    window->SaveLog();
    window->ChooseLogFile = [&] { return QString::fromStdString(elsewhere.Join("none/log.txt")); };
    window->SaveLog();
    QCOMPARE(errorBoxes.size(), 1);
    QVERIFY(errorBoxes[0].contains(QStringLiteral("could not be saved")));
}

void MainWindowTest::AboutNamesVersionLicenceAndManual() {
    QString text;
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            look.stop();
            text = box->text();
            // scripts/screenshot sets this to picture the box for the README.
            const QString screenshot = qEnvironmentVariable("VEK_SCREENSHOT_ABOUT");
            if (!screenshot.isEmpty()) {
                box->grab().save(screenshot);
            }
            box->accept();
        }
    });
    look.start(10);
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_F1);
    for (const char* part : {"VEK Encrypt 1.3a", "MIT licence", "man vekcrypt",
                             "/usr/share/doc/vekencrypt"}) {
        QVERIFY2(text.contains(QString::fromLatin1(part)), part);
    }
}

#include "MainWindowTest.moc"
