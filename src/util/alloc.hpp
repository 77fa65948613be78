// How the C library's allocator is set up for a long-running server.
#pragma once

namespace velmora::util {

/// Sets the allocator's limits for this process; call it once, before any
/// thread starts. A limit the environment sets (MALLOC_ARENA_MAX,
/// MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_) is left as it is.
void tuneAllocator();

/// Gives the free room the allocator holds back to the system. For quiet
/// spells: it holds the allocator's locks while it walks.
void releaseFreeMemory();

}  // namespace velmora::util
