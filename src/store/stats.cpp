// The statistics store: cleaning what browsers send about a visit, counting
// events into daily counters with the per-day cap on distinct sites and
// campaigns, writing the counts in gatherings (see `StatWrites`), and the
// grouped queries of the statistics endpoints.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "store/store.hpp"
#include "util/fold.hpp"
#include "util/log.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::store {

// How a dimension is capped: the condition that finds a value among the
// counters of a form and day, the expression whose distinct results are
// counted, and the place of the same values among a gathering's `values`.
struct StatCap {
  std::string exists;
  std::string distinct;
  std::size_t slot;
};

namespace {

using namespace std::chrono;

constexpr std::size_t kMaxTarget = 64;
constexpr std::size_t kMaxSite = 100;
constexpr std::size_t kMaxUTM = 60;
constexpr std::size_t kMaxDistinct = 50;

// After writing a gathering the writer leaves the connection to others for
// this long, so that under a storm of beacons a submission waits for at most
// one short transaction.
constexpr milliseconds kStatLinger{100};

// ---- Days ----

std::string dayText(const year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The calendar day of a point in time in the process's local time zone.
year_month_day localDay(system_clock::time_point t) {
  const std::time_t secs = floor<seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
         day{static_cast<unsigned>(tm.tm_mday)};
}

// ---- Caps ----

StatCap capDim(std::string_view condition, std::string_view expression, std::size_t slot) {
  return StatCap{
      fmt::format("SELECT 1 FROM stat_counts WHERE form_id = ? AND day = ? AND {} LIMIT 1",
                  condition),
      fmt::format("SELECT DISTINCT {} FROM stat_counts WHERE form_id = ? AND day = ?", expression),
      slot};
}

// The source and the campaign joined by a NUL character, which neither can
// hold, so that each pair counts once.
std::string joinedPair(std::string_view source, std::string_view campaign) {
  std::string out(source);
  out += '\0';
  out += campaign;
  return out;
}

constexpr std::size_t kSiteSlot = 0;
constexpr std::size_t kCampaignSlot = 1;

const StatCap& siteCap() {
  static const StatCap d = capDim("site = ?", "site", kSiteSlot);
  return d;
}

const StatCap& campaignCap() {
  static const StatCap d =
      capDim("source = ? AND campaign = ?", "source || char(0) || campaign", kCampaignSlot);
  return d;
}

// ---- Writing ----

constexpr std::string_view kAddCount =
    "INSERT INTO stat_counts (form_id, day, version, device, site, source, campaign, event, "
    "target, n) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM forms WHERE id = "
    "?) "
    "ON CONFLICT (form_id, day, version, device, site, source, campaign, event, target) "
    "DO UPDATE SET n = n + excluded.n";

constexpr std::string_view kAddSched =
    "INSERT INTO sched_stats (kind, ref_id, day, device, site, source, campaign, event, target, "
    "n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (kind, ref_id, day, device, site, source, campaign, event, target) "
    "DO UPDATE SET n = n + excluded.n";

// ---- Queries ----

constexpr std::string_view kDayEvents = "event IN ('view', 'start', 'partial', 'complete')";
constexpr std::string_view kTargetEvents = "event IN ('step', 'done', 'field')";
constexpr std::string_view kBreakdownEvents = "event IN ('view', 'start', 'complete')";

}  // namespace

void StatGathering::add(const StatCounter& c) {
  counts[c] += 1;
  auto& v = values[{c.FormID, c.Day}];
  v[kSiteSlot].insert(c.Site);
  v[kCampaignSlot].insert(joinedPair(c.Source, c.Campaign));
}

void StatGathering::addSched(const SchedCounter& c, std::int64_t n) {
  sched[c] += n;
  auto& v = schedValues[{c.Kind, c.RefID, c.Day}];
  v[kSiteSlot].insert(c.Site);
  v[kCampaignSlot].insert(joinedPair(c.Source, c.Campaign));
}

// ---- Cleaning ----

std::string cleanUTM(std::string_view text) {
  const std::string lowered = util::toLower(util::trimSpace(text));
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lowered.size() && kept < kMaxUTM;) {
    const util::Rune r = util::decodeRune(lowered, i);
    const bool control = r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F);
    if (!control) {
      out.append(lowered, i, r.size);
      ++kept;
    }
    i += r.size;
  }
  // A visitor cannot write into the overflow value.
  if (out == kStatOverflow) return "";
  return out;
}

