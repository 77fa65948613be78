// Decimal integers read from text: the whole text or nothing, never a prefix,
// and nothing for a value the type cannot hold.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora::util {

/// Whether a leading '+' is taken (values people type: query parameters,
/// form inputs) or refused (values this program writes and reads back).
enum class PlusSign { Refused, Allowed };

/// The whole text as an integer of type `I`: decimal digits, with a leading
/// '-' for a signed type and, when allowed, one leading '+'. Nothing for an
/// empty text, any other character, or a value out of the type's range.
template <class I>
std::optional<I> decimal(std::string_view s, PlusSign plus = PlusSign::Refused) {
  if (plus == PlusSign::Allowed && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  I v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace velmora::util
