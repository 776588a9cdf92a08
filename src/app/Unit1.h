#pragma once

// The main window: a read-only log above a row of four buttons. It owns the
// password and the two cipher objects the folder commands use.

#include "CommandWorker.h"
#include "FolderCommands.h"
#include "VEKCrypt.h"

#include <QSettings>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCloseEvent;
class QKeyEvent;
class QPlainTextEdit;
class QPushButton;
class StatusStrip;
class TForm2;

// Where the window keeps what it remembers from one run to the next: its
// size and the last folder chosen. Never the password.
QSettings WindowSettings();

// The folder chooser of the commands: the system's folder dialog, or the
// answer a test set. It starts at the folder given on the command line, else
// at the last folder chosen, else (when that is gone) at the home folder.
// The root and the system's folders are refused with an error box.
class QtFolderChooser final : public FolderChooser {
public:
    explicit QtFolderChooser(QWidget* parent) : Parent(parent) {}
    std::optional<std::string> ChooseFolder(const std::string& title) override;
    // The folder the dialog opens at.
    QString StartAt() const;
    // The folder given on the command line (from the file manager's "Open
    // With"), offered to the next command, which still asks as always.
    QString StartFolder;
    bool ConfirmChange(FolderCommand command, const std::string& folder) override;
    void FolderRefused(const std::string& folder) override;
    std::function<std::optional<std::string>(const std::string& title)> TestAnswer;
    // Asks before a command changes the folder; without it nothing is asked.
    std::function<bool(FolderCommand command, const std::string& folder)> Confirmation;

private:
    QWidget* Parent;
    QVariant PreviousLastFolder;
};

class MemoLog final : public LogSink {
public:
    explicit MemoLog(QPlainTextEdit* memo) : Memo(memo) {}
    void AppendLine(const std::string& line) override;

private:
    QPlainTextEdit* Memo;
};

class EventPump final : public MessagePump {
public:
    void ProcessMessages() override;
};

class TAA_Main : public QWidget, private CommandProgress {
    Q_OBJECT

public:
    explicit TAA_Main(TForm2& passwordDialog, QWidget* parent = nullptr);
    ~TAA_Main() override;

    QWidget* const Panel1;
    QPushButton* const ButtonPassw;
    QPushButton* const ButtonEnc;
    QPushButton* const ButtonDec;
    QPushButton* const ButtonTest;
    QPlainTextEdit* const Memo1;
    // Shown while a command runs, below the buttons.
    StatusStrip* const Strip;

    void ButtonPasswClick();
    void ButtonEncClick();
    void ButtonDecClick();
    void ButtonTestClick();
    // The strip's Stop button, and Esc: the running commands stop after the
    // file in progress.
    void ButtonStopClick();
    // Save Log... (Ctrl+S, and the log's menu): the log as UTF-8 text.
    void SaveLog();
    // About VEK Encrypt (F1, and the log's menu).
    void ShowAbout();
    // Asks where to save the log; empty when cancelled. A test may answer.
    std::function<QString()> ChooseLogFile;

    // The typed password; empty until the first OK.
    QString Password;
    VEKCrypt PasswordCrypt;
    VEKCrypt CheckCrypt;

    QtFolderChooser Chooser;
    // Turns typed text into the bytes that key the cipher; a test may put a
    // failing one in its place.
    std::function<std::string(const std::string& typed)> PasswordToBytes;
    // Which folders no command enters; unset, the system's own. A test
    // points it at a scratch copy of their list.
    std::function<bool(const std::string& folder)> IsRefusedFolder;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void EnableCommands(bool enabled);
    // Runs a command to its end; an error that ends it is shown in the
    // error box and the window goes on.
    void RunCommand(FolderCommand command);
    // After a command whose recovery left files it could not settle: asks
    // whether to put their containers back, or else to keep them as they
    // are and discard their records, and does so.
    void OfferWayOut(CommandEnvironment& environment);
    // Counts what the folder holds and asks whether to go on.
    bool ConfirmChange(FolderCommand command, const std::string& folder);
    void RequestStop();
    // What input during a step means for Stop: a click on the button, to
    // pass on (its release over the button stops at once); a key that stops
    // (Esc, the button's mnemonic), to act on at once; or neither, to wait
    // with the rest.
    enum class StopKind { None, Click, ClickStops, Key };
    StopKind StopInput(QObject* receiver, const QEvent* event) const;
    void ShowBusy(bool busy);

    void WalkStarted(FolderCommand command, const std::string& folder) override;
    void FileStarted(const std::string& path, std::uint64_t filesDone) override;
    void FileAt(FileStep step, std::int64_t done, std::int64_t total) override;

    TForm2& Form2;
    MemoLog Log;
    EventPump Pump;
    // Runs the commands' long steps while the window keeps painting.
    CommandWorker Worker;
    // What every command gets; each its own stop.
    CommandEnvironment Environment;
    // The stops of the running commands, outermost first: Stop, Esc and a
    // close request set them all.
    std::vector<std::atomic<bool>*> StopFlags;
    // Handlers running, nested ones included; the window closes only when
    // the last has returned.
    int RunningHandlers = 0;
    bool CloseRequested = false;
};
