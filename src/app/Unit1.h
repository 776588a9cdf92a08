#pragma once

// The main window: a read-only log above a row of four buttons. It owns the
// password and the two cipher objects the folder commands use.

#include "CommandWorker.h"
#include "FolderCommands.h"
#include "QtWording.h"
#include "VEKCrypt.h"
#include "WindowCommands.h"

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

// New lines follow only a log that shows its end: a user who scrolled back
// to read stays there until they scroll down again.
class MemoLog final : public LogSink {
public:
    explicit MemoLog(QPlainTextEdit* memo);
    void AppendLine(const std::string& line) override;

private:
    QPlainTextEdit* Memo;
};

class EventPump final : public MessagePump {
public:
    void ProcessMessages() override;
};

class TAA_Main : public QWidget, private WindowFace {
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
    // Shown while a command runs, below the buttons, and after it with
    // what it came to.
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
    QtFolderChooser Chooser;

private:
    QtWording Words;
    MemoLog Log;
    EventPump Pump;
    // Runs the commands' long steps while the window keeps painting.
    CommandWorker Worker;

public:
    // What the buttons do, as every window of VEK Encrypt does it.
    WindowCommands Commands;
    VEKCrypt& PasswordCrypt;
    VEKCrypt& CheckCrypt;
    std::function<std::string(const std::string& typed)>& PasswordToBytes;
    std::function<bool(const std::string& folder)>& IsRefusedFolder;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // What input during a step means for Stop: a click on the button, to
    // pass on (its release over the button stops at once); a key that stops
    // (Esc, the button's mnemonic), to act on at once; or neither, to wait
    // with the rest.
    enum class StopKind { None, Click, ClickStops, Key };
    StopKind StopInput(QObject* receiver, const QEvent* event) const;

    void EnableCommands(bool enabled) override;
    void ShowBusy(bool busy) override;
    bool Ask(const Question& question) override;
    void ShowError(const std::string& text) override;
    void ShowStrip(const StripView& view) override;
    void CloseSoon() override;

    TForm2& Form2;
};
