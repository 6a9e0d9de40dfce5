#pragma once

#include <cstddef>

// Tells the allocator that `bytes` were freed. Once several megabytes have been freed
// since it last did, it hands the free memory back to the system: a service that ran
// with large backlogs for readers since cut does not keep their peak for good.
void memoryFreed(std::size_t bytes);
