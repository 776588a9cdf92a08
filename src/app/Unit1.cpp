#include "Unit1.h"

#include "CommandErrors.h"
#include "ConfirmBox.h"
#include "ContainerFormat.h"
#include "DesignScale.h"
#include "ErrorBox.h"
#include "FileSystem.h"
#include "FolderChoice.h"
#include "LeftInClear.h"
#include "PasswordBytes.h"
#include "StatusStrip.h"
#include "Unit2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>
#include <QSaveFile>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMenu>
#include <QAction>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

// What the window remembers from one run to the next.
const QString LastFolderKey = QStringLiteral("LastFolder");
const QString WindowSizeKey = QStringLiteral("WindowSize");

const char* const BannerLines[] = {
    "VEK Encrypt v1.3a",
    "Copyright (c) 2026 The VEK Encrypt developers",
    "https://vek-encrypt.example.org/",
    "",
};

QPushButton* MakeButton(const char* name, const QString& caption, QWidget* panel) {
    auto* button = new QPushButton(caption, panel);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QString Shown(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(ShownPath(path)));
}

// "2 read-only, 1 held by another program"
QString ReasonCounts(const ClearTally& tally) {
    const QLocale locale;
    QStringList parts;
    for (std::size_t i = 0; i < ClearReasonCount; ++i) {
        if (tally.Files[i] != 0) {
            parts << QStringLiteral("%1 %2").arg(
                locale.toString(static_cast<qulonglong>(tally.Files[i])),
                QCoreApplication::translate("ClearReason",
                                            ClearReasonText(static_cast<ClearReason>(i))));
        }
    }
    return parts.join(QStringLiteral(", "));
}

// The first few of files, one indented line each, then how many more of
// total there are.
QString FileList(const std::vector<std::string>& files, std::uint64_t total) {
    QString list;
    const std::size_t shown = std::min(files.size(), ClearTally::FirstFewKept);
    for (std::size_t i = 0; i < shown; ++i) {
        list += QStringLiteral("\n    ") + Shown(files[i]);
    }
    if (total > shown) {
        list += QStringLiteral("\n    ") +
                TAA_Main::tr("and %1 more").arg(QLocale().toString(
                    static_cast<qulonglong>(total - shown)));
    }
    return list;
}

QString ConfirmationText(FolderCommand command, const std::string& folder,
                         const FolderSummary& summary) {
    const QLocale locale;
    const QString files = summary.Files == 1
                              ? TAA_Main::tr("1 file")
                              : TAA_Main::tr("%1 files")
                                    .arg(locale.toString(static_cast<qulonglong>(summary.Files)));
    const QString changing = locale.toString(static_cast<qulonglong>(summary.ToRewrite));
    const QString holds = TAA_Main::tr("It holds %1, %2 in all.")
                              .arg(files, locale.formattedDataSize(summary.Bytes, 1));
    if (command == FolderCommand::Decrypt) {
        return (summary.ToRewrite == 1
                    ? TAA_Main::tr("Decrypt the files in this folder and in all its "
                                   "sub-folders?\n\n%1\n\n%2 %3 of them is encrypted and will "
                                   "be rewritten in place.")
                    : TAA_Main::tr("Decrypt the files in this folder and in all its "
                                   "sub-folders?\n\n%1\n\n%2 %3 of them are encrypted and will "
                                   "be rewritten in place."))
            .arg(Shown(folder), holds, changing);
    }
    QString text = TAA_Main::tr("Encrypt the files in this folder and in all its sub-folders?"
                                "\n\n%1\n\n%2 %3 of them will be rewritten in place, "
                                "encrypted. Without the password they cannot be restored.")
                       .arg(Shown(folder), holds, changing);
    const ClearTally& left = summary.LeftInClear;
    if (left.Total() > 0) {
        text += QStringLiteral("\n\n") +
                (left.Total() == 1
                     ? TAA_Main::tr("1 file will be left as it is, in the clear (%1):")
                           .arg(ReasonCounts(left))
                     : TAA_Main::tr("%1 files will be left as they are, in the clear (%2):")
                           .arg(locale.toString(static_cast<qulonglong>(left.Total())),
                                ReasonCounts(left))) +
                FileList(left.FirstFew, left.Total());
    }
    return text;
}

