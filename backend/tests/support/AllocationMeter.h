#pragma once

#include <cstddef>

namespace qvtest {

// What the calling thread holds from operator new while the meter lives: the bytes it
// holds beyond those it held when the meter began, now and at the most. It counts what
// the allocator handed out (malloc_usable_size), not what was asked for, so it sees the
// memory a piece of code really costs. One meter per thread at a time. Linking it
// replaces the program's operator new and delete with ones that count.
class AllocationMeter {
public:
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    std::ptrdiff_t held() const;
    std::ptrdiff_t peak() const;
};

}  // namespace qvtest
