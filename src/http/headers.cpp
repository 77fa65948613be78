/*
 * Keeps the entries in one vector and scans it from the front on each lookup, comparing names by
 * folded ASCII case. The views that lookups return point into the stored strings, so a later add,
 * set or del may invalidate them.
 */
#include "http/headers.hpp"
#include "util/ascii.hpp"

#include <algorithm>

namespace velmora::http {

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (util::equalFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (util::equalFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return util::equalFoldASCII(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The first match keeps its stored spelling and takes only the new value: with "A: 1", "B: 2",
  // "a: 3", setting "a" to "9" leaves "A: 9", "B: 2".
  it->second = std::move(value);
  // Later duplicates go; the first keeps its place in the order.
  entries_.erase(
      std::remove_if(it + 1, entries_.end(),
                     [&](const Entry& e) { return util::equalFoldASCII(e.first, it->first); }),
      entries_.end());
}

// An absent name leaves the entries as they were.
void Headers::del(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return util::equalFoldASCII(e.first, name); }),
      entries_.end());
}

}  // namespace velmora::http
