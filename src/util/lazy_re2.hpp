// A fixed regular expression that is compiled the first time it is used, so
// the program's start-up pays for no pattern it does not run.
#pragma once

#include <mutex>
#include <string_view>

namespace re2 {
class RE2;
}

namespace velmora::util {

/// One fixed RE2 pattern, declared where it is used (a namespace-scope or
/// function-local static) and compiled once, on the first `get()`, by
/// whichever thread comes first. Errors are never logged by RE2: a caller
/// that must know checks `get().ok()`. The compiled expression lives as long
/// as the program.
class LazyRE2 {
 public:
  /// How the texts matched against the pattern are read.
  enum class Encoding { UTF8, Latin1 };

  constexpr explicit LazyRE2(std::string_view pattern, Encoding encoding = Encoding::UTF8)
      : pattern_(pattern), encoding_(encoding) {}
  LazyRE2(const LazyRE2&) = delete;
  LazyRE2& operator=(const LazyRE2&) = delete;

  /// The compiled expression.
  const re2::RE2& get() const;
  const re2::RE2& operator*() const { return get(); }

  /// The pattern as written.
  std::string_view pattern() const { return pattern_; }

 private:
  std::string_view pattern_;
  Encoding encoding_;
  mutable std::once_flag once_;
  mutable const re2::RE2* compiled_ = nullptr;
};

}  // namespace velmora::util
