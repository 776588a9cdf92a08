#include "FailingAllocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long allocationsLeft = 0; // 0: none fail
thread_local bool reached = false;

} // namespace

FailingAllocations::FailingAllocations(long nth) {
    allocationsLeft = nth;
    reached = false;
}

FailingAllocations::~FailingAllocations() {
    allocationsLeft = 0;
}

bool FailingAllocations::Reached() {
    return reached;
}

void* operator new(std::size_t size) {
    if (allocationsLeft > 0 && --allocationsLeft == 0) {
        allocationsLeft = 1; // and every one after it
        reached = true;
        throw std::bad_alloc();
    }
    if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
