// The free pieces of the scheduling statistics (sched.cpp) and the records
// of their report (schedstats.cpp); the counting itself is
// `Server::countSched` and `Server::countBooking`, the report
// `Server::schedStats` with `Server::occupancy`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/request.hpp"
#include "json/record.hpp"
#include "server/stats/stats.hpp"

namespace velmora::server {

/// The dimensions a page sent in the query: the first values of "d", "s",
/// "us" and "uc" (empty when absent).
statCtx ctxFromQuery(const http::Request& r);

/// The lead-time bucket of a start at `startsAt` seen at `now` (Unix
/// seconds): whole days, cut towards zero, as "0" (none or past), "1",
/// "2-3", "4-7", "8-14", "15-30" or "31+".
std::string leadBucket(std::int64_t startsAt, std::int64_t now);

// ---- The report ----

/// The counts of one day of the report.
struct schedDay {
  std::string day;
  std::int64_t views = 0;
  /// "booked" and "admin".
  std::int64_t bookings = 0;
  /// "cancel_self" and "cancel_host".
  std::int64_t cancelled = 0;
  std::int64_t votes = 0;
};

constexpr auto jsonFields(const schedDay*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("day", &schedDay::day), field("views", &schedDay::views),
                    field("bookings", &schedDay::bookings, omitEmpty),
                    field("cancelled", &schedDay::cancelled, omitEmpty),
                    field("votes", &schedDay::votes, omitEmpty)};
}

/// The counts of one value of a dimension.
struct schedValue {
  std::string value;
  std::int64_t views = 0;
  std::int64_t bookings = 0;
  std::int64_t votes = 0;
};

constexpr auto jsonFields(const schedValue*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("value", &schedValue::value), field("views", &schedValue::views),
                    field("bookings", &schedValue::bookings, omitEmpty),
                    field("votes", &schedValue::votes, omitEmpty)};
}

/// The counts of one date finding or booking page.
struct schedRef {
  std::int64_t id = 0;
  std::string name;
  /// The public key of a booking page.
  std::string key;
  std::int64_t views = 0;
  std::int64_t bookings = 0;
  std::int64_t seats = 0;
  std::int64_t cancelled = 0;
  std::int64_t votes = 0;
  std::int64_t forms = 0;
};

constexpr auto jsonFields(const schedRef*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &schedRef::id),
                    field("name", &schedRef::name),
                    field("key", &schedRef::key, omitEmpty),
                    field("views", &schedRef::views),
                    field("bookings", &schedRef::bookings, omitEmpty),
                    field("seats", &schedRef::seats, omitEmpty),
                    field("cancelled", &schedRef::cancelled, omitEmpty),
                    field("votes", &schedRef::votes, omitEmpty),
                    field("forms", &schedRef::forms, omitEmpty)};
}

/// One fixed date of a booking option with its booked places.
struct occSlot {
  std::string id;
  std::string date;
  std::string start;
  std::string end;
  std::string end_date;
  std::int64_t taken = 0;
  std::int64_t capacity = 0;
  bool cancelled = false;
};

constexpr auto jsonFields(const occSlot*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("id", &occSlot::id),
                    field("date", &occSlot::date),
                    field("start", &occSlot::start, omitEmpty),
                    field("end", &occSlot::end, omitEmpty),
                    field("end_date", &occSlot::end_date, omitEmpty),
                    field("taken", &occSlot::taken),
                    field("capacity", &occSlot::capacity),
                    field("cancelled", &occSlot::cancelled, omitEmpty)};
}

/// The occupancy of one booking option from a first day on.
struct occType {
  std::string id;
  std::string name;
  /// "fixed" or "availability".
  std::string source;
  std::int64_t capacity = 0;
  /// Places booked on the dates that are not cancelled.
  std::int64_t taken = 0;
  /// Places of the dates that are not cancelled.
  std::int64_t offered = 0;
  std::int64_t bookings = 0;
  std::vector<occSlot> slots;
};

constexpr auto jsonFields(const occType*) {
  using json::field;
  return std::tuple{field("id", &occType::id),
                    field("name", &occType::name),
                    field("source", &occType::source),
                    field("capacity", &occType::capacity),
                    field("taken", &occType::taken),
                    field("offered", &occType::offered),
                    field("bookings", &occType::bookings),
                    field("slots", &occType::slots)};
}

/// A booking option as the report's filter offers it.
struct schedTypeChoice {
  std::string id;
  std::string name;
  bool has_form = false;
};

constexpr auto jsonFields(const schedTypeChoice*) {
  using json::field;
  return std::tuple{field("id", &schedTypeChoice::id), field("name", &schedTypeChoice::name),
                    field("has_form", &schedTypeChoice::has_form)};
}

/// The count of one lead-time bucket.
struct schedLead {
  std::string bucket;
  std::int64_t n = 0;
};

constexpr auto jsonFields(const schedLead*) {
  return std::tuple{json::field("bucket", &schedLead::bucket), json::field("n", &schedLead::n)};
}

/// The answer of the report.
struct schedAnswer {
  std::string from;
  std::string to;
  std::map<std::string, std::int64_t> totals;
  std::vector<schedDay> days;
  std::map<std::string, std::vector<schedValue>> breakdown;
  std::map<std::string, std::vector<std::string>> options;
  /// Booking pages only: weekday (0 Sunday) by hour, and the lead times.
  std::optional<std::vector<std::vector<std::int64_t>>> heat;
  std::optional<std::vector<schedLead>> lead;
  /// One booking page only.
  std::optional<std::vector<schedTypeChoice>> types;
  std::optional<std::vector<occType>> occupancy;
  /// Every object of the kind, when none is chosen.
  std::optional<std::vector<schedRef>> items;
};

constexpr auto jsonFields(const schedAnswer*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("from", &schedAnswer::from),
                    field("to", &schedAnswer::to),
                    field("totals", &schedAnswer::totals),
                    field("days", &schedAnswer::days),
                    field("breakdown", &schedAnswer::breakdown),
                    field("options", &schedAnswer::options),
                    field("heat", &schedAnswer::heat, omitEmpty),
                    field("lead", &schedAnswer::lead, omitEmpty),
                    field("types", &schedAnswer::types, omitEmpty),
                    field("occupancy", &schedAnswer::occupancy, omitEmpty),
                    field("items", &schedAnswer::items, omitEmpty)};
}

/// Whether a counter's target passes the report's option filter: no
/// filter, no target, the option itself, or the option and "|" in front.
bool schedTargetPasses(std::string_view target, std::string_view type);

}  // namespace velmora::server
