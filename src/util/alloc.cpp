#include "util/alloc.hpp"

#include <malloc.h>

#include <cstdlib>

namespace velmora::util {

void tuneAllocator() {
  // The allocator gives a thread that finds an arena locked an arena of its
  // own, up to eight per core, and each keeps what is freed into it: under
  // bursts of load the server held nearly four times its live heap, and with
  // eight arenas still a little more than twice. With two, the threads that
  // build large answers (the page data of date findings and booking pages)
  // waited on each other's arena and served 40 to 70 % of what eight serve.
  // Four serve nearly as many as eight and keep the resident size within
  // twice the live heap.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  // By default a heap whose free top passes 128 KiB is given back to the
  // system at once, and the next request that needs the room faults it in
  // again, page by page. A database query that sorts takes and frees such a
  // block each time: giving it back cost a search by id twenty times the
  // search itself. Keeping up to 4 MiB per arena costs at most 16 MiB.
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr &&
      std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    // Setting the trim limit fixes the mapping limit too (it no longer
    // adapts), so it is set as well: blocks up to 1 MiB come from the heap.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
  }
}

void releaseFreeMemory() {
  // Within a burst the arenas keep what is freed, for the next request to
  // take; once the burst is over that room is only resident size. Giving it
  // back costs a walk over the free blocks, paid on no request's time.
  malloc_trim(0);
}

}  // namespace velmora::util
