/*
 * A reusable barrier: the last arrival advances Generation, while the others spin briefly, then
 * sleep until it changes.
 */
#include "WorkCrew.h"

#include <chrono>

namespace {

// Tells the processor that this is a spin-wait loop.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

} // namespace

void WorkCrew::Crew::Arrive() {
    // Read before counting in; afterwards the last arrival might already have advanced it, leaving
    // this thread waiting.
    const unsigned generation = Generation.load(std::memory_order_acquire);
    if (Arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == MemberCount) {
        // Reset before the release below, because a freed thread may arrive again at once.
        Arrived.store(0, std::memory_order_relaxed);
        {
            // Without the lock, the change could slip between a sleeper's check and its wait,
            // losing the wake-up.
            const std::lock_guard<std::mutex> lock(Mutex);
            Generation.store(generation + 1, std::memory_order_release);
        }
        Wake.notify_all();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (int spin = 1;; ++spin) {
        if (Generation.load(std::memory_order_acquire) != generation) {
            return;
        }
        SpinPause();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(Mutex);
    Wake.wait(lock, [&] { return Generation.load(std::memory_order_acquire) != generation; });
}
