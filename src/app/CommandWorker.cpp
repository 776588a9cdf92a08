#include "CommandWorker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;

// A step that ends within a tick never meets the event loop, so a short
// file costs no more than the hand-over; a longer one is looked after every
// tick, quickly enough that painting and the close request seem immediate,
// and that a screen reader's question, answered at the next tick, takes a
// few hundredths of a second.
constexpr std::chrono::milliseconds Tick = 10ms;

// A file smaller than this is done within a few milliseconds, well inside a
// tick: it is worked on right here, without the hand-over to the thread,
// which would cost as much as the file itself.
constexpr std::int64_t InlineBelow = std::int64_t{256} << 10;

// Timers and socket notifiers stay where they are: the window's own timers
// (a button's animated click, a tooltip) would run handlers.
constexpr QEventLoop::ProcessEventsFlags WaitFlags =
    QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;

enum class Kind { Pass, Hold, Input, Refuse };

// A screen reader's question reaches the window thread as a D-Bus call on
// Qt's accessibility bridge, the one virtual D-Bus object of the program,
// queued like any call. It only reads the widgets, and what it may ask
// done (pressing a button) goes through the button's timer, which waits
// like a click: it is answered at once.
bool IsAccessibilityCall(const QObject& receiver, const QEvent& event) {
    return event.type() == QEvent::MetaCall && receiver.inherits("QDBusVirtualObject");
}

Kind KindOf(const QObject& receiver, const QEvent& event) {
    if (IsAccessibilityCall(receiver, event)) {
        return Kind::Pass;
    }
    switch (event.type()) {
    case QEvent::MetaCall:
    case QEvent::Timer:
    case QEvent::Quit:
        return Kind::Hold;
    // Moving over the window and scrolling its log run no handler; asking
    // whether a key is a shortcut neither (the shortcut itself waits).
    case QEvent::MouseMove:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::Wheel:
    case QEvent::ShortcutOverride:
        return Kind::Pass;
    case QEvent::Shortcut:
    case QEvent::InputMethod:
        return Kind::Input;
    // What is dragged is gone once the step ends: the drop is refused.
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return Kind::Refuse;
    default:
        break;
    }
    if (event.type() >= QEvent::User) {
        return Kind::Hold;
    }
    return event.isInputEvent() ? Kind::Input : Kind::Pass;
}

} // namespace

CommandWorker::CommandWorker() = default;

CommandWorker::~CommandWorker() {
    {
        const std::lock_guard<std::mutex> lock(Guard);
        Quitting = true;
    }
    Wake.notify_all();
    if (Thread.joinable()) {
        Thread.join();
    }
}

void CommandWorker::Run(const std::function<void()>& step, std::int64_t size) {
    if (size >= 0 && size < InlineBelow) {
        step();
        return;
    }
    if (!Thread.joinable()) {
        Thread = std::thread(&CommandWorker::Serve, this);
    }
    Job job;
    job.Step = &step;
    {
        const std::lock_guard<std::mutex> lock(Guard);
        Pending = &job;
    }
    Wake.notify_one();
    if (!WaitFor(job, Tick)) {
        Wait(job);
    }
    for (auto& [receiver, event] : job.Deferred) {
        if (receiver) {
            QCoreApplication::postEvent(receiver, event.release());
        }
    }
    if (job.Error) {
        std::rethrow_exception(job.Error);
    }
}

void CommandWorker::Serve() {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(Guard);
            Wake.wait(lock, [&] { return Pending != nullptr || Quitting; });
            if (Pending == nullptr) {
                return;
            }
            job = std::exchange(Pending, nullptr);
        }
        try {
            (*job->Step)();
        } catch (...) {
            job->Error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(Guard);
            job->Done = true;
        }
        Finished.notify_all();
    }
}

bool CommandWorker::WaitFor(Job& job, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(Guard);
    return Finished.wait_for(lock, time, [&] { return job.Done.load(); });
}

void CommandWorker::Wait(Job& job) {
    Job* const outer = Waiting;
    Waiting = &job;
    if (Waits++ == 0) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    try {
        while (!WaitFor(job, Tick)) {
            QCoreApplication::processEvents(WaitFlags);
            if (WhileWaiting) {
                WhileWaiting();
            }
        }
    } catch (...) {
        // The step still uses what lives on the stack below: let it end.
        while (!WaitFor(job, Tick)) {
        }
        Waiting = outer;
        if (--Waits == 0) {
            QCoreApplication::instance()->removeEventFilter(this);
        }
        throw;
    }
    Waiting = outer;
    if (--Waits == 0) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

bool CommandWorker::Hold(QObject* receiver, QEvent* event) {
    Job& job = *Waiting;
    Held held{receiver, event};
    job.HeldEvents.push_back(&held);
    while (!WaitFor(job, Tick)) {
        QCoreApplication::processEvents(WaitFlags);
        if (WhileWaiting) {
            WhileWaiting();
        }
    }
    if (held.Delivered) {
        return true;
    }
    // The innermost hold sees the end first. The events held below it came
    // earlier: they run now, in order, and this one after them, as Qt goes
    // on delivering it.
    std::vector<Held*> earlier;
    earlier.swap(job.HeldEvents);
    for (Held* other : earlier) {
        if (other == &held) {
            break;
        }
        other->Delivered = true;
        if (other->Receiver) {
            QCoreApplication::sendEvent(other->Receiver, other->Event);
        }
    }
    held.Delivered = true;
    return false;
}

bool CommandWorker::eventFilter(QObject* receiver, QEvent* event) {
    if (Waiting == nullptr || Waiting->Done) {
        return false;
    }
    switch (KindOf(*receiver, *event)) {
    case Kind::Pass:
        return false;
    case Kind::Refuse:
        event->ignore();
        return true;
    case Kind::Hold:
        return Hold(receiver, event);
    case Kind::Input:
        break;
    }
    const Input decision = DuringStep ? DuringStep(receiver, event) : Input::Defer;
    if (decision == Input::Pass) {
        return false;
    }
    if (decision == Input::Defer) {
        Waiting->Deferred.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
    }
    return true;
}
