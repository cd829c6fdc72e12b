#include "LargestAllocationProbe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> probing{false};
std::atomic<std::size_t> largestRequest{0};

void note(std::size_t size) noexcept {
    if (!probing.load(std::memory_order_relaxed)) {
        return;
    }
    std::size_t seen = largestRequest.load(std::memory_order_relaxed);
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Every plain and array form, throwing or not: libstdc++'s own forward to the plain ones, but
// a sanitizer's runtime brings its own of each, and a block must be freed by the allocator that
// made it.
void* operator new(std::size_t size) {
    note(size);
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace Tervane::Testing {

LargestAllocationProbe::LargestAllocationProbe() {
    largestRequest.store(0);
    probing.store(true);
}

LargestAllocationProbe::~LargestAllocationProbe() { probing.store(false); }

std::size_t LargestAllocationProbe::largest() const noexcept { return largestRequest.load(); }

}  // namespace Tervane::Testing
