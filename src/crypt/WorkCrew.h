#pragma once

// The threads that share one call of the fast transform.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace WorkCrew {

// The threads of one call. Every thread runs the same schedule; a phase's
// independent pieces are handed out from a shared counter, and all threads
// meet at a barrier before the next phase starts.
class Crew {
public:
    // Helpers wait here until the leader knows how many threads could be
    // started; with only the leader left they return without work.
    int AwaitStart() {
        std::unique_lock<std::mutex> lock(Mutex);
        Wake.wait(lock, [&] { return Started; });
        return MemberCount;
    }

    void Start(int members) {
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            MemberCount = members;
            Started = true;
        }
        Wake.notify_all();
    }

    int Members() const { return MemberCount; }

    // Barrier. Spins for a few microseconds first: the other thread is
    // usually about that far behind, and a sleep and wake-up cost more.
    void Arrive();

    // Piece counters of the current and the next phase.
    std::array<std::atomic<std::size_t>, 2> Tickets{};

private:
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Started = false;
    int MemberCount = 1;
    std::atomic<int> Arrived{0};
    std::atomic<unsigned> Generation{0};
};

class Worker {
public:
    Worker(Crew& crew, bool leader) : Team(crew), Leader(leader) {}

    int Members() const { return Team.Members(); }

    // Runs body(i) for every i below count, spread over the crew, and returns
    // when all of it is done.
    template <typename Body> void ForEach(std::size_t count, Body&& body) {
        if (Team.Members() == 1) {
            for (std::size_t i = 0; i < count; ++i) {
                body(i);
            }
            return;
        }
        std::atomic<std::size_t>& next = Team.Tickets[Phase % 2];
        // The other counter served the phase before the last barrier; nobody
        // touches it until after the next one.
        if (Leader) {
            Team.Tickets[(Phase + 1) % 2].store(0, std::memory_order_relaxed);
        }
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            body(i);
        }
        Team.Arrive();
        ++Phase;
    }

private:
    Crew& Team;
    const bool Leader;
    std::size_t Phase = 0;
};

} // namespace WorkCrew
