// The records of the statistics store: daily counters per form and day and
// per combination of version, device, embedding site, campaign source,
// campaign, event and target, in the table `stat_counts`. Nothing about a
// single visitor is stored. The operations are methods of `Store`
// (store.hpp), defined in stats.cpp, with the cleaning of what browsers send
// beside them.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "store/db.hpp"

namespace velmora::store {

/// The value under which a site or a campaign is counted once a form has
/// met 50 others on a day.
inline constexpr std::string_view kStatOverflow = "~other";

/// The dimensions of one counted event, cleaned by `CleanDims`.
struct StatDims {
  int Version = 0;
  std::string Device;
  std::string Site;
  std::string Source;
  std::string Campaign;
};

constexpr auto jsonFields(const StatDims*) {
  using json::field;
  return std::tuple{field("version", &StatDims::Version), field("device", &StatDims::Device),
                    field("site", &StatDims::Site), field("source", &StatDims::Source),
                    field("campaign", &StatDims::Campaign)};
}

/// The filter of a statistics query.
struct StatFilter {
  /// 0: all forms.
  std::int64_t FormID = 0;
  /// Days "YYYY-MM-DD", both included.
  std::string From;
  std::string To;
  /// 0: all versions.
  int Version = 0;
  /// '': no filter; "-": only the counters without a value.
  std::string Device;
  std::string Site;
  std::string Source;
  std::string Campaign;

  /// The condition of the filter, its terms joined with " AND ", and the
  /// values of its placeholders in order.
  std::pair<std::string, std::vector<Value>> where() const;
};

/// One grouped result row; each query says which members it fills.
struct StatRow {
  std::int64_t FormID = 0;
  std::string Day;
  /// The target, or the value of a dimension.
  std::string Key;
  std::string Event;
  std::int64_t N = 0;
};

/// One counter as a pass over a range reads it. The texts point into the
/// row being read: they are valid only while the row is handed over.
struct StatCell {
  std::int64_t FormID = 0;
  std::string_view Day;
  int Version = 0;
  std::string_view Device;
  std::string_view Site;
  std::string_view Source;
  std::string_view Campaign;
  std::string_view Event;
  std::string_view Target;
  std::int64_t N = 0;
};

/// The totals of one day.
struct DayStats {
  std::string Day;
  std::int64_t Views = 0;
  std::int64_t Starts = 0;
  std::int64_t Partials = 0;
  std::int64_t Completes = 0;
};

constexpr auto jsonFields(const DayStats*) {
  using json::field;
  return std::tuple{field("day", &DayStats::Day), field("views", &DayStats::Views),
                    field("starts", &DayStats::Starts), field("partials", &DayStats::Partials),
                    field("completes", &DayStats::Completes)};
}

/// A form as the counting of its events needs it: the id and the latest
/// published version (0: never published).
struct StatForm {
  std::int64_t ID = 0;
  int Version = 0;
};

/// The dimensions of an event as a browser sent them, cleaned: a negative
/// version becomes 0; a device other than exactly "mobile", "tablet" or
/// "desktop" becomes ''; the site is trimmed, lower-cased and loses one
/// trailing dot, and becomes '' unless it is a host name of at most 100
/// bytes; source and campaign pass `cleanUTM`.
StatDims CleanDims(int version, std::string_view device, std::string_view site,
                   std::string_view source, std::string_view campaign);

/// A campaign source or name: trimmed, lower-cased, without control
/// characters, at most 60 characters; "~other" becomes ''.
std::string cleanUTM(std::string_view text);

/// One counter: the key of a row of `stat_counts`.
struct StatCounter {
  std::int64_t FormID = 0;
  std::string Day;
  int Version = 0;
  std::string Device;
  std::string Site;
  std::string Source;
  std::string Campaign;
  std::string Event;
  std::string Target;

  friend auto operator<=>(const StatCounter&, const StatCounter&) = default;
  friend bool operator==(const StatCounter&, const StatCounter&) = default;
};

/// How a dimension is capped per form and day (stats.cpp).
struct StatCap;

/// One scheduling counter: the key of a row of `sched_stats`.
struct SchedCounter {
  std::string Kind;
  std::int64_t RefID = 0;
  std::string Day;
  std::string Device;
  std::string Site;
  std::string Source;
  std::string Campaign;
  std::string Event;
  std::string Target;

  friend auto operator<=>(const SchedCounter&, const SchedCounter&) = default;
  friend bool operator==(const SchedCounter&, const SchedCounter&) = default;
};

/// Counts gathered for one write, summed per counter, with the values of
/// the capped dimensions they hold per form and day, so that the caps need
/// not walk the counts.
struct StatGathering {
  std::map<StatCounter, std::int64_t> counts;
  /// By form and day: the sites, and the pairs of source and campaign joined
  /// by a NUL character, of the counts.
  std::map<std::pair<std::int64_t, std::string>, std::array<std::set<std::string>, 2>> values;

  /// The scheduling counts, and their capped values by kind, object and
  /// day, as for forms.
  std::map<SchedCounter, std::int64_t> sched;
  std::map<std::tuple<std::string, std::int64_t, std::string>, std::array<std::set<std::string>, 2>>
      schedValues;

  /// Adds one to the counter.
  void add(const StatCounter& c);
  /// Adds `n` to the scheduling counter.
  void addSched(const SchedCounter& c, std::int64_t n);
  bool empty() const { return counts.empty() && sched.empty(); }
};

/// The counts not yet written (of forms and of the scheduling statistics of
/// date findings and booking pages) and the background thread that writes
/// them.
///
/// A count is one upsert, but one transaction per count would cost one disk
/// sync each and keep the single write connection busy for every beacon, so
/// that submissions queued behind them. Counts therefore gather in memory,
/// summed per counter, and the writer adds each gathering to the table in
/// one short transaction; after a write it leaves the connection alone for a
/// moment (`kStatLinger`) so that other writes come first, unless a reader
/// asks for the counts or the store closes. Readers of statistics wait for
/// the counts made before they asked, so every query sees them.
struct StatWrites {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable written;
  /// Counts waiting for the writer.
  StatGathering pending;
  /// The counts the writer is adding now; they count for the caps until the
  /// table holds them.
  StatGathering writing;
  /// Counts accepted, and counts written or given up, since the store opened.
  std::uint64_t accepted = 0;
  std::uint64_t done = 0;
  /// A reader waits: write without lingering.
  bool urgent = false;
  bool stopping = false;
  std::thread writer;
};

}  // namespace velmora::store
