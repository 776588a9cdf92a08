#pragma once

// The strip below a window's buttons: while a command runs, which file it is
// at, how far the command and the file have come, and a Stop button; once it
// has ended, what it came to. Each window draws the view as its toolkit
// does; what the strip says is decided here, once for both.

#include "FolderCommands.h"
#include "Wording.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct StripView {
    bool Shown = false;
    bool StopShown = false;
    bool StopEnabled = false;
    // While a command runs, the file in progress; after it, the summary's
    // headline.
    std::string File;
    // Files and bytes done of the total, the time left and the file's step;
    // after a command, the summary's details.
    std::string Line;
    // The whole command's progress in thousandths, or -1 while there is no
    // total to measure it by.
    int Permille = -1;
    // The bytes done of the total, for the bar: "3.2 MiB of 40.0 MiB".
    std::string BarText;
    // The view is a summary: its two lines wrap, where progress lines are cut.
    bool Summary = false;
};

// The step of a file with its bytes: "reading 312 of 1,024 MiB".
std::string StepText(const Wording& wording, FileStep step, std::int64_t done,
                     std::int64_t total);
// "about 2 min left", "about 40 s left".
std::string TimeLeftText(const Wording& wording, std::chrono::seconds left);

class StripModel {
public:
    using Clock = std::chrono::steady_clock;
    explicit StripModel(const Wording& wording) : Words(wording) {}

    // On the window thread. A command that is not stopping begins with
    // Counting or WalkStarted; the strip shows until Finish.
    void Counting(const std::string& folder);
    // What the walk will meet, once counted: progress is measured by it.
    void Expect(std::uint64_t files, std::int64_t bytes);
    void WalkStarted();
    // Back to a command that a nested one interrupted; it goes on without a
    // total.
    void Resume();
    void FileStarted(const std::string& path, std::uint64_t filesDone);
    void Stopping(bool closing);
    void Finish();
    // What the last command came to, until the next begins.
    void ShowSummary(const std::string& headline, const std::string& details);

    // From any thread: the step the file in progress is at.
    void FileAt(FileStep step, std::int64_t done, std::int64_t total);

    // Whether the view has changed enough, or long enough ago, to be drawn
    // again: a few times a second, at once after a change of state.
    bool Due(Clock::time_point now) const;
    StripView View(Clock::time_point now = Clock::now());

private:
    enum class Ending { No, Stopping, Closing };
    std::string ProgressLine(Clock::time_point now) const;
    // The files done and the part of the one in progress, in bytes.
    std::int64_t BytesSoFar() const;
    int Permille() const;
    void Changed() { Drawn = false; }

    const Wording& Words;
    bool Visible = false;
    bool CountingFiles = false;
    Ending Stop = Ending::No;
    std::string Path;
    std::string Headline;
    std::string Details;
    std::uint64_t FilesDone = 0;
    // What the count before the walk found, 0 files when it was not counted.
    std::uint64_t FilesExpected = 0;
    std::int64_t BytesExpected = 0;
    // The sizes of the files done, and when the walk began.
    std::int64_t BytesDone = 0;
    Clock::time_point Began;
    bool Drawn = false;
    Clock::time_point DrawnAt;
    // -1 while the file has not reported a step yet.
    std::atomic<int> Step{-1};
    std::atomic<std::int64_t> Done{0};
    std::atomic<std::int64_t> Total{0};
    // The file's size, as its reading step gave it.
    std::atomic<std::int64_t> FileSize{0};
};
