#pragma once

// The main window: a read-only log above a row of four buttons. It owns the
// password and the two cipher objects the folder commands use.

#include "FolderCommands.h"
#include "VEKCrypt.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QCloseEvent;
class QPlainTextEdit;
class QPushButton;
class TForm2;

// The folder chooser of the commands: the system's folder dialog, or the
// answer a test set.
class QtFolderChooser final : public FolderChooser {
public:
    explicit QtFolderChooser(QWidget* parent) : Parent(parent) {}
    std::optional<std::string> ChooseFolder(const std::string& title) override;
    std::function<std::optional<std::string>(const std::string& title)> TestAnswer;

private:
    QWidget* Parent;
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

class TAA_Main : public QWidget {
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

    void ButtonPasswClick();
    void ButtonEncClick();
    void ButtonDecClick();
    void ButtonTestClick();

    // The typed password; empty until the first OK.
    QString Password;
    VEKCrypt PasswordCrypt;
    VEKCrypt CheckCrypt;

    QtFolderChooser Chooser;
    // Turns typed text into the bytes that key the cipher; a test may put a
    // failing one in its place.
    std::function<std::string(const std::string& typed)> PasswordToBytes;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void EnableCommands(bool enabled);
    // Runs a command to its end; an error that ends it is shown in the
    // error box and the window goes on.
    void RunCommand(FolderCommand command);

    TForm2& Form2;
    MemoLog Log;
    EventPump Pump;
    CommandEnvironment Environment;
    // Handlers running, nested ones included; the window closes only when
    // the last has returned.
    int RunningHandlers = 0;
    bool CloseRequested = false;
};
