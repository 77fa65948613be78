// A header map for requests and responses: names are compared without regard
// to ASCII letter case, a name may carry several values, and the order of the
// entries is kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

/// Case-insensitive multi-valued header map.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// The first value of the name, if the name is present.
  std::optional<std::string_view> find(std::string_view name) const;
  /// The first value of the name, or "" when absent.
  std::string_view get(std::string_view name) const { return find(name).value_or(""); }
  /// Every value of the name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }

  /// Appends a value, keeping the earlier ones.
  void add(std::string name, std::string value);
  /// Replaces every value of the name by this one.
  void set(std::string name, std::string value);
  /// Removes every value of the name.
  void del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace velmora::http
