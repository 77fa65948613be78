// The bytes of one body read ahead of its handler. A small body takes its
// room from the allocator, which hands the same chunks to the next bodies; a
// large one lives in pages of its own, mapped when the body begins and
// unmapped when it has been read, so that the memory goes back to the system
// at once instead of staying with the allocator after a crowd of large bodies
// has left.
#pragma once

#include <cstddef>
#include <cstring>

namespace velmora::http {

class AheadBuffer {
 public:
  /// The largest room taken from the allocator. Mapping and unmapping pages
  /// for every small body cost more than many a whole request: each unmap
  /// makes every core that ran the process drop its cached translations.
  static constexpr std::size_t kHeapLimit = 64 * 1024;

  AheadBuffer() = default;
  ~AheadBuffer() { reset(); }
  AheadBuffer(const AheadBuffer&) = delete;
  AheadBuffer& operator=(const AheadBuffer&) = delete;

  /// Makes room for `n` bytes, dropping what was held; mapped pages are
  /// touched only as bytes arrive. Throws std::bad_alloc when the room cannot
  /// be had.
  void reserve(std::size_t n);
  /// Gives the room back.
  void reset();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  /// Whether the room is pages of its own rather than the allocator's.
  bool mapped() const { return mapped_ != 0; }
  /// Room left after the bytes held.
  char* end() { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  /// Counts `n` more bytes written at `end()`.
  void grow(std::size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // The bytes mapped; 0 for room from the allocator.
  std::size_t mapped_ = 0;
};

}  // namespace velmora::http
