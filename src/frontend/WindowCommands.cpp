#include "WindowCommands.h"

#include "CommandErrors.h"
#include "ContainerFormat.h"
#include "PasswordBytes.h"

namespace {

// Tallies what a command makes of its files, passing every file on.
class Tallying final : public FileObserver {
public:
    Tallying(FolderCommand command, FileObserver* next) : Command(command), Next(next) {}
    void FileDone(FileOutcome outcome, const std::string& path) override {
        Tally.Add(Command, outcome, path);
        if (Next != nullptr) {
            Next->FileDone(outcome, path);
        }
    }
    CommandTally Tally;

private:
    FolderCommand Command;
    FileObserver* Next;
};

} // namespace

WindowCommands::Handler::Handler(WindowCommands& commands) : Commands(commands) {
    ++Commands.RunningHandlers;
}

WindowCommands::Handler::~Handler() {
    if (--Commands.RunningHandlers == 0 && Commands.CloseRequested) {
        // A close asked for while a command ran: carried out now that the
        // last handler is done.
        Commands.Face.CloseSoon();
    }
}

WindowCommands::WindowCommands(WindowFace& face, const Wording& words, FolderChooser& chooser,
                               LogSink& log, MessagePump& pump, StepRunner& steps)
    : PasswordToBytes(PasswordBytes), Strip(words), Face(face), Words(words), Chooser(chooser),
      Log(log), Pump(pump), Steps(steps) {
    // The fixed table serves every check digest; it is built once, before
    // the window shows.
    CheckCrypt.Generate(SeedValueA());
    CheckCrypt.FreezeTable();
}

bool WindowCommands::SetPassword(const std::string& typed) {
    try {
        VEKCrypt fresh;
        if (!typed.empty()) {
            fresh.SetPassword(PasswordToBytes(typed), Container::PasswordRounds, SeedValueA());
            fresh.FreezeTable();
        }
        // A command that runs below this handler must first finish what it
        // made with the old key.
        CommitRunningCommands();
        PasswordCrypt.Swap(fresh);
        Set = !typed.empty();
        Face.EnableCommands(Set);
        return true;
    } catch (...) {
        Face.ShowError(PasswordNotSetText(Words, DescribeError(std::current_exception())));
        return false;
    }
}

void WindowCommands::Run(FolderCommand command) {
    const Handler handler(*this);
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
    Tallying tallying(command, nullptr);
    CommandEnvironment environment{Chooser, Log, Pump, key, CheckCrypt, SeedValueA(), &tallying, {}};
    environment.Steps = &Steps;
    environment.Progress = this;
    environment.StopRequested = &stop;
    environment.IsRefusedFolder = IsRefusedFolder;
    Counted = false;
    // The strip and the busy look go with the last command, before any box.
    const auto ended = [&](bool whole) {
        StopFlags.pop_back();
        if (StopFlags.empty()) {
            Strip.Finish();
            Face.ShowBusy(false);
            // Once the walk began, say what it came to, until the next
            // command.
            if (!environment.Folder.empty()) {
                const Summary summary = CommandSummary(Words, command, tallying.Tally, whole,
                                                       environment.NotReached);
                Strip.ShowSummary(summary.Headline, summary.Details);
            }
            ShowStrip();
            return;
        }
        Strip.Resume();
        if (*StopFlags.back()) {
            Strip.Stopping(CloseRequested);
        }
        ShowStrip();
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

void WindowCommands::ShowCommandError(const CommandEnvironment& environment) {
    Face.ShowError(DescribeCommandError(std::current_exception(), ShownPath(environment.FileInProgress)));
}

void WindowCommands::OfferWayOut(CommandEnvironment& environment) {
    std::optional<RecordChoice> choice;
    if (Face.Ask(PutBackQuestion(Words, environment.Folder, environment.Unsettled))) {
        choice = RecordChoice::PutBack;
    } else if (Face.Ask(DiscardQuestion(Words, environment.Folder, environment.Unsettled))) {
        choice = RecordChoice::KeepFiles;
    }
    if (!choice) {
        return;
    }
    const Handler handler(*this);
    Face.ShowBusy(true);
    try {
        ResolveRecords(*choice, environment.Folder, environment);
    } catch (...) {
        Face.ShowBusy(false);
        ShowCommandError(environment);
        return;
    }
    Face.ShowBusy(false);
}

FolderSummary WindowCommands::CountFolder(FolderCommand command, const std::string& folder) {
    Strip.Counting(folder);
    ShowStrip();
    Face.ShowBusy(true);
    FolderSummary summary;
    Steps.Run([&] { summary = SummarizeFolder(folder, command); }, -1);
    return summary;
}

bool WindowCommands::ConfirmChange(FolderCommand command, const std::string& folder) {
    const FolderSummary summary = CountFolder(command, folder);
    if (StopFlags.size() == 1) {
        Strip.Finish();
        ShowStrip();
        Face.ShowBusy(false);
    }
    // Stopped or closed while counting: as good as Cancel.
    if (*StopFlags.back()) {
        return false;
    }
    Strip.Expect(summary.Files, summary.Bytes);
    Counted = true;
    return Face.Ask(Confirmation(Words, command, folder, summary));
}

void WindowCommands::RequestStop() {
    for (std::atomic<bool>* stop : StopFlags) {
        *stop = true;
    }
    if (!StopFlags.empty()) {
        Strip.Stopping(CloseRequested);
        ShowStrip();
    }
}

bool WindowCommands::RequestClose() {
    if (RunningHandlers == 0) {
        return true;
    }
    // The commands stop after the file in progress; the window closes once
    // the last handler has returned.
    CloseRequested = true;
    RequestStop();
    return false;
}

void WindowCommands::RefreshStrip() {
    if (Strip.Due(StripModel::Clock::now())) {
        ShowStrip();
    }
}

void WindowCommands::ShowStrip() {
    Face.ShowStrip(Strip.View());
}

void WindowCommands::WalkStarted(FolderCommand command, const std::string& folder) {
    // Test asks nothing first, so it counts here, for its progress.
    if (!Counted && command == FolderCommand::Test) {
        const FolderSummary summary = CountFolder(command, folder);
        Strip.Expect(summary.Files, summary.Bytes);
    }
    Counted = false;
    Strip.WalkStarted();
    if (!StopFlags.empty() && *StopFlags.back()) {
        Strip.Stopping(CloseRequested);
    }
    ShowStrip();
    Face.ShowBusy(true);
}

void WindowCommands::FileStarted(const std::string& path, std::uint64_t filesDone) {
    Strip.FileStarted(path, filesDone);
    RefreshStrip();
}

void WindowCommands::FileAt(FileStep step, std::int64_t done, std::int64_t total) {
    Strip.FileAt(step, done, total);
}