// What an Encrypt left in the clear, for the status strip once it ends. One
// that ended early left the files it never reached as they were too.
void ShowLeftUnencrypted(StatusStrip& strip, const ClearTally& left, bool whole) {
    const std::uint64_t total = left.Total();
    const QString count = QLocale().toString(static_cast<qulonglong>(total));
    QString headline;
    if (whole) {
        headline = total == 0 ? TAA_Main::tr("Encrypt is done: no file was left unencrypted.")
                   : total == 1
                       ? TAA_Main::tr("Encrypt is done: 1 file was left unencrypted:")
                       : TAA_Main::tr("Encrypt is done: %1 files were left unencrypted:").arg(count);
    } else {
        headline =
            total == 0 ? TAA_Main::tr("Encrypt ended early, before some files.")
            : total == 1
                ? TAA_Main::tr("Encrypt ended early, before some files; 1 file was left "
                               "unencrypted:")
                : TAA_Main::tr("Encrypt ended early, before some files; %1 files were left "
                               "unencrypted:")
                      .arg(count);
    }
    strip.ShowSummary(headline, ReasonCounts(left));
}

// Counts what a command leaves in the clear, passing every file on.
class ClearCounter final : public FileObserver {
public:
    explicit ClearCounter(FileObserver* next) : Next(next) {}
    void FileDone(FileOutcome outcome, const std::string& path) override {
        Left.Add(outcome, path);
        if (Next != nullptr) {
            Next->FileDone(outcome, path);
        }
    }
    ClearTally Left;

private:
    FileObserver* Next;
};

// The error box for the error that ended a command, naming its file.
void ShowCommandError(const CommandEnvironment& environment) {
    ShowErrorBox(QFile::decodeName(QByteArray::fromStdString(
        DescribeCommandError(std::current_exception(), ShownPath(environment.FileInProgress)))));
}

// Counts a running handler for as long as it runs, however it ends.
class HandlerScope {
public:
    HandlerScope(int& running, bool& closeRequested, QWidget* window)
        : Running(running), CloseRequested(closeRequested), Window(window) {
        ++Running;
    }
    ~HandlerScope() {
        if (--Running == 0 && CloseRequested) {
            // A close asked for while a command ran: carry it out now that
            // the last handler is done.
            QTimer::singleShot(0, Window, &QWidget::close);
        }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    int& Running;
    bool& CloseRequested;
    QWidget* Window;
};

} // namespace

std::optional<std::string> QtFolderChooser::ChooseFolder(const std::string& title) {
    std::optional<std::string> folder;
    const QString caption = QCoreApplication::translate("FolderCommands", title.c_str());
    if (TestAnswer) {
        folder = TestAnswer(caption.toStdString());
    } else {
        // Files show too, greyed, so that a folder never looks empty when
        // it is not; only a folder can be chosen.
        const QString chosen = QFileDialog::getExistingDirectory(
            Parent, caption, StartAt(), QFileDialog::Options());
        if (!chosen.isEmpty()) {
            folder = QFile::encodeName(chosen).toStdString();
        }
    }
    // A folder given on the command line is offered once, to the next
    // command; the user's own choices count from then on.
    StartFolder.clear();
    if (folder) {
        PreviousLastFolder = WindowSettings().value(LastFolderKey);
        WindowSettings().setValue(LastFolderKey, QFile::decodeName(QByteArray::fromStdString(*folder)));
    }
    return folder;
}

void QtFolderChooser::FolderRefused(const std::string& folder) {
    // The next choice starts where the last one that was taken ended.
    WindowSettings().setValue(LastFolderKey, PreviousLastFolder);
    ShowErrorBox(TAA_Main::tr("%1 is the root of the file system or one of the system's "
                                "own folders. VEK Encrypt leaves it alone: choose a folder "
                                "of your own.")
                     .arg(Shown(folder)));
}

QString QtFolderChooser::StartAt() const {
    for (const QString& candidate :
         {StartFolder, WindowSettings().value(LastFolderKey).toString()}) {
        if (!candidate.isEmpty() && QFileInfo(candidate).isDir()) {
            return candidate;
        }
    }
    return QDir::homePath();
}

