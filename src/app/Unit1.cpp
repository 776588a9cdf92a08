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

#include <QAccessible>
#include <QAccessibleWidget>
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


QPushButton* MakeButton(const char* name, const QString& caption, QWidget* panel) {
    auto* button = new QPushButton(caption, panel);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// A screen reader meets the window as a frame, as it meets every other
// program's main window, and the strip as the window's status bar; left to
// Qt, a plain widget is a filler and a QFrame a border.
QAccessibleInterface* AccessibleRole(const QString& className, QObject* object) {
    if (className == QLatin1String(TAA_Main::staticMetaObject.className())) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    }
    if (className == QLatin1String(StatusStrip::staticMetaObject.className())) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StatusBar);
    }
    return nullptr;
}

// Before any widget exists: Qt keeps the description it makes of a widget
// first.
const bool AccessibleRolesInstalled = (QAccessible::installFactory(AccessibleRole), true);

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
    ShowErrorBox(FromUtf8(RefusedFolderText(QtWording(), folder)));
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

MemoLog::MemoLog(QPlainTextEdit* memo) : Memo(memo) {
    // The end moves after a line has come as well: the scroll bar showing,
    // or a narrower window, lays the lines out again later. So the log
    // follows by where the user left it, not by where the end is now.
    QScrollBar* const bar = Memo->verticalScrollBar();
    const auto following = std::make_shared<bool>(true);
    QObject::connect(bar, &QAbstractSlider::valueChanged, Memo,
                     [bar, following](int value) { *following = value == bar->maximum(); });
    QObject::connect(bar, &QAbstractSlider::rangeChanged, Memo, [bar, following](int, int end) {
        if (*following) {
            bar->setValue(end);
        }
    });
}

void MemoLog::AppendLine(const std::string& line) {
    Memo->appendPlainText(QFile::decodeName(QByteArray::fromStdString(line)));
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
      Strip(new StatusStrip(this)), Chooser(this), Log(Memo1),
      Commands(*this, Words, Chooser, Log, Pump, Worker), PasswordCrypt(Commands.PasswordCrypt),
      CheckCrypt(Commands.CheckCrypt), PasswordToBytes(Commands.PasswordToBytes),
      IsRefusedFolder(Commands.IsRefusedFolder), Form2(passwordDialog) {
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
    Memo1->setAccessibleName(tr("Log"));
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
    saveLog->setObjectName(QStringLiteral("SaveLog"));
    saveLog->setShortcut(QKeySequence::Save);
    connect(saveLog, &QAction::triggered, this, &TAA_Main::SaveLog);
    auto* about = new QAction(tr("&About VEK Encrypt"), this);
    about->setObjectName(QStringLiteral("About"));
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
    // A screen reader's press clicks the button on a timer, which waits
    // like every timer for the file in progress: the stop is asked for as
    // the button goes down. A mouse's press waits for its release over the
    // button, as a click does.
    connect(Strip->ButtonStop, &QPushButton::pressed, this, [this] {
        if (QGuiApplication::mouseButtons() == Qt::NoButton) {
            Commands.RequestStop();
        }
    });

    Chooser.Confirmation = [this](FolderCommand command, const std::string& folder) {
        return Commands.ConfirmChange(command, folder);
    };
    Worker.WhileWaiting = [this] { Commands.RefreshStrip(); };
    // While a file is worked on only the Stop button and Esc act at once;
    // every other click and key waits for the file's end.
    Worker.DuringStep = [this](QObject* receiver, QEvent* event) {
        switch (StopInput(receiver, event)) {
        case StopKind::Click:
            return CommandWorker::Input::Pass;
        case StopKind::ClickStops:
            Commands.RequestStop();
            return CommandWorker::Input::Pass;
        case StopKind::Key:
            Commands.RequestStop();
            return CommandWorker::Input::Handled;
        case StopKind::None:
            break;
        }
        return CommandWorker::Input::Defer;
    };

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

TAA_Main::~TAA_Main() = default;

void TAA_Main::ButtonPasswClick() {
    const WindowCommands::Handler handler(Commands);
    if (Commands.Closing()) {
        return;
    }
    Form2.PrepareShowing(Commands.PasswordSet());
    const bool ok = Form2.exec() == TForm2::ResultOk;
    const QString typed = Form2.Edit1->text();
    // Nothing typed stays behind in the dialog for the next showing.
    Form2.Edit1->clear();
    Form2.Edit2->clear();
    if (ok && Commands.SetPassword(typed.toStdString())) {
        Password = typed;
    }
}

void TAA_Main::EnableCommands(bool enabled) {
    ButtonEnc->setEnabled(enabled);
    ButtonDec->setEnabled(enabled);
    ButtonTest->setEnabled(enabled);
}

void TAA_Main::ButtonEncClick() {
    Commands.Run(FolderCommand::Encrypt);
}

void TAA_Main::ButtonDecClick() {
    Commands.Run(FolderCommand::Decrypt);
}

void TAA_Main::ButtonTestClick() {
    Commands.Run(FolderCommand::Test);
}

void TAA_Main::ButtonStopClick() {
    Commands.RequestStop();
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

bool TAA_Main::Ask(const Question& question) {
    return ShowConfirmBox(FromUtf8(question.Title), FromUtf8(question.Text),
                          FromUtf8(question.Proceed));
}

void TAA_Main::ShowError(const std::string& text) {
    ShowErrorBox(FromUtf8(text));
}

void TAA_Main::ShowStrip(const StripView& view) {
    Strip->Show(view);
}

void TAA_Main::CloseSoon() {
    QTimer::singleShot(0, this, &QWidget::close);
}

void TAA_Main::closeEvent(QCloseEvent* event) {
    if (!Commands.RequestClose()) {
        event->ignore();
        return;
    }
    WindowSettings().setValue(WindowSizeKey, size());
    QWidget::closeEvent(event);
}

void TAA_Main::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && Commands.Running()) {
        Commands.RequestStop();
        return;
    }
    QWidget::keyPressEvent(event);
}
