/*
 * Closes descriptors exactly once and turns partial writes into complete ones.
 */
#include "util/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace velmora::util {

FileDesc::~FileDesc() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDesc::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  // Forgotten even when the close failed, so the destructor cannot close a number the system has
  // since reused.
  fd_ = -1;
  return r;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velmora::util
