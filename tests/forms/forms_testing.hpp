// What the form engine's tests share: reading the fixture corpus that the
// browser renderer runs too.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_paths.hpp"

namespace velmora::forms::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path fixtures() {
  return std::filesystem::path(velmora::testpaths::sourceDir()) / "tests/fixtures/forms";
}

}  // namespace velmora::forms::testing
