// Whether JSON text holds its members in a given order: records are written
// as they are declared, not sorted, and clients may rely on it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::server::testing {

/// Whether the members `keys` occur in the JSON text in this order, each
/// after the one before it.
inline ::testing::AssertionResult inOrder(const std::string& text,
                                          const std::vector<std::string>& keys) {
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t found = text.find("\"" + k + "\":", at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << k << "\" not after offset " << at;
    }
    at = found + k.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::server::testing
