// Form statistics over HTTP: the two beacons that form pages send while a
// visitor fills a form, the counting that the form fetch, the submission and
// the first partial save share, the statistics dashboard and the days of one
// form. The handlers are `Server` methods (stats.cpp); the counters live in
// the statistics store (store/stats.*). This header holds the area's records
// and its state, the cache of the step and field ids of form versions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/request.hpp"
#include "json/record.hpp"
#include "store/stats.hpp"

namespace velmora::server {

/// The ids of one published version that events may name: its step ids and
/// the ids of all fields of all steps, every type.
struct statTargetSet {
  std::unordered_set<std::string> steps;
  std::unordered_set<std::string> fields;
};

/// The target sets of form versions by form id and version, filled as
/// events arrive. A published version never changes, but a form id can come
/// back after its form was deleted, and a restore replaces every form, so
/// the entries of a form go when it does (`dropForm`, `clear`). A set
/// computed while its form was dropped is not kept.
class statTargetCache {
 public:
  /// The set of the version, or null when none is cached.
  std::shared_ptr<const statTargetSet> find(std::int64_t formID, int version);
  /// The mark to pass to `put` for a set about to be computed.
  std::uint64_t epoch();
  /// Keeps the set unless an entry was dropped since `seen` was taken; a
  /// second computation of the same set simply replaces the first.
  void put(std::int64_t formID, int version, std::shared_ptr<const statTargetSet> set,
           std::uint64_t seen);
  /// Forgets every version of the form.
  void dropForm(std::int64_t formID);
  /// Forgets everything.
  void clear();

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, int>& k) const {
      return std::hash<std::int64_t>{}(k.first) * 31 + std::hash<int>{}(k.second);
    }
  };

  std::mutex mu_;
  std::unordered_map<std::pair<std::int64_t, int>, std::shared_ptr<const statTargetSet>, KeyHash>
      sets_;
  std::uint64_t epoch_ = 0;
};

/// The dimensions a page sends with a beacon.
struct statCtx {
  std::string d;
  std::string s;
  std::string us;
  std::string uc;
};

constexpr auto jsonFields(const statCtx*) {
  using json::field;
  return std::tuple{field("d", &statCtx::d), field("s", &statCtx::s), field("us", &statCtx::us),
                    field("uc", &statCtx::uc)};
}

/// The body of a beacon.
struct statEventBody {
  std::string e;
  std::string id;
  int version = 0;
  statCtx ctx;
};

constexpr auto jsonFields(const statEventBody*) {
  using json::field;
  return std::tuple{field("e", &statEventBody::e), field("id", &statEventBody::id),
                    field("version", &statEventBody::version), field("ctx", &statEventBody::ctx)};
}

/// Reads a beacon's body from at most its first 2048 bytes, whatever its
/// Content-Type (pages send "text/plain"). A body that cannot be read, is
/// not JSON within those bytes, or has a member of the wrong kind gives an
/// empty body (every member zero).
statEventBody readStatBody(http::Request& r);

// ---- Answers ----

/// The four counts of a group of counters.
struct statSums {
  std::int64_t views = 0;
  std::int64_t starts = 0;
  std::int64_t partials = 0;
  std::int64_t completes = 0;

  /// Adds a sum of one of the four events; other events add nothing.
  void add(std::string_view event, std::int64_t n);
};

constexpr auto jsonFields(const statSums*) {
  using json::field;
  return std::tuple{field("views", &statSums::views), field("starts", &statSums::starts),
                    field("partials", &statSums::partials),
                    field("completes", &statSums::completes)};
}

/// The sums of one day.
struct statDay {
  std::string day;
  statSums sums;
};

constexpr auto jsonFields(const statDay*) {
  return std::tuple{json::field("day", &statDay::day), json::embed(&statDay::sums)};
}

/// The sums of one value of a dimension (versions as decimal text).
struct statValue {
  std::string value;
  statSums sums;
};

constexpr auto jsonFields(const statValue*) {
  return std::tuple{json::field("value", &statValue::value), json::embed(&statValue::sums)};
}

/// The sums of one form.
struct statFormRow {
  std::int64_t id = 0;
  std::string key;
  std::string name;
  statSums sums;
};

constexpr auto jsonFields(const statFormRow*) {
  using json::field;
  return std::tuple{field("id", &statFormRow::id), field("key", &statFormRow::key),
                    field("name", &statFormRow::name), json::embed(&statFormRow::sums)};
}

/// One field of the funnel.
struct statField {
  std::string id;
  std::string key;
  std::string label;
  std::string type;
  std::int64_t filled = 0;
};

constexpr auto jsonFields(const statField*) {
  using json::field;
  return std::tuple{field("id", &statField::id), field("key", &statField::key),
                    field("label", &statField::label), field("type", &statField::type),
                    field("filled", &statField::filled)};
}

/// One step of the funnel.
struct statStep {
  std::string id;
  std::string title;
  std::string name;
  std::int64_t reached = 0;
  std::int64_t done = 0;
  std::vector<statField> fields;
};

constexpr auto jsonFields(const statStep*) {
  using json::field;
  return std::tuple{field("id", &statStep::id),     field("title", &statStep::title),
                    field("name", &statStep::name), field("reached", &statStep::reached),
                    field("done", &statStep::done), field("fields", &statStep::fields)};
}

/// The funnel of one form: the version whose steps are shown (0 when never
/// published) and its steps.
struct statFunnelAnswer {
  int version = 0;
  std::vector<statStep> steps;
};

constexpr auto jsonFields(const statFunnelAnswer*) {
  return std::tuple{json::field("version", &statFunnelAnswer::version),
                    json::field("steps", &statFunnelAnswer::steps)};
}

/// Groups rows by their value in the order of first appearance, summing the
/// four counts, then orders the groups by views, most first, and equal views
/// by value in byte order.
std::vector<statValue> groupValues(const std::vector<store::StatRow>& rows);

}  // namespace velmora::server