StatDims CleanDims(int version, std::string_view device, std::string_view site,
                   std::string_view source, std::string_view campaign) {
  StatDims d;
  d.Version = std::max(version, 0);
  if (device == "mobile" || device == "tablet" || device == "desktop") d.Device = device;
  std::string host = util::toLower(util::trimSpace(site));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() <= kMaxSite && re2::RE2::FullMatch(host, hostPattern())) d.Site = std::move(host);
  d.Source = cleanUTM(source);
  d.Campaign = cleanUTM(campaign);
  return d;
}

// ---- Days and ranges ----

std::string Store::today() { return dayText(localDay(Clock())); }

std::pair<std::string, std::string> Store::StatRange(int n) {
  const year_month_day to = localDay(Clock());
  const year_month_day from{sys_days(to) - days(n - 1)};
  return {dayText(from), dayText(to)};
}

// ---- Counting ----

std::string Store::capValue(std::int64_t formID, const std::string& day, const StatCap& dim,
                            const std::vector<Value>& values, const std::string& value) {
  std::set<std::string> seen;
  {
    // Counts not yet in the table count as if they were, checked before the
    // table: a gathering leaves memory only once the table holds it.
    std::lock_guard lock(statWrites_.mu);
    for (const auto* g : {&statWrites_.pending, &statWrites_.writing}) {
      const auto it = g->values.find({formID, day});
      if (it == g->values.end()) continue;
      const auto& known = it->second[dim.slot];
      if (known.contains(value)) return value;
      seen.insert(known.begin(), known.end());
    }
  }
  std::vector<Value> args{formID, day};
  args.insert(args.end(), values.begin(), values.end());
  try {
    if (!queryArgs(dim.exists, args).empty()) return value;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    // A failed read counts as no such counter.
  }
  try {
    for (const Row& r : query(dim.distinct, formID, day)) seen.insert(r.get<std::string>(0));
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    // A failed count counts as none.
    seen.clear();
  }
  return seen.size() >= kMaxDistinct ? std::string(kStatOverflow) : value;
}

void Store::CountStat(std::int64_t formID, std::string_view event, std::string_view target,
                      const StatDims& dims) {
  if (!statEventSet.contains(event) || target.size() > kMaxTarget) return;
  StatCounter c{formID,      today(),       dims.Version,       dims.Device,        dims.Site,
                dims.Source, dims.Campaign, std::string(event), std::string(target)};
  // A value counted today keeps being counted under its name; past 50
  // others a new one becomes the overflow value. The check and the count are
  // apart, so under concurrent counts the cap is a soft one.
  if (!c.Site.empty()) c.Site = capValue(formID, c.Day, siteCap(), {c.Site}, c.Site);
  if (!c.Source.empty() || !c.Campaign.empty()) {
    const std::string pair = joinedPair(c.Source, c.Campaign);
    if (capValue(formID, c.Day, campaignCap(), {c.Source, c.Campaign}, pair) == kStatOverflow) {
      c.Source = kStatOverflow;
      c.Campaign.clear();
    }
  }

  gatherCount([&](StatGathering& g) { g.add(c); });
}

void Store::gatherCount(const std::function<void(StatGathering&)>& add) {
  auto& s = statWrites_;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) throw std::runtime_error("store: the database is closed");
    // The writer waits for the first count after a write; it finds the
    // later ones when it looks again, so waking it for each one would only
    // cost a switch of threads per count.
    first = s.pending.empty();
    add(s.pending);
    ++s.accepted;
    if (!s.writer.joinable()) {
      try {
        s.writer = std::thread([this] { writeStats(); });
      } catch (const std::system_error& e) {
        // The count waits in memory; the next one tries to start the writer
        // again.
        util::logf("stats: cannot start the writer of counts: {}", e.what());
        return;
      }
    }
  }
  if (first) s.wake.notify_one();
}

