// The bytes of one body read ahead of its handler. A large body lives in
// pages of its own, mapped when the body begins and unmapped when it has been
// read, so that the memory goes back to the system at once instead of staying
// with the allocator after a crowd of large bodies has left. A small one
// comes from the allocator: a mapping and its unmapping (which stops every
// thread of the process to flush their address caches) would cost more than
// the few bytes are worth.
#pragma once

#include <cstddef>
#include <cstring>

namespace velmora::http {

class AheadBuffer {
 public:
  AheadBuffer() = default;
  ~AheadBuffer() { reset(); }
  AheadBuffer(const AheadBuffer&) = delete;
  AheadBuffer& operator=(const AheadBuffer&) = delete;

  /// Bodies up to this many bytes come from the allocator.
  static constexpr std::size_t kHeapBytes = 64 * 1024;

  /// Makes room for `n` bytes, dropping what was held; the pages of a mapped
  /// room are touched only as bytes arrive. Throws std::bad_alloc when the
  /// room cannot be had.
  void reserve(std::size_t n);
  /// Gives the room back.
  void reset();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  /// Room left after the bytes held.
  char* end() { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  /// Counts `n` more bytes written at `end()`.
  void grow(std::size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  /// The bytes mapped; 0 while the room comes from the allocator.
  std::size_t mapped_ = 0;
};

}  // namespace velmora::http