QSettings WindowSettings() {
    return QSettings(QStringLiteral("vekencrypt"), QStringLiteral("vekencrypt"));
}

bool QtFolderChooser::ConfirmChange(FolderCommand command, const std::string& folder) {
    return !Confirmation || Confirmation(command, folder);
}

void MemoLog::AppendLine(const std::string& line) {
    // New lines follow only a log that shows its end: a user who scrolled
    // back to read stays where they are until they scroll down again.
    QScrollBar* const bar = Memo->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    Memo->appendPlainText(QFile::decodeName(QByteArray::fromStdString(line)));
    if (atEnd) {
        bar->setValue(bar->maximum());
    }
}

void EventPump::ProcessMessages() {
    QCoreApplication::processEvents();
}

TAA_Main::TAA_Main(TForm2& passwordDialog, QWidget* parent)
    : QWidget(parent), Panel1(new QWidget(this)),
      ButtonPassw(MakeButton("ButtonPassw", tr("&Password"), Panel1)),
      ButtonEnc(MakeButton("ButtonEnc", tr("&Encrypt"), Panel1)),
      ButtonDec(MakeButton("ButtonDec", tr("&Decrypt"), Panel1)),
      ButtonTest(MakeButton("ButtonTest", tr("&Test"), Panel1)), Memo1(new QPlainTextEdit(this)),
      Strip(new StatusStrip(this)), Chooser(this), PasswordToBytes(PasswordBytes),
      Form2(passwordDialog),
      Log(Memo1), Environment{Chooser,    Log,          Pump,    PasswordCrypt,
                              CheckCrypt, SeedValueA(), nullptr, {}} {
    Environment.Steps = &Worker;
    Environment.Progress = this;
    setObjectName(QStringLiteral("AA_Main"));
    setWindowTitle(QStringLiteral("VEK Encrypt"));
    const DesignScale scale(*this);
    resize(scale(QSize(320, 480)));
    const QSize remembered = WindowSettings().value(WindowSizeKey).toSize();
    if (remembered.isValid()) {
        resize(remembered);
    }

    // The buttons share one size, 8 pixels in from the panel's edges, with
    // Password set a little apart from the three commands.
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const QSize buttonSize =
        scale.ButtonSize({ButtonPassw, ButtonEnc, ButtonDec, ButtonTest}, {65, 25});
    auto* buttons = new QHBoxLayout(Panel1);
    buttons->setContentsMargins(scale(8), scale(8), 0, scale(8));
    buttons->setSpacing(0);
    for (QPushButton* button : {ButtonPassw, ButtonEnc, ButtonDec, ButtonTest}) {
        button->setFixedSize(buttonSize);
        buttons->addWidget(button);
        buttons->addSpacing(scale(button == ButtonPassw ? 15 : 7));
    }
    buttons->addStretch();

    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Memo1, 1);
    layout->addWidget(Panel1);
    layout->addWidget(Strip);

    setTabOrder(ButtonPassw, ButtonEnc);
    setTabOrder(ButtonEnc, ButtonDec);
    setTabOrder(ButtonDec, ButtonTest);
    setTabOrder(ButtonTest, Memo1);

    QStringList banner;
    for (const char* line : BannerLines) {
        banner << QString::fromLatin1(line);
    }
    Memo1->setPlainText(banner.join(QLatin1Char('\n')));

    EnableCommands(false);
    // No menu bar: the log's own menu carries these, and their keys work
    // anywhere in the window.
    auto* saveLog = new QAction(tr("&Save Log..."), this);
    saveLog->setShortcut(QKeySequence::Save);
    connect(saveLog, &QAction::triggered, this, &TAA_Main::SaveLog);
    auto* about = new QAction(tr("&About VEK Encrypt"), this);
    about->setShortcut(QKeySequence::HelpContents);
    connect(about, &QAction::triggered, this, &TAA_Main::ShowAbout);
    addActions({saveLog, about});
    Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo1, &QWidget::customContextMenuRequested, this, [this, saveLog, about](QPoint at) {
        const std::unique_ptr<QMenu> menu(Memo1->createStandardContextMenu());
        menu->addSeparator();
        menu->addAction(saveLog);
        menu->addAction(about);
        menu->exec(Memo1->viewport()->mapToGlobal(at));
    });
    connect(ButtonPassw, &QPushButton::clicked, this, &TAA_Main::ButtonPasswClick);
    connect(ButtonEnc, &QPushButton::clicked, this, &TAA_Main::ButtonEncClick);
    connect(ButtonDec, &QPushButton::clicked, this, &TAA_Main::ButtonDecClick);
    connect(ButtonTest, &QPushButton::clicked, this, &TAA_Main::ButtonTestClick);
    connect(Strip->ButtonStop, &QPushButton::clicked, this, &TAA_Main::ButtonStopClick);

    Chooser.Confirmation = [this](FolderCommand command, const std::string& folder) {
        return ConfirmChange(command, folder);
    };
    Worker.WhileWaiting = [this] { Strip->Refresh(); };
    // While a file is worked on only the Stop button and Esc act at once;
    // every other click and key waits for the file's end.
    Worker.DuringStep = [this](QObject* receiver, QEvent* event) {
        switch (StopInput(receiver, event)) {
        case StopKind::Click:
            return CommandWorker::Input::Pass;
        case StopKind::ClickStops:
            RequestStop();
            return CommandWorker::Input::Pass;
        case StopKind::Key:
            RequestStop();
            return CommandWorker::Input::Handled;
        case StopKind::None:
            break;
        }
        return CommandWorker::Input::Defer;
    };

    // The fixed table serves every check digest; it is built once, before
    // the window shows.
    CheckCrypt.Generate(SeedValueA());
    CheckCrypt.FreezeTable();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