void Store::writeStats() {
  passWriterHolds();
  auto& s = statWrites_;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopping || !s.pending.empty(); });
    if (s.pending.empty()) return;  // stopping, with everything written
    s.writing = std::move(s.pending);
    s.pending = {};
    const std::uint64_t upTo = s.accepted;
    s.urgent = false;
    lock.unlock();
    // Only this thread changes `writing`; counting threads read it under the
    // lock, so reading it here without the lock is safe.
    try {
      Tx tx(*this);
      for (const auto& [c, n] : s.writing.counts) {
        // A form deleted meanwhile takes its counts with it.
        tx.exec(kAddCount, c.FormID, c.Day, c.Version, c.Device, c.Site, c.Source, c.Campaign,
                c.Event, c.Target, n, c.FormID);
      }
      for (const auto& [c, n] : s.writing.sched) {
        tx.exec(kAddSched, c.Kind, c.RefID, c.Day, c.Device, c.Site, c.Source, c.Campaign, c.Event,
                c.Target, n);
      }
      tx.commit();
    } catch (const std::exception& e) {
      util::logf("stats: {}", e.what());
    } catch (...) {
      util::logLine("stats: writing the counts failed");
    }
    lock.lock();
    s.writing = {};
    s.done = upTo;
    s.written.notify_all();
    s.wake.wait_for(lock, kStatLinger, [&] { return s.stopping || s.urgent; });
  }
}

void Store::settleStats() {
  checkNotInTx();
  auto& s = statWrites_;
  std::unique_lock lock(s.mu);
  const std::uint64_t target = s.accepted;
  if (s.done >= target) return;
  s.urgent = true;
  s.wake.notify_one();
  // Without a writer (it could not start, or the store is closing) nothing
  // more will be written.
  s.written.wait(lock, [&] { return s.done >= target || !s.writer.joinable(); });
}

void Store::stopStats() {
  std::thread writer;
  {
    std::lock_guard lock(statWrites_.mu);
    statWrites_.stopping = true;
    writer = std::move(statWrites_.writer);
  }
  statWrites_.wake.notify_one();
  statWrites_.written.notify_all();
  if (writer.joinable()) writer.join();
}

// ---- Queries ----

std::pair<std::string, std::vector<Value>> StatFilter::where() const {
  std::string cond = "day >= ? AND day <= ?";
  std::vector<Value> values{From, To};
  if (FormID > 0) {
    cond += " AND form_id = ?";
    values.emplace_back(FormID);
  }
  if (Version > 0) {
    cond += " AND version = ?";
    values.emplace_back(std::int64_t{Version});
  }
  const std::pair<std::string_view, const std::string*> dims[] = {
      {"device", &Device}, {"site", &Site}, {"source", &Source}, {"campaign", &Campaign}};
  for (const auto& [column, value] : dims) {
    if (value->empty()) continue;
    cond += fmt::format(" AND {} = ?", column);
    values.emplace_back(*value == "-" ? std::string() : *value);
  }
  return {std::move(cond), std::move(values)};
}

