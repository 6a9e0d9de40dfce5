/*
 * Adds up freed bytes across threads; once 4 MiB have gathered, it resets the count and calls
 * glibc's malloc_trim.
 */
#include "core/MemoryReturn.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr std::size_t kReturnAfter = 4 * 1024 * 1024;
std::atomic<std::size_t> freedSince{0};

}  // namespace

void memoryFreed(std::size_t bytes) {
    if (freedSince.fetch_add(bytes) + bytes < kReturnAfter) return;
    freedSince = 0;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}
