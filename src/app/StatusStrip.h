#pragma once

// The strip below the buttons that shows, while a command runs, which file
// it is at and how far it has come, with a button that stops it.

#include "FolderCommands.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>

class QLabel;
class QPushButton;
class QResizeEvent;

// The step of a file with its bytes: "reading 312 of 1024 MiB".
QString StepText(FileStep step, std::int64_t done, std::int64_t total);

class StatusStrip final : public QFrame {
    Q_OBJECT

public:
    explicit StatusStrip(QWidget* parent);

    QLabel* const FileLabel;  // the file in progress
    QLabel* const CountLabel; // files done and the file's step
    QPushButton* const ButtonStop;

    // On the window thread. The strip shows from Counting or WalkStarted on
    // until Finish; each begins a command that is not stopping.
    void Counting(const std::string& folder);
    void WalkStarted();
    // Back to a command that a nested one interrupted.
    void Resume();
    void FileStarted(const std::string& path, std::uint64_t filesDone);
    void Stopping(bool closing);
    // Shows what the command is at, at most a few times a second.
    void Refresh();
    void Finish();
    // Shows what the last command came to, a headline over its details,
    // without the Stop button, until the next command begins.
    void ShowSummary(const QString& headline, const QString& details);

    // From any thread: the step the file in progress is at.
    void FileAt(FileStep step, std::int64_t done, std::int64_t total);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class Ending { No, Stopping, Closing };
    void Show();

    bool CountingFiles = false;
    Ending Stop = Ending::No;
    QString Path;
    // What the last command came to, shown in place of its progress.
    QString Summary;
    QString SummaryDetails;
    std::uint64_t FilesDone = 0;
    QElapsedTimer Shown;
    // -1 while the file has not reported a step yet.
    std::atomic<int> Step{-1};
    std::atomic<std::int64_t> Done{0};
    std::atomic<std::int64_t> Total{0};
};
