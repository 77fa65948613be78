/*
 * Fills a string from OpenSSL's RAND_bytes, where any result but 1 throws; zero bytes need no
 * call.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace velmora::util {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

}  // namespace velmora::util