TAA_Main::~TAA_Main() = default;

void TAA_Main::ButtonPasswClick() {
    const HandlerScope scope(RunningHandlers, CloseRequested, this);
    if (CloseRequested) {
        return;
    }
    try {
        Form2.PrepareShowing(!Password.isEmpty());
        const bool ok = Form2.exec() == TForm2::ResultOk;
        const QString typed = Form2.Edit1->text();
        // Nothing typed stays behind in the dialog for the next showing.
        Form2.Edit1->clear();
        Form2.Edit2->clear();
        if (!ok) {
            return;
        }
        // The new key is built aside and committed only once it is whole: a
        // failure on the way (the text library, memory) must leave the
        // password, the table and the buttons exactly as they were.
        VEKCrypt fresh;
        if (!typed.isEmpty()) {
            fresh.SetPassword(PasswordToBytes(typed.toStdString()), Container::PasswordRounds,
                              SeedValueA());
            fresh.FreezeTable();
        }
        // A command that runs below this handler must first finish what it
        // made with the old key.
        CommitRunningCommands();
        PasswordCrypt.Swap(fresh);
        Password = typed;
        EnableCommands(!Password.isEmpty());
    } catch (...) {
        ShowErrorBox(tr("The password could not be set; the previous one stays in "
                                    "force.\n\nReason: ") +
                     QString::fromStdString(DescribeError(std::current_exception())));
    }
}

void TAA_Main::EnableCommands(bool enabled) {
    ButtonEnc->setEnabled(enabled);
    ButtonDec->setEnabled(enabled);
    ButtonTest->setEnabled(enabled);
}

void TAA_Main::ButtonEncClick() {
    RunCommand(FolderCommand::Encrypt);
}

void TAA_Main::ButtonDecClick() {
    RunCommand(FolderCommand::Decrypt);
}

void TAA_Main::ButtonTestClick() {
    RunCommand(FolderCommand::Test);
}

void TAA_Main::ButtonStopClick() {
    RequestStop();
}

void TAA_Main::SaveLog() {
    const QString path =
        ChooseLogFile ? ChooseLogFile()
                      : QFileDialog::getSaveFileName(this, tr("Save Log"),
                                                     QDir::home().filePath(QStringLiteral("vek-encrypt-log.txt")),
                                                     tr("Text files (*.txt);;All files (*)"));
    if (path.isEmpty()) {
        return;
    }
    // Written whole or not at all: a failure never leaves half a log
    // under the name.
    QSaveFile file(path);
    const QByteArray text = (Memo1->toPlainText() + QLatin1Char('\n')).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        ShowErrorBox(tr("The log could not be saved to %1.\n\nReason: %2")
                         .arg(path, file.errorString()));
    }
}

