// Plain files by their descriptors: one closed on every way out, and a write
// that goes on until all is written.
#pragma once

#include <string_view>
#include <utility>

namespace velmora::util {

/// An open file descriptor, closed when this goes.
class FileDesc {
 public:
  explicit FileDesc(int fd = -1) : fd_(fd) {}
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  FileDesc(FileDesc&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDesc& operator=(FileDesc&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileDesc();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and gives the close's result, which can report a failed
  /// write (0, or -1 with errno set); 0 when already closed.
  int close();

 private:
  int fd_;
};

/// Writes all of `data`, retrying after signals: false with errno set when a
/// write fails (a write that takes nothing counts as EIO).
bool writeAll(int fd, std::string_view data);

}  // namespace velmora::util
