// Secure random bytes from the operating system's generator.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::util {

/// `n` bytes from a cryptographically secure source. Throws if the source fails.
std::string randomBytes(std::size_t n);

}  // namespace velmora::util
