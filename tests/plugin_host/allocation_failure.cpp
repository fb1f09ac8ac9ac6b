// Allocation that a test can make fail once on its own thread, to reach the
// debug buffers' handling of a copy that cannot be made.
#include <cstdlib>
#include <new>

namespace {

thread_local bool fail_next = false;

}  // namespace

void fail_next_allocation(bool fail) { fail_next = fail; }

void* operator new(std::size_t size) {
    if (fail_next) {
        fail_next = false;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
