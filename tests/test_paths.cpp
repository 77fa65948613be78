/*
 * Turns three compile-time macros into strings, each built on first use and valid until the
 * process ends.
 */
#include "test_paths.hpp"

namespace velmora::testpaths {

const std::string& sourceDir() {
  static const std::string dir = VELMORA_SOURCE_DIR;
  return dir;
}

const std::string& serverBinary() {
  static const std::string path = VELMORA_BINARY;
  return path;
}

const std::string& artifactsDir() {
  static const std::string dir = VELMORA_ARTIFACTS;
  return dir;
}

}  // namespace velmora::testpaths
