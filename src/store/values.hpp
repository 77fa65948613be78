// The fixed values of the store that several areas share: accepted token
// scopes, the statistics vocabularies and breakdown columns, the site-name
// pattern, random ids and their encoding, and the dummy password hash.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace velmora::store {

/// A fixed set of words, made at compile time.
template <std::size_t N>
struct WordSet {
  std::array<std::string_view, N> words;

  constexpr bool contains(std::string_view w) const {
    for (auto x : words) {
      if (x == w) return true;
    }
    return false;
  }
  constexpr auto begin() const { return words.begin(); }
  constexpr auto end() const { return words.end(); }
};

/// A fixed table from a word to a text, made at compile time.
template <std::size_t N>
struct WordMap {
  std::array<std::pair<std::string_view, std::string_view>, N> entries;

  constexpr std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
};

/// The accepted API token scopes: "" (full access), "forms" and "remote".
inline constexpr WordSet<3> TokenScopes{{"", "forms", "remote"}};

/// The events that the form statistics counters accept.
inline constexpr WordSet<7> statEventSet{
    {"view", "start", "step", "done", "field", "partial", "complete"}};

/// The events that the scheduling statistics counters accept, per kind.
struct SchedEventSets {
  WordSet<13> booking;
  WordSet<4> poll;

  /// Whether `event` is accepted for `kind`; an unknown kind accepts nothing.
  constexpr bool contains(std::string_view kind, std::string_view event) const {
    if (kind == "booking") return booking.contains(event);
    if (kind == "poll") return poll.contains(event);
    return false;
  }
  /// The events of a kind; empty for an unknown kind.
  constexpr std::span<const std::string_view> events(std::string_view kind) const {
    if (kind == "booking") return booking.words;
    if (kind == "poll") return poll.words;
    return {};
  }
};
inline constexpr SchedEventSets schedEvents{
    {{"view", "type", "slot", "details", "form", "booked", "admin", "seats", "moved", "cancel_self",
      "cancel_host", "when", "lead"}},
    {{"view", "vote", "form", "changed"}}};

/// The dimensions of a form's statistics, each with the expression that
/// selects it from `stat_counts`. Only these texts ever reach SQL.
inline constexpr WordMap<5> statBreakdownColumns{{{{"version", "CAST(version AS TEXT)"},
                                                   {"device", "device"},
                                                   {"site", "site"},
                                                   {"source", "source"},
                                                   {"campaign", "campaign"}}}};

/// The dimensions of the scheduling statistics, each a column of `sched_stats`.
inline constexpr WordMap<4> schedBreakdownColumns{
    {{{"device", "device"}, {"site", "site"}, {"source", "source"}, {"campaign", "campaign"}}}};

/// The shape a site name must have to be counted as the site dimension.
inline constexpr std::string_view kHostPattern =
    R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$)";
/// `kHostPattern`, compiled once.
const re2::RE2& hostPattern();

/// The text encoding of random ids: Base32 with the lower-case alphabet
/// "abcdefghijklmnopqrstuvwxyz234567", no padding.
std::string idEncoding(std::string_view bytes);

/// A new random id: the prefix ("s_" submissions, "f_" files, "v_" votes,
/// "b_" bookings) followed by 10 secure random bytes in the id encoding (16
/// characters).
std::string NewID(std::string_view prefix);

/// Whether `id` is exactly the prefix followed by 16 characters of a–z or
/// 2–7; guards every outside id that becomes part of a file path.
bool ValidID(std::string_view id, std::string_view prefix);

/// A bcrypt hash (cost 10) of a fixed 8-byte word, made once, at its first use
/// (a sign-in with an unknown name), not at start-up; any number of threads
/// may ask at once. An unknown sign-in name's password is compared against it
/// so that it costs the same time as a wrong password.
const std::string& dummyHash();

}  // namespace velmora::store
