#pragma once

// Runs a command's long steps on a thread of its own while the window thread
// waits in a loop that keeps the window alive: it paints, moves and takes
// the close box, and the Stop button, Esc and Stop's mnemonic act at once.
// Every other click and key stays in the queue until the step has ended, so
// no handler of the window runs in the middle of a file.

#include "FolderCommands.h"

#include <windows.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class WinStepRunner final : public StepRunner {
public:
    WinStepRunner();
    ~WinStepRunner() override;
    WinStepRunner(const WinStepRunner&) = delete;
    WinStepRunner& operator=(const WinStepRunner&) = delete;

    void Run(const std::function<void()>& step, std::int64_t size) override;

    // Called on the window thread at every tick of a wait.
    std::function<void()> WhileWaiting;
    // The Stop button, whose clicks pass during a step.
    HWND StopButton = nullptr;
    // The mnemonic letter of Stop ('S'), and what stops the commands.
    wchar_t StopKey = L'S';
    std::function<void()> RequestStop;

private:
    void Serve();
    // Handles what may be handled during a step: painting, the window's own
    // upkeep, the close box, and the ways to stop.
    void HandleWaiting();

    std::mutex Guard;
    std::condition_variable Wake;
    const std::function<void()>* Pending = nullptr;
    std::exception_ptr Error;
    bool Quitting = false;
    HANDLE Done;
    std::thread Thread;
};
