#include "support/AllocationMeter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

// Constant-initialised, so that operator new may use it on any thread at any time.
struct Metered {
    bool on = false;
    std::ptrdiff_t held = 0;
    std::ptrdiff_t peak = 0;
};
thread_local Metered metered;

}  // namespace

namespace qvtest {

AllocationMeter::AllocationMeter() {
    if (metered.on) throw std::logic_error("one allocation meter per thread at a time");
    metered = Metered{true, 0, 0};
}

AllocationMeter::~AllocationMeter() { metered.on = false; }

std::ptrdiff_t AllocationMeter::held() const { return metered.held; }

std::ptrdiff_t AllocationMeter::peak() const { return metered.peak; }

}  // namespace qvtest

namespace {

void* counted(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p && metered.on) {
        metered.held += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
        if (metered.held > metered.peak) metered.peak = metered.held;
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (p && metered.on) metered.held -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

// Every form but the aligned ones, which keep the library's: the sanitizers' runtime defines
// each form for itself, so one left out would pair its allocation with another's release.
void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