void TAA_Main::ShowAbout() {
    QMessageBox::about(
        this, tr("About VEK Encrypt"),
        tr("<p><b>VEK Encrypt %1</b></p>"
                       "<p>Encrypts, decrypts and tests every file below a folder with one "
                       "password.</p>"
                       "<p>Copyright (c) 2026 The VEK Encrypt developers.<br>"
                       "Published under the MIT licence.</p>"
                       "<p>The manual: <tt>man vekcrypt</tt>, for the command line.<br>"
                       "The README and the licence: <tt>/usr/share/doc/vekencrypt</tt>.</p>")
            .arg(QStringLiteral(VEK_RELEASE_TEXT)));
}

void TAA_Main::RunCommand(FolderCommand command) {
    const HandlerScope scope(RunningHandlers, CloseRequested, this);
    // A click that waited for a file to end: the window is closing.
    if (CloseRequested) {
        return;
    }
    // A stop concerns the commands running when it was asked for, not one
    // that a click queued meanwhile starts afterwards.
    std::atomic<bool> stop{false};
    StopFlags.push_back(&stop);
    // The command keeps the key it starts with to its end: a password set
    // meanwhile, from a click between two files, counts from the next
    // command on, so no folder ends up under two passwords.
    VEKCrypt key;
    key.CopyTable(PasswordCrypt);
    key.FreezeTable();
    ClearCounter counter(Environment.Observer);
    CommandEnvironment environment{Environment.Chooser, Environment.Log,        Environment.Pump,
                                   key,                 Environment.CheckCrypt, Environment.Seed,
                                   &counter,            {}};
    environment.Steps = Environment.Steps;
    environment.Progress = Environment.Progress;
    environment.StopRequested = &stop;
    environment.IsRefusedFolder = IsRefusedFolder;
    // The strip and the busy look go with the last command, before any box.
    const auto ended = [&](bool whole) {
        StopFlags.pop_back();
        if (StopFlags.empty()) {
            Strip->Finish();
            ShowBusy(false);
            // Once the walk began, say what stayed in the clear, until the
            // next command.
            if (command == FolderCommand::Encrypt && !environment.Folder.empty()) {
                counter.Left.AddUnnamed(ClearReason::NotReached, environment.NotReached);
                ShowLeftUnencrypted(*Strip, counter.Left, whole);
            }
            return;
        }
        Strip->Resume();
        if (*StopFlags.back()) {
            Strip->Stopping(CloseRequested);
        }
    };
    try {
        RunFolderCommand(command, environment);
    } catch (...) {
        ended(false);
        ShowCommandError(environment);
        return;
    }
    ended(!stop);
    if (command != FolderCommand::Test && !environment.Unsettled.empty() && !stop &&
        !CloseRequested) {
        OfferWayOut(environment);
    }
}

void TAA_Main::OfferWayOut(CommandEnvironment& environment) {
    const std::vector<std::string>& unsettled = environment.Unsettled;
    const QString folder = Shown(environment.Folder);
    const QString files = FileList(unsettled, unsettled.size());
    const QString what =
        (unsettled.size() == 1
             ? tr("1 file below %1 was left by a command that was cut short, and the log says "
                  "why it cannot be finished safely:%2\n\n")
                   .arg(folder, files)
             : tr("%1 files below %2 were left by a command that was cut short, and the log "
                  "says why they cannot be finished safely:%3\n\n")
                   .arg(QLocale().toString(static_cast<qulonglong>(unsettled.size())), folder,
                        files));
    std::optional<RecordChoice> choice;
    if (ShowConfirmBox(tr("Files need recovery"),
                       what + tr("Put each one's container back in its place? An edit "
                                             "made since is lost; the next Decrypt, under the "
                                             "password the container was made with, restores "
                                             "the plaintext."),
                       tr("&Put Back"))) {
        choice = RecordChoice::PutBack;
    } else if (ShowConfirmBox(tr("Files need recovery"),
                              what + tr("Keep these files as they are now and discard "
                                                    "their records? Nothing can finish them "
                                                    "afterwards."),
                              tr("&Discard Records"))) {
        choice = RecordChoice::KeepFiles;
    }
    if (!choice) {
        return;
    }
    const HandlerScope scope(RunningHandlers, CloseRequested, this);
    ShowBusy(true);
    try {
        ResolveRecords(*choice, environment.Folder, environment);
    } catch (...) {
        ShowBusy(false);
        ShowCommandError(environment);
        return;
    }
    ShowBusy(false);
}

