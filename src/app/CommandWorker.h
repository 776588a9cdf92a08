#pragma once

// Runs a command's steps (a big file's work, a commit) on a thread of its
// own, while the window thread waits in a loop that keeps the window alive:
// it paints, answers the window manager and takes a close request, and
// nothing else runs. A click, a key or a queued call that arrives meanwhile
// waits until the step has ended, so no handler of the window ever runs in
// the middle of a file. A small file's step runs right here: it ends long
// before the window would look at its events.
//
// How the wait tells events apart, once every tick:
//   - timers and socket notifiers are not looked at (QEventLoop flags), so
//     they fire after the step;
//   - a screen reader's question, a call queued by the accessibility
//     bridge, is answered at once;
//   - any other queued call or a custom event is held where it arrived:
//     the loop goes on one level deeper, and when the step ends the held
//     events run in the order they came (they cannot be copied, only held);
//   - a click, a key or another input event is copied and posted again once
//     the step has ended, unless the window lets it through (its Stop
//     button) or has handled it (Esc); mouse moves, the wheel and hovering
//     pass, so the log still scrolls;
//   - painting, geometry, focus, the close request and Qt's own upkeep pass.

#include "FolderCommands.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QEvent;

class CommandWorker final : public QObject, public StepRunner {
public:
    // What becomes of an input event that arrives during a step.
    enum class Input { Pass, Handled, Defer };

    CommandWorker();
    ~CommandWorker() override;
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // On the window thread; returns when the step has ended, with its
    // exception, if any.
    void Run(const std::function<void()>& step, std::int64_t size = -1) override;

    // Called on the window thread at every tick of a wait.
    std::function<void()> WhileWaiting;
    // Decides about the input events of a wait; without it every one waits.
    std::function<Input(QObject* receiver, QEvent* event)> DuringStep;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    struct Held {
        QPointer<QObject> Receiver;
        QEvent* Event;
        bool Delivered = false;
    };
    struct Job {
        const std::function<void()>* Step;
        std::atomic<bool> Done{false};
        std::exception_ptr Error;
        std::vector<Held*> HeldEvents;
        std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> Deferred;
    };

    void Serve();
    // Whether the job ends within the time, without looking at any event.
    bool WaitFor(Job& job, std::chrono::milliseconds time);
    // Keeps the window alive until the job ends.
    void Wait(Job& job);
    // Holds a queued call until the step ends; true when it has run.
    bool Hold(QObject* receiver, QEvent* event);

    std::mutex Guard;
    std::condition_variable Wake;
    std::condition_variable Finished;
    Job* Pending = nullptr;
    bool Quitting = false;
    std::thread Thread;
    // The job whose step is running, while the window thread waits for it.
    Job* Waiting = nullptr;
    int Waits = 0;
};
