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

namespace {

// Every form of new and delete goes through these two, so that memory from
// one form is always given back by the matching one, whatever a sanitizer
// puts in place of the forms not replaced here.
void* Allocate(std::size_t size, bool mayThrow) {
    if (allocationsLeft > 0 && --allocationsLeft == 0) {
        allocationsLeft = 1; // and every one after it
        reached = true;
        if (mayThrow) {
            throw std::bad_alloc();
        }
        return nullptr;
    }
    if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    if (mayThrow) {
        throw std::bad_alloc();
    }
    return nullptr;
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size, true);
}
void* operator new[](std::size_t size) {
    return Allocate(size, true);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, false);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