bool TAA_Main::ConfirmChange(FolderCommand command, const std::string& folder) {
    Strip->Counting(folder);
    ShowBusy(true);
    FolderSummary summary;
    Worker.Run([&] { summary = SummarizeFolder(folder, command); });
    if (StopFlags.size() == 1) {
        Strip->Finish();
        ShowBusy(false);
    }
    // Stopped or closed while counting: as good as Cancel.
    if (*StopFlags.back()) {
        return false;
    }
    const bool encrypt = command == FolderCommand::Encrypt;
    // The box goes by the chooser's title.
    return ShowConfirmBox(encrypt ? QCoreApplication::translate("FolderCommands", "Encrypt folder")
                                  : QCoreApplication::translate("FolderCommands", "Decrypt folder"),
                          ConfirmationText(command, folder, summary),
                          encrypt ? tr("&Encrypt") : tr("&Decrypt"));
}

TAA_Main::StopKind TAA_Main::StopInput(QObject* receiver, const QEvent* event) const {
    QPushButton* const stop = Strip->ButtonStop;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        // The window system hands a click to the top-level window first,
        // and Qt passes it on to the widget under it: match it by place.
        if (receiver == stop) {
            return StopKind::Click;
        }
        const QPoint at = static_cast<const QMouseEvent*>(event)->position().toPoint();
        QWidget* top = qobject_cast<QWidget*>(receiver);
        if (const auto* handle = qobject_cast<const QWindow*>(receiver)) {
            for (QWidget* candidate : QApplication::topLevelWidgets()) {
                if (candidate->windowHandle() == handle) {
                    top = candidate;
                }
            }
        }
        if (top == nullptr || top->childAt(at) != stop) {
            return StopKind::None;
        }
        // Whichever widget Qt hands the release on to, the stop is asked
        // for as the button is let go over it.
        return event->type() == QEvent::MouseButtonRelease ? StopKind::ClickStops
                                                           : StopKind::Click;
    }
    case QEvent::Shortcut:
        // A button's mnemonic clicks it on a timer, which waits with the
        // rest: the stop is asked for here and now.
        return receiver == stop && stop->isVisible() ? StopKind::Key : StopKind::None;
    case QEvent::KeyPress: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        const bool mnemonic =
            stop->isVisible() && QKeySequence(key->keyCombination()) == stop->shortcut();
        return key->key() == Qt::Key_Escape || mnemonic ? StopKind::Key : StopKind::None;
    }
    default:
        return receiver == stop ? StopKind::Click : StopKind::None;
    }
}

void TAA_Main::RequestStop() {
    for (std::atomic<bool>* stop : StopFlags) {
        *stop = true;
    }
    if (!StopFlags.empty()) {
        Strip->Stopping(CloseRequested);
    }
}

void TAA_Main::ShowBusy(bool busy) {
    // The log's own cursor would hide the busy one over most of the window.
    if (busy) {
        setCursor(Qt::BusyCursor);
        Memo1->viewport()->setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
        Memo1->viewport()->setCursor(Qt::IBeamCursor);
    }
}

void TAA_Main::WalkStarted(FolderCommand, const std::string&) {
    Strip->WalkStarted();
    ShowBusy(true);
}

void TAA_Main::FileStarted(const std::string& path, std::uint64_t filesDone) {
    Strip->FileStarted(path, filesDone);
}

void TAA_Main::FileAt(FileStep step, std::int64_t done, std::int64_t total) {
    Strip->FileAt(step, done, total);
}

void TAA_Main::closeEvent(QCloseEvent* event) {
    if (RunningHandlers > 0) {
        // The commands stop after the file in progress; the window closes
        // once the last handler has returned.
        CloseRequested = true;
        RequestStop();
        event->ignore();
        return;
    }
    WindowSettings().setValue(WindowSizeKey, size());
    QWidget::closeEvent(event);
}

void TAA_Main::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !StopFlags.empty()) {
        RequestStop();
        return;
    }
    QWidget::keyPressEvent(event);
}
