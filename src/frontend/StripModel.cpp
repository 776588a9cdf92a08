/*
 * Turns the state of a running command into the lines, progress and button state a window draws.
 * The window thread drives it through Counting, Expect, WalkStarted, FileStarted and Finish, while
 * FileAt may run on another thread and writes only atomics, which the next View reads. A change of
 * state clears Drawn, so Due answers true at once; FileStarted and FileAt leave it alone, and
 * their news waits for the redraw interval. Progress in bytes is the sizes of finished files in
 * BytesDone plus the current file's part.
 */
#include "StripModel.h"

#include <algorithm>

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * KiB;
constexpr const char* Context = "StatusStrip";

// Often enough to see a big file move, seldom enough that thousands of
// small files cost no time in drawing.
constexpr auto RedrawEvery = std::chrono::milliseconds(100);
// A time left is guessed only once the command has run this long and come
// this far: before, the first files' speed says little of the rest.
constexpr auto GuessAfter = std::chrono::seconds(3);
constexpr int GuessFromPermille = 10;

// A size in the unit that suits it, to the nearest unit, but never 0.
std::string InUnit(const Wording& words, std::int64_t bytes, std::int64_t unit) {
    // Half a unit is added before dividing: 1,500 bytes give 1 KiB, 1,536 give 2, and an empty
    // file gives 1.
    return words.Number(static_cast<std::uint64_t>(std::max<std::int64_t>(1, (bytes + unit / 2) / unit)));
}

} // namespace

std::string StepText(const Wording& words, FileStep step, std::int64_t done, std::int64_t total) {
    if (step == FileStep::Writing) {
        return words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "writing to disk"));
    }
    // The total picks the unit for both numbers, so that part and whole can be compared.
    const std::int64_t unit = total >= MiB ? MiB : KiB;
    const std::string whole =
        InUnit(words, total, unit) + ' ' +
        (unit == MiB ? words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "MiB"))
                     : words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "KiB")));
    // Rounded down, unlike the whole, so it stays at or below it while done is within total:
    // 1,700,000 of 1,800,000 bytes reads "1 of 2 MiB".
    const std::string part = words.Number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, done) / unit));
    // Reading shows its count from the start; the other steps once they
    // report one, until they end.
    const bool partly = step == FileStep::Reading || (done > 0 && done < total);
    const char* text = nullptr;
    switch (step) {
    case FileStep::Reading:
        text = QT_TRANSLATE_NOOP("StatusStrip", "reading %1 of %2");
        break;
    case FileStep::Checking:
        text = partly ? QT_TRANSLATE_NOOP("StatusStrip", "checking %1 of %2")
                      : QT_TRANSLATE_NOOP("StatusStrip", "checking %1");
        break;
    case FileStep::Enciphering:
        text = partly ? QT_TRANSLATE_NOOP("StatusStrip", "enciphering %1 of %2")
                      : QT_TRANSLATE_NOOP("StatusStrip", "enciphering %1");
        break;
    case FileStep::Deciphering:
    case FileStep::Writing:
        text = partly ? QT_TRANSLATE_NOOP("StatusStrip", "deciphering %1 of %2")
                      : QT_TRANSLATE_NOOP("StatusStrip", "deciphering %1");
        break;
    }
    const std::string translated = words.Translate(Context, text);
    // The same flag chose the text, so %1 is the part in the one form and the whole in the other.
    return partly ? Arg(translated, part, whole) : Arg(translated, whole);
}

std::string TimeLeftText(const Wording& words, std::chrono::seconds left) {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(1, left.count()));
    if (seconds < 60) {
        // Rounded up to a multiple of five: 41 s reads as 45, 56 s as 60.
        return Arg(words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "about %1 s left")),
                   words.Number((seconds + 4) / 5 * 5));
    }
    // Minutes serve up to two hours and are rounded up, so 61 s reads as 2 min.
    if (seconds < 2 * 3600) {
        return Arg(words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "about %1 min left")),
                   words.Number((seconds + 59) / 60));
    }
    // To the nearest hour, an exact half going down: 9,000 s gives 2, 9,001 s gives 3.
    return Arg(words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "about %1 h left")),
               words.Number((seconds + 1799) / 3600));
}

void StripModel::Counting(const std::string& folder) {
    Headline.clear();
    Visible = true;
    CountingFiles = true;
    Stop = Ending::No;
    Path = ShownPath(folder);
    FilesExpected = 0;
    BytesExpected = 0;
    Step = -1;
    Changed();
}

// Has to follow Counting, which zeroes both totals, and may precede WalkStarted, which keeps them.
void StripModel::Expect(std::uint64_t files, std::int64_t bytes) {
    FilesExpected = files;
    BytesExpected = bytes;
    Changed();
}

// Starts the done counts and the clock afresh but leaves the expected totals, which were set
// before the walk.
void StripModel::WalkStarted() {
    Headline.clear();
    Visible = true;
    CountingFiles = false;
    Stop = Ending::No;
    Path.clear();
    FilesDone = 0;
    BytesDone = 0;
    FileSize = 0;
    Began = Clock::now();
    Step = -1;
    Changed();
}

void StripModel::Resume() {
    CountingFiles = false;
    Stop = Ending::No;
    // The nested command's count replaced the outer one's: the outer command
    // goes on without a total rather than against a wrong one.
    FilesExpected = 0;
    BytesExpected = 0;
    Changed();
}

