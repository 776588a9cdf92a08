#pragma once

// Replaces the global operator new of the test program that links it, so
// that a test can make allocations on its own thread fail: the way to check
// what an out-of-memory error leaves behind, one allocation after another.

// While the object lives, the nth allocation of this thread (1: the next)
// and every later one throw std::bad_alloc.
class FailingAllocations {
public:
    explicit FailingAllocations(long nth);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Whether an allocation has failed since the object was made.
    static bool Reached();
};
