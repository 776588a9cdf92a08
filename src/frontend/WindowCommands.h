#pragma once

// What a window of VEK Encrypt does with its buttons, whatever toolkit draws
// it: it keeps the password and gives each command the key it starts with,
// asks before a command changes a folder, runs the commands (nested ones
// too, from a click between two files), stops them, closes once the last
// has returned, and keeps the status strip. The Qt window and the Win32
// window each give it a WindowFace to show things on.

#include "FolderCommands.h"
#include "StripModel.h"
#include "VEKCrypt.h"
#include "WindowTexts.h"
#include "Wording.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class WindowFace {
public:
    virtual ~WindowFace() = default;
    virtual void EnableCommands(bool enabled) = 0;
    virtual void ShowBusy(bool busy) = 0;
    // Asks the question; Cancel is the default. True when the user chose
    // to proceed.
    virtual bool Ask(const Question& question) = 0;
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowStrip(const StripView& view) = 0;
    // Closes the window once the handler that calls this has returned.
    virtual void CloseSoon() = 0;
};

class WindowCommands final : private CommandProgress {
public:
    WindowCommands(WindowFace& face, const Wording& words, FolderChooser& chooser, LogSink& log,
                   MessagePump& pump, StepRunner& steps);

    // Keyed by the current password; empty until the first is set.
    VEKCrypt PasswordCrypt;
    // The fixed table, for check digests.
    VEKCrypt CheckCrypt;
    // Turns typed text into the bytes that key the cipher; a test may put a
    // failing one in its place.
    std::function<std::string(const std::string& typed)> PasswordToBytes;
    // Which folders no command enters; unset, the system's own. A test
    // points it at a scratch copy of their list.
    std::function<bool(const std::string& folder)> IsRefusedFolder;

    // A handler of the window (a button, the password dialog) counts as
    // running for as long as this lives: the window closes only once the
    // last has returned.
    class Handler {
    public:
        explicit Handler(WindowCommands& commands);
        ~Handler();
        Handler(const Handler&) = delete;
        Handler& operator=(const Handler&) = delete;

    private:
        WindowCommands& Commands;
    };

    bool PasswordSet() const { return Set; }
    // Keys the commands with the typed password (UTF-8); an empty one
    // disables them. The key is built aside and taken only once whole: a
    // failure shows its box and leaves everything as it was. A command
    // running below the caller finishes what it made with the old key
    // first.
    bool SetPassword(const std::string& typed);

    // Runs a command to its end; an error that ends it is shown in a box
    // and the window goes on.
    void Run(FolderCommand command);
    // Counts what the folder holds and asks whether to go on; the folder
    // chooser calls it.
    bool ConfirmChange(FolderCommand command, const std::string& folder);
    // The running commands stop after the file in progress.
    void RequestStop();
    bool Running() const { return !StopFlags.empty(); }
    // A close asked for: true when the window may close now; else the
    // commands stop, and the window closes once the last handler returns.
    bool RequestClose();
    bool Closing() const { return CloseRequested; }

    // At every tick of a step's wait: redraws the strip when it is due.
    void RefreshStrip();
    StripModel Strip;

private:
    void WalkStarted(FolderCommand command, const std::string& folder) override;
    void FileStarted(const std::string& path, std::uint64_t filesDone) override;
    void FileAt(FileStep step, std::int64_t done, std::int64_t total) override;
    void ShowStrip();
    // Counts what the folder holds, the strip saying so meanwhile.
    FolderSummary CountFolder(FolderCommand command, const std::string& folder);
    void OfferWayOut(CommandEnvironment& environment);
    void ShowCommandError(const CommandEnvironment& environment);

    WindowFace& Face;
    const Wording& Words;
    FolderChooser& Chooser;
    LogSink& Log;
    MessagePump& Pump;
    StepRunner& Steps;
    bool Set = false;
    // The stops of the running commands, outermost first: Stop, Esc and a
    // close request set them all.
    std::vector<std::atomic<bool>*> StopFlags;
    int RunningHandlers = 0;
    bool CloseRequested = false;
    // Whether the walk of the innermost command has been counted before it
    // began, for the strip to measure it by.
    bool Counted = false;
};
