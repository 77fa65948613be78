// Fields' own patterns: one compilation for the publish check and for every
// submission, so both always agree on whether a pattern is valid and on what
// it accepts. Compiled expressions are shared through a cache bounded by the
// memory they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

namespace velmora::forms {

/// The memory RE2 may use for one field's pattern. One repetition of the
/// broadest character classes up to RE2's limit of 1,000 (such as
/// "\p{L}{1,1000}" or "[^\p{Ll}\p{Mn}]{1,1000}") needs up to about 22 MiB;
/// RE2's default of 8 MiB refuses even "\p{L}{1,500}".
inline constexpr std::int64_t kPatternMaxMem = std::int64_t{32} << 20;

/// Compiled patterns by their text, bounded by an estimate of the bytes they
/// hold; the least recently used make room for new ones. Compiling is far
/// dearer than matching (over a second for the largest patterns), and a form
/// checks the same few patterns on every submission. Expressions are
/// immutable once built and RE2 matches from any number of threads at once.
class PatternCache {
 public:
  explicit PatternCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  /// The pattern compiled as "^(?:" + pattern + ")$"; one that does not
  /// compile comes back with `ok()` false. Never null.
  std::shared_ptr<const RE2> get(const std::string& pattern);

  /// The estimated bytes of the expressions held.
  std::size_t bytes() const;
  /// Whether the pattern's expression is held.
  bool holds(const std::string& pattern) const;

  /// What an expression is counted as: its program (8 bytes an instruction)
  /// plus the text and a fixed share for the object and its first DFA states.
  static std::size_t estimate(const std::string& pattern, const RE2& re);

 private:
  struct Entry {
    std::shared_ptr<const RE2> re;
    std::size_t bytes;
    std::list<std::string>::iterator use;
  };

  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recently used first
  std::size_t bytes_ = 0;
};

/// A field's pattern compiled as "^(?:" + pattern + ")$" with
/// `kPatternMaxMem`, from the cache that every caller shares; `ok()` tells
/// whether it is a valid pattern. Never null.
std::shared_ptr<const RE2> userPattern(const std::string& pattern);

}  // namespace velmora::forms
