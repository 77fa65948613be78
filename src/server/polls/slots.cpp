// The date record's validator and lookup. Every list of dates that enters
// the system passes `cleanSlots`, so that what is stored is always in one
// normal form: ids present and unique, days that exist, times of one shape,
// and the list in the order of the day.
#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "json/decode.hpp"
#include "server/common.hpp"
#include "server/polls/polls.hpp"
#include "store/values.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxCancelReason = 500;
// A date key of checked members: two days, two times and three bars.
constexpr std::size_t kMaxKeyBytes = 10 + 5 + 10 + 5 + 3;

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

apierr::Error slotError(std::string code, std::string msg, apierr::ParamMap params = {}) {
  if (params.empty()) return apierr::Error(std::move(code), std::move(msg));
  return apierr::Error(std::move(code), std::move(msg), std::move(params));
}

// Checks one record in place (the order of the checks decides which error a
// record with several faults gets) and records its id and date key.
void checkSlot(pollSlot& s, std::unordered_set<std::string_view>& ids,
               std::unordered_set<std::string_view>& keys, std::string& keyText) {
  if (s.ID.empty()) s.ID = "t_" + store::NewID("").substr(0, 10);
  if (!prefixedID(s.ID, "t_", 24) || ids.contains(s.ID)) {
    throw slotError("poll.slotsInvalid", "invalid or duplicate slot id", {{"id", s.ID}});
  }
  if (!s.Series.empty() && !prefixedID(s.Series, "s_", 20)) {
    throw slotError("poll.slotsInvalid", "invalid series id", {{"id", s.ID}});
  }
  if (s.Cancelled) {
    s.Cancelled->Reason = std::string(util::prefixRunes(s.Cancelled->Reason, kMaxCancelReason));
  }
  ids.insert(s.ID);
  const auto first = calendarDay(s.Date);
  if (!first) throw slotError("poll.slotDateInvalid", "invalid date", {{"date", s.Date}});
  if ((!s.Start.empty() && !timeOfDay(s.Start)) || (!s.End.empty() && !timeOfDay(s.End))) {
    throw slotError("poll.slotTimeInvalid", "times look like 19:00", {{"date", s.Date}});
  }
  if (s.EndDate == s.Date) s.EndDate.clear();
  if (!s.EndDate.empty()) {
    const auto last = calendarDay(s.EndDate);
    if (!last || *last <= *first) {
      throw slotError("poll.slotEndDateInvalid", "the last day has to be after the first day",
                      {{"date", s.Date}, {"end_date", s.EndDate}});
    }
    if ((*last - *first).count() > kMaxSlotDays) {
      throw slotError("poll.slotTooLong",
                      fmt::format("a date may last at most {} days", kMaxSlotDays),
                      {{"date", s.Date}, {"max", kMaxSlotDays}});
    }
    if (!s.Start.empty() && s.End.empty()) {
      throw slotError("poll.slotEndMissing", "dates over several days with a time need an end time",
                      {{"date", s.Date}, {"start", s.Start}});
    }
  }
  // Times have one fixed shape, so their byte order is the order of the day.
  if (!s.End.empty() && (s.Start.empty() || (s.EndDate.empty() && s.End <= s.Start))) {
    throw slotError("poll.slotEndInvalid", "the end has to be after the start",
                    {{"date", s.Date}, {"start", s.Start}, {"end", s.End}});
  }
  // The keys live side by side in one text reserved for all of them, so
  // that the views into it stay valid.
  const std::size_t at = keyText.size();
  keyText.append(s.Date).append(1, '|').append(s.Start).append(1, '|').append(s.EndDate);
  keyText.append(1, '|').append(s.End);
  const std::string_view key(keyText.data() + at, keyText.size() - at);
  if (!keys.insert(key).second) {
    throw slotError("poll.slotDuplicate", "this date is there twice",
                    {{"date", s.Date}, {"start", s.Start}});
  }
}

}  // namespace

bool prefixedID(std::string_view s, std::string_view prefix, std::size_t max) {
  if (!s.starts_with(prefix)) return false;
  const std::string_view rest = s.substr(prefix.size());
  return !rest.empty() && rest.size() <= max && std::all_of(rest.begin(), rest.end(), lowerAlnum);
}

bool timeOfDay(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  if (!digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  return (s[0] < '2' || (s[0] == '2' && s[1] <= '3')) && s[3] <= '5';
}

std::string cleanSlots(std::string_view raw) {
  if (raw.empty() || raw == "null") return "[]";
  std::vector<pollSlot> slots;
  try {
    json::decode(raw, slots);
  } catch (const json::DecodeError&) {
    throw slotError("poll.slotsInvalid", "slots must be a list of {id, date, start, end}");
  }
  if (slots.size() > static_cast<std::size_t>(kMaxSlots)) {
    throw slotError("poll.tooManySlots", fmt::format("at most {} dates", kMaxSlots),
                    {{"max", kMaxSlots}});
  }
  // Views into the records, which stay where they are, and into `keyText`,
  // which never grows past what is reserved: a checked key has at most 33
  // bytes.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> keys;
  std::string keyText;
  ids.reserve(slots.size());
  keys.reserve(slots.size());
  keyText.reserve(slots.size() * kMaxKeyBytes);
  for (pollSlot& s : slots) checkSlot(s, ids, keys, keyText);
  // An all-day date comes before the timed ones of its day, and a one-day
  // date before a longer one with the same start.
  std::stable_sort(slots.begin(), slots.end(), [](const pollSlot& a, const pollSlot& b) {
    return std::tie(a.Date, a.Start, a.EndDate, a.End) <
           std::tie(b.Date, b.Start, b.EndDate, b.End);
  });
  return json::encode(slots);
}

std::optional<pollSlot> slotByID(const store::Poll& p, std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::vector<pollSlot> slots;
  try {
    json::decode(p.Slots.text, slots);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
  for (pollSlot& s : slots) {
    if (s.ID == id) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace velmora::server