std::vector<StatRow> Store::StatDays(const StatFilter& f) {
  settleStats();
  const auto [cond, args] = f.where();
  std::vector<StatRow> out;
  for (const Row& r :
       queryArgs(fmt::format("SELECT form_id, day, event, SUM(n) FROM stat_counts WHERE {} AND {} "
                             "GROUP BY form_id, day, event",
                             cond, kDayEvents),
                 args)) {
    StatRow row;
    r.scan(row.FormID, row.Day, row.Event, row.N);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<StatRow> Store::StatTargets(const StatFilter& f) {
  settleStats();
  const auto [cond, args] = f.where();
  std::vector<StatRow> out;
  for (const Row& r : queryArgs(fmt::format("SELECT target, event, SUM(n) FROM stat_counts "
                                            "WHERE {} AND {} GROUP BY target, event",
                                            cond, kTargetEvents),
                                args)) {
    StatRow row;
    r.scan(row.Key, row.Event, row.N);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<StatRow> Store::StatBreakdown(std::string_view dimension, const StatFilter& f) {
  const auto expr = statBreakdownColumns.find(dimension);
  if (!expr) return {};
  settleStats();
  const auto [cond, args] = f.where();
  std::vector<StatRow> out;
  for (const Row& r : queryArgs(fmt::format("SELECT {}, event, SUM(n) FROM stat_counts "
                                            "WHERE {} AND {} GROUP BY 1, event",
                                            *expr, cond, kBreakdownEvents),
                                args)) {
    StatRow row;
    r.scan(row.Key, row.Event, row.N);
    out.push_back(std::move(row));
  }
  return out;
}

void Store::EachStatCount(std::int64_t formID, const std::string& from, const std::string& to,
                          const std::function<void(const StatCell&)>& f) {
  settleStats();
  // The covering index holds `n` too, so the pass never reads the table; the
  // counters of every form are those of the forms there are (a deleted form
  // takes its counters with it), each read as a range of the index.
  static const std::string kColumns =
      "SELECT form_id, day, version, device, site, source, campaign, event, target, n "
      "FROM stat_counts ";
  static const std::string kOfForm =
      kColumns + "INDEXED BY stat_counts_cover WHERE form_id = ? AND day >= ? AND day <= ?";
  static const std::string kOfAll = kColumns +
                                    "INDEXED BY stat_counts_cover WHERE form_id IN "
                                    "(SELECT id FROM forms) AND day >= ? AND day <= ?";
  static const std::string kOfFormPlain = kColumns + "WHERE form_id = ? AND day >= ? AND day <= ?";
  static const std::string kOfAllPlain = kColumns + "WHERE day >= ? AND day <= ?";
  const std::string& sql =
      formID > 0 ? (derived_ ? kOfForm : kOfFormPlain) : (derived_ ? kOfAll : kOfAllPlain);
  std::vector<Value> args;
  if (formID > 0) args.emplace_back(formID);
  args.emplace_back(from);
  args.emplace_back(to);
  const auto text = [](sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::string_view(p == nullptr ? "" : p,
                            static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  };
  withStatement(Use::Read, sql, [&](Connection& c, sqlite3_stmt* st) {
    StatCell cell;
    detail::stepOn(c, st, args, [&](sqlite3_stmt* row) {
      cell.FormID = sqlite3_column_int64(row, 0);
      cell.Day = text(row, 1);
      cell.Version = sqlite3_column_int(row, 2);
      cell.Device = text(row, 3);
      cell.Site = text(row, 4);
      cell.Source = text(row, 5);
      cell.Campaign = text(row, 6);
      cell.Event = text(row, 7);
      cell.Target = text(row, 8);
      cell.N = sqlite3_column_int64(row, 9);
      f(cell);
    });
  });
}

std::vector<DayStats> Store::FormStats(std::int64_t formID, int n) {
  // One reading of the clock for the range and the walk over it.
  const sys_days last{localDay(Clock())};
  const sys_days first = last - days(n - 1);
  StatFilter f;
  f.FormID = formID;
  f.From = dayText(year_month_day(first));
  f.To = dayText(year_month_day(last));
  std::map<std::string, DayStats> byDay;
  for (const StatRow& r : StatDays(f)) {
    DayStats& d = byDay[r.Day];
    if (r.Event == "view") d.Views += r.N;
    if (r.Event == "start") d.Starts += r.N;
    if (r.Event == "partial") d.Partials += r.N;
    if (r.Event == "complete") d.Completes += r.N;
  }
  std::vector<DayStats> out;
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (sys_days day = first; day <= last; day += days(1)) {
    const std::string text = dayText(year_month_day(day));
    DayStats d = byDay[text];
    d.Day = text;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<StatForm> Store::StatFormByKey(std::string_view key) {
  const auto row = findRow("SELECT id, version FROM forms WHERE key = ?", key);
  if (!row) return std::nullopt;
  StatForm f;
  row->scan(f.ID, f.Version);
  return f;
}

}  // namespace velmora::store
