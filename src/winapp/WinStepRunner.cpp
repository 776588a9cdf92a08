#include "WinStepRunner.h"

#include <climits>
#include <utility>

namespace {

// A file smaller than this is done within a few milliseconds: it is worked
// on right here, without the hand-over to the thread.
constexpr std::int64_t InlineBelow = std::int64_t{256} << 10;
// How often the wait looks at the window's messages and the strip.
constexpr DWORD TickMilliseconds = 25;

// Takes the first message of the range, if any, and dispatches it.
bool DispatchOne(HWND window, UINT first, UINT last) {
    MSG message;
    if (!PeekMessageW(&message, window, first, last, PM_REMOVE)) {
        return false;
    }
    if (message.message == WM_QUIT) {
        // Not ours to end: the main loop gets it again once the step is over.
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
    return true;
}

} // namespace

WinStepRunner::WinStepRunner() : Done(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WinStepRunner::~WinStepRunner() {
    if (Thread.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(Guard);
            Quitting = true;
        }
        Wake.notify_one();
        Thread.join();
    }
    CloseHandle(Done);
}

void WinStepRunner::Serve() {
    std::unique_lock<std::mutex> lock(Guard);
    for (;;) {
        Wake.wait(lock, [this] { return Quitting || Pending != nullptr; });
        if (Quitting) {
            return;
        }
        const std::function<void()>* step = Pending;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*step)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        Error = error;
        Pending = nullptr;
        SetEvent(Done);
    }
}

void WinStepRunner::Run(const std::function<void()>& step, std::int64_t size) {
    if (size >= 0 && size < InlineBelow) {
        step();
        return;
    }
    if (!Thread.joinable()) {
        Thread = std::thread(&WinStepRunner::Serve, this);
    }
    {
        const std::lock_guard<std::mutex> lock(Guard);
        Pending = &step;
        Error = nullptr;
    }
    Wake.notify_one();
    while (MsgWaitForMultipleObjects(1, &Done, FALSE, TickMilliseconds, QS_ALLINPUT) != WAIT_OBJECT_0) {
        HandleWaiting();
        if (WhileWaiting) {
            WhileWaiting();
        }
    }
    std::exception_ptr error;
    {
        const std::lock_guard<std::mutex> lock(Guard);
        error = Error;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void WinStepRunner::HandleWaiting() {
    // The ways to stop, first: a key that stops is taken from the queue and
    // acted on; a click goes to the Stop button itself.
    MSG key;
    if (PeekMessageW(&key, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_NOREMOVE)) {
        const bool escape = key.message == WM_KEYDOWN && key.wParam == VK_ESCAPE;
        const bool mnemonic = key.message == WM_SYSKEYDOWN && key.wParam == static_cast<WPARAM>(StopKey) &&
                              StopButton != nullptr && IsWindowVisible(StopButton);
        if ((escape || mnemonic) && RequestStop) {
            PeekMessageW(&key, nullptr, key.message, key.message, PM_REMOVE);
            // The character the key makes goes too.
            MSG character;
            PeekMessageW(&character, nullptr, WM_CHAR, WM_SYSCHAR, PM_REMOVE);
            RequestStop();
        }
    }
    if (StopButton != nullptr) {
        while (DispatchOne(StopButton, WM_MOUSEFIRST, WM_MOUSELAST) ||
               DispatchOne(StopButton, BM_CLICK, BM_CLICK)) {
        }
    }
    // Moving the mouse and its wheel pass, so the log still scrolls; the
    // window's own messages, painting and the close box pass. A click made
    // by a message (BM_CLICK), a command and a timer wait: they would run
    // the window's handlers.
    static const std::pair<UINT, UINT> Passing[] = {
        {WM_MOUSEMOVE, WM_MOUSEMOVE},     {WM_MOUSEWHEEL, WM_MOUSEWHEEL},
        {0, BM_CLICK - 1},                {BM_CLICK + 1, WM_KEYFIRST - 1},
        {WM_KEYLAST + 1, WM_COMMAND - 1}, {WM_SYSCOMMAND, WM_SYSCOMMAND},
        {WM_TIMER + 1, WM_MOUSEFIRST - 1}, {WM_MOUSELAST + 1, UINT_MAX},
    };
    for (bool more = true; more;) {
        more = false;
        for (const auto& [first, last] : Passing) {
            more = DispatchOne(nullptr, first, last) || more;
        }
    }
}
