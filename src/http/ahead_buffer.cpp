/*
 * Takes a body's room from malloc or from anonymous pages by size, and lets `mapped_` tell `reset`
 * which way to release it.
 */
#include "http/ahead_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace velmora::http {

void AheadBuffer::reserve(std::size_t n) {
  reset();
  if (n == 0) return;
  if (n <= kHeapBytes) {
    data_ = static_cast<char*>(std::malloc(n));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = n;
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 70000 becomes 73728.
  const std::size_t bytes = (n + page - 1) / page * page;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  mapped_ = bytes;
  // The size asked for, not the rounded one, so `room()` ends there.
  capacity_ = n;
}

void AheadBuffer::reset() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  // Zeroed so that a second `reset` only frees a null pointer.
  size_ = capacity_ = mapped_ = 0;
}

}  // namespace velmora::http
