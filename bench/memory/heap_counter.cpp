// A preloaded library that counts the live heap of the process it is loaded
// into: the bytes of every block handed out and not yet freed, as the
// allocator underneath sizes them, and the largest that sum has been. It
// forwards every call to the next allocator in line (the C library's, or a
// preloaded one), so it measures whichever allocator the process runs on.
// On SIGUSR2 it writes "LIVE PEAK CALLS" to the file named by VL_HEAP_OUT.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using MallocFn = void* (*)(std::size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using MemalignFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using UsableFn = std::size_t (*)(void*);

MallocFn realMalloc;
FreeFn realFree;
CallocFn realCalloc;
ReallocFn realRealloc;
MemalignFn realMemalign;
MemalignFn realAlignedAlloc;
PosixMemalignFn realPosixMemalign;
UsableFn realUsable;

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> calls{0};
int outFD = -1;

// dlsym may allocate before the real functions are known; those few bytes
// come from here and are never given back.
alignas(64) char bootstrap[1 << 16];
std::size_t bootstrapUsed = 0;
bool resolving = false;

bool fromBootstrap(void* p) {
  return p >= static_cast<void*>(bootstrap) && p < static_cast<void*>(bootstrap + sizeof bootstrap);
}

void* bootstrapAlloc(std::size_t n) {
  const std::size_t start = (bootstrapUsed + 15) & ~std::size_t{15};
  if (start + n > sizeof bootstrap) return nullptr;
  bootstrapUsed = start + n;
  return bootstrap + start;
}

void resolve() {
  if (realMalloc || resolving) return;
  resolving = true;
  realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  realMemalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "memalign"));
  realAlignedAlloc = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
  realPosixMemalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  realUsable = reinterpret_cast<UsableFn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  resolving = false;
}

void added(void* p) {
  if (!p) return;
  const auto n = static_cast<std::int64_t>(realUsable(p));
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  calls.fetch_add(1, std::memory_order_relaxed);
  std::int64_t top = peak.load(std::memory_order_relaxed);
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
}

void removed(void* p) {
  if (!p) return;
  live.fetch_sub(static_cast<std::int64_t>(realUsable(p)), std::memory_order_relaxed);
}

// Only async-signal-safe calls from here on.
void appendNumber(char*& out, std::int64_t v) {
  char digits[24];
  int n = 0;
  if (v < 0) {
    *out++ = '-';
    v = -v;
  }
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
}

void report(int) {
  if (outFD < 0) return;
  const int saved = errno;
  char line[96];
  char* out = line;
  appendNumber(out, live.load());
  *out++ = ' ';
  appendNumber(out, peak.load());
  *out++ = ' ';
  appendNumber(out, calls.load());
  // A fixed width, so a shorter line overwrites a longer one completely.
  while (out < line + sizeof line - 1) *out++ = ' ';
  *out++ = '\n';
  [[maybe_unused]] const auto written = pwrite(outFD, line, sizeof line, 0);
  errno = saved;
}

__attribute__((constructor)) void start() {
  resolve();
  if (const char* path = getenv("VL_HEAP_OUT")) {
    outFD = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  struct sigaction sa {};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  resolve();
  if (!realMalloc) return bootstrapAlloc(n);
  void* p = realMalloc(n);
  added(p);
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  if (!realCalloc) {
    resolve();
    if (!realCalloc) {
      void* p = bootstrapAlloc(count * size);
      return p;  // static storage is zeroed
    }
  }
  void* p = realCalloc(count, size);
  added(p);
  return p;
}

void free(void* p) {
  if (!p || fromBootstrap(p)) return;
  removed(p);
  realFree(p);
}

void* realloc(void* p, std::size_t n) {
  resolve();
  if (fromBootstrap(p)) {
    void* q = malloc(n);
    if (q) {
      const std::size_t room =
          static_cast<std::size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(p));
      __builtin_memcpy(q, p, n < room ? n : room);
    }
    return q;
  }
  const auto before = p ? static_cast<std::int64_t>(realUsable(p)) : 0;
  void* q = realRealloc(p, n);
  if (q) {
    live.fetch_sub(before, std::memory_order_relaxed);
    added(q);
  } else if (n == 0 && p) {
    live.fetch_sub(before, std::memory_order_relaxed);
  }
  return q;
}

void* memalign(std::size_t align, std::size_t n) {
  resolve();
  void* p = realMemalign(align, n);
  added(p);
  return p;
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  resolve();
  void* p = realAlignedAlloc(align, n);
  added(p);
  return p;
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  resolve();
  const int rc = realPosixMemalign(out, align, n);
  if (rc == 0) added(*out);
  return rc;
}

void* valloc(std::size_t n) { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n); }

void* pvalloc(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (n + page - 1) / page * page);
}

std::size_t malloc_usable_size(void* p) {
  if (!p || fromBootstrap(p)) return 0;
  return realUsable(p);
}

}  // extern "C"
