// Closed vocabularies written in the source: a set of words and a map from
// words to values, made at compile time, kept in the order they are written
// and read by exact comparison. They are small (tens of words at most), so a
// lookup is a plain scan.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::util {

/// A fixed set of words.
template <std::size_t N>
struct WordSet {
  std::array<std::string_view, N> words;

  /// Whether the word is exactly one of the set.
  constexpr bool contains(std::string_view w) const {
    for (auto x : words) {
      if (x == w) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return words.begin(); }
  constexpr auto end() const { return words.end(); }
};

/// A fixed table from words to values.
template <typename V, std::size_t N>
struct WordMap {
  std::array<std::pair<std::string_view, V>, N> entries;

  /// The value of the word, or none when the word is not in the table.
  constexpr std::optional<V> find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries.begin(); }
  constexpr auto end() const { return entries.end(); }
};

}  // namespace velmora::util