void StripModel::FileStarted(const std::string& path, std::uint64_t filesDone) {
    Path = ShownPath(path);
    FilesDone = filesDone;
    // Books the previous file's size and zeroes it in one step. With FileSize at 0, a Done left
    // over from that file adds nothing in BytesSoFar, so no byte counts twice.
    BytesDone += FileSize.exchange(0);
    Step = -1;
}

void StripModel::Stopping(bool closing) {
    Stop = closing ? Ending::Closing : Ending::Stopping;
    Changed();
}

// ShowSummary must come after this, because the headline is cleared here.
void StripModel::Finish() {
    Headline.clear();
    Visible = false;
    CountingFiles = false;
    Stop = Ending::No;
    Path.clear();
    FilesExpected = 0;
    BytesExpected = 0;
    Step = -1;
    Changed();
}

void StripModel::ShowSummary(const std::string& headline, const std::string& details) {
    Headline = headline;
    Details = details;
    Visible = true;
    Changed();
}

void StripModel::FileAt(FileStep step, std::int64_t done, std::int64_t total) {
    Done = done;
    Total = total;
    if (step == FileStep::Reading) {
        FileSize = total;
    }
    // Stored last, while ProgressLine loads it first, so a newly seen step comes with counts at
    // least as recent.
    Step = static_cast<int>(step);
}

bool StripModel::Due(Clock::time_point now) const {
    return !Drawn || now - DrawnAt >= RedrawEvery;
}

std::int64_t StripModel::BytesSoFar() const {
    // The cap keeps a file from adding more than the size its reading step gave.
    return BytesDone + std::min<std::int64_t>(Done, FileSize);
}

// Bytes are the finer measure and come first; files serve when the expected bytes are 0. 50 MiB of
// 200 MiB gives 250, as do 3 files of 12. The cap at 1000 holds when the walk meets more than was
// counted.
int StripModel::Permille() const {
    const std::int64_t bytes = BytesSoFar();
    if (BytesExpected > 0) {
        return static_cast<int>(std::min<std::int64_t>(1000, bytes * 1000 / BytesExpected));
    }
    if (FilesExpected > 0) {
        return static_cast<int>(std::min<std::uint64_t>(1000, FilesDone * 1000 / FilesExpected));
    }
    return -1;
}

std::string StripModel::ProgressLine(Clock::time_point now) const {
    std::string line;
    const auto add = [&line](const std::string& part) {
        line += (line.empty() ? "" : " \u00b7 ") + part;
    };
    // Once a stop is asked for, saying so matters more than the count.
    if (Stop != Ending::No) {
        add(Words.Translate(Context, Stop == Ending::Closing
                                         ? QT_TRANSLATE_NOOP("StatusStrip", "Closing after this file")
                                         : QT_TRANSLATE_NOOP("StatusStrip", "Stopping after this file")));
    } else if (CountingFiles) {
        add(Words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "Counting the files")));
    } else if (FilesExpected > 0) {
        // The expected total goes in as the count for %Ln, the files done as %1.
        add(Arg(Words.Translate(Context, QT_TRANSLATE_N_NOOP("StatusStrip", "%1 of %Ln files done"),
                                FilesExpected),
                Words.Number(std::min(FilesDone, FilesExpected))));
    } else {
        add(Words.Translate(Context, QT_TRANSLATE_N_NOOP("StatusStrip", "%Ln files done"), FilesDone));
    }
    const int permille = Permille();
    // The lower limit also rules out -1 and a division by zero. At 250 permille after 30 s, 30 *
    // 750 / 250 leaves 90 s.
    if (!CountingFiles && Stop == Ending::No && permille >= GuessFromPermille && permille < 1000 &&
        now - Began >= GuessAfter) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - Began);
        add(TimeLeftText(Words, elapsed * (1000 - permille) / permille));
    }
    // Read once, since another thread may change it between the test and the use.
    const int step = Step;
    if (!CountingFiles && step >= 0 && !Path.empty()) {
        add(StepText(Words, static_cast<FileStep>(step), Done, Total));
    }
    return line;
}

// Asking for a view counts as drawing it: Due then stays false until the interval passes or the
// state changes. A headline wins over progress and leaves the Stop button hidden.
StripView StripModel::View(Clock::time_point now) {
    Drawn = true;
    DrawnAt = now;
    StripView view;
    view.Shown = Visible;
    if (!Headline.empty()) {
        view.Summary = true;
        view.File = Headline;
        view.Line = Details;
        return view;
    }
    view.StopShown = true;
    view.StopEnabled = Stop == Ending::No;
    view.File = Path;
    view.Line = ProgressLine(now);
    // Expect can set the totals before the walk starts, when the done counts are still those of an
    // earlier walk, so no progress is given while counting.
    view.Permille = CountingFiles ? -1 : Permille();
    if (view.Permille >= 0 && BytesExpected > 0) {
        const std::int64_t bytes = std::min(BytesExpected, BytesSoFar());
        view.BarText = Arg(Words.Translate(Context, QT_TRANSLATE_NOOP("StatusStrip", "%1 of %2")),
                           Words.DataSize(static_cast<std::uint64_t>(bytes)),
                           Words.DataSize(static_cast<std::uint64_t>(BytesExpected)));
    }
    return view;
}
