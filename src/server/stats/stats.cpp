// The statistics of forms over HTTP (stats.hpp): the start and event
// beacons, counting, the dashboard with its days, breakdowns, filter options
// and funnel or form table, and the days of one form.
#include "server/stats/stats.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "http/respond.hpp"
#include "server/access.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono;

constexpr std::size_t kMaxBeaconBody = 2048;
constexpr int kDefaultDays = 30;
constexpr int kMaxDays = 366;

// ---- Answers ----

struct dashboardAnswer {
  std::string from;
  std::string to;
  statSums totals;
  std::vector<statDay> days;
  std::map<std::string, std::vector<statValue>> breakdown;
  std::map<std::string, std::vector<std::string>> options;
  std::optional<statFunnelAnswer> funnel;
  std::optional<std::vector<statFormRow>> forms;
};

constexpr auto jsonFields(const dashboardAnswer*) {
  using json::field;
  return std::tuple{field("from", &dashboardAnswer::from),
                    field("to", &dashboardAnswer::to),
                    field("totals", &dashboardAnswer::totals),
                    field("days", &dashboardAnswer::days),
                    field("breakdown", &dashboardAnswer::breakdown),
                    field("options", &dashboardAnswer::options),
                    field("funnel", &dashboardAnswer::funnel, json::omitEmpty),
                    field("forms", &dashboardAnswer::forms, json::omitEmpty)};
}

struct formStatsAnswer {
  std::vector<store::DayStats> days;
  store::DayStats total;
};

constexpr auto jsonFields(const formStatsAnswer*) {
  return std::tuple{json::field("days", &formStatsAnswer::days),
                    json::field("total", &formStatsAnswer::total)};
}

// ---- Query values ----

std::string dayText(sys_days d) {
  const year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Most views first, equal views by value in byte order.
void sortValues(std::vector<statValue>& values) {
  std::sort(values.begin(), values.end(), [](const statValue& a, const statValue& b) {
    if (a.sums.views != b.sums.views) return a.sums.views > b.sums.views;
    return a.value < b.value;
  });
}

// ---- One pass over the counters ----

struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Sums by a text that remember the last text asked for: a pass over the
// counters meets the same day, version and dimension values in long runs.
template <class V>
class tally {
 public:
  V& operator[](std::string_view key) {
    if (last_ != nullptr && lastKey_ == key) return *last_;
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(std::string(key), V{}).first;
    last_ = &it->second;
    lastKey_ = it->first;
    return *last_;
  }
  const std::unordered_map<std::string, V, textHash, std::equal_to<>>& entries() const {
    return map_;
  }

 private:
  std::unordered_map<std::string, V, textHash, std::equal_to<>> map_;
  V* last_ = nullptr;
  std::string_view lastKey_;
};

enum class statEventKind { view, start, step, done, field, partial, complete, other };

statEventKind eventKind(std::string_view e) {
  if (e == "view") return statEventKind::view;
  if (e == "start") return statEventKind::start;
  if (e == "step") return statEventKind::step;
  if (e == "done") return statEventKind::done;
  if (e == "field") return statEventKind::field;
  if (e == "partial") return statEventKind::partial;
  if (e == "complete") return statEventKind::complete;
  return statEventKind::other;
}

constexpr std::size_t kDimensions = 5;

// The dashboard's sums from one pass over the counters of the range: the day
// totals, the breakdowns and the funnel's counts under the filter, and the
// values of each dimension seen under the form and range alone (the
// options), which ignore the version and dimension filters.
class dashboardPass {
 public:
  explicit dashboardPass(const store::StatFilter& f) : version_(f.Version), funnel_(f.FormID > 0) {
    const std::string* filters[] = {&f.Device, &f.Site, &f.Source, &f.Campaign};
    for (std::size_t i = 0; i < 4; ++i) {
      wanted_[i] = *filters[i] == "-" ? std::string() : *filters[i];
      filtered_[i] = !filters[i]->empty();
    }
  }

  void add(const store::StatCell& c) {
    const statEventKind kind = eventKind(c.Event);
    if (kind == statEventKind::other) return;
    const bool broken = kind == statEventKind::view || kind == statEventKind::start ||
                        kind == statEventKind::complete;
    if (c.Version != lastVersion_ || versionText_.empty()) {
      lastVersion_ = c.Version;
      versionText_ = std::to_string(c.Version);
    }
    const std::string_view values[kDimensions] = {versionText_, c.Device, c.Site, c.Source,
                                                  c.Campaign};
    if (broken) {
      for (std::size_t d = 0; d < kDimensions; ++d) {
        std::int64_t& views = seen_[d][values[d]];
        if (kind == statEventKind::view) views += c.N;
      }
    }
    if (!matches(c)) return;
    // Only the dashboard of one form has a funnel.
    if (!funnel_ && (kind == statEventKind::step || kind == statEventKind::done ||
                     kind == statEventKind::field)) {
      return;
    }
    switch (kind) {
      case statEventKind::step:
        targets.step[std::string(c.Target)] += c.N;
        return;
      case statEventKind::done:
        targets.done[std::string(c.Target)] += c.N;
        return;
      case statEventKind::field:
        targets.field[std::string(c.Target)] += c.N;
        return;
      default:
        break;
    }
    totals.add(c.Event, c.N);
    days_[c.Day].add(c.Event, c.N);
    if (c.FormID != lastForm_ || lastFormSums_ == nullptr) {
      lastForm_ = c.FormID;
      lastFormSums_ = &byForm[c.FormID];
    }
    lastFormSums_->add(c.Event, c.N);
    if (!broken) return;
    for (std::size_t d = 0; d < kDimensions; ++d) breakdown_[d][values[d]].add(c.Event, c.N);
  }

  statSums day(const std::string& day) {
    const auto it = days_.entries().find(day);
    return it == days_.entries().end() ? statSums{} : it->second;
  }
  std::vector<statValue> breakdown(std::size_t d) const {
    std::vector<statValue> out;
    for (const auto& [value, sums] : breakdown_[d].entries()) out.push_back({value, sums});
    sortValues(out);
    return out;
  }
  std::vector<std::string> options(std::size_t d) const {
    std::vector<statValue> sorted;
    for (const auto& [value, views] : seen_[d].entries()) {
      statValue v{value, {}};
      v.sums.views = views;
      sorted.push_back(std::move(v));
    }
    sortValues(sorted);
    std::vector<std::string> out;
    for (auto& v : sorted) out.push_back(std::move(v.value));
    return out;
  }

  statSums totals;
  std::unordered_map<std::int64_t, statSums> byForm;
  statTargetSums targets;

 private:
  bool matches(const store::StatCell& c) const {
    if (version_ > 0 && c.Version != version_) return false;
    const std::string_view columns[] = {c.Device, c.Site, c.Source, c.Campaign};
    for (std::size_t i = 0; i < 4; ++i) {
      if (filtered_[i] && columns[i] != wanted_[i]) return false;
    }
    return true;
  }

  int version_;
  bool funnel_;
  std::string wanted_[4];
  bool filtered_[4] = {};
  int lastVersion_ = 0;
  std::string versionText_;
  std::int64_t lastForm_ = 0;
  statSums* lastFormSums_ = nullptr;
  tally<statSums> days_;
  tally<statSums> breakdown_[kDimensions];
  tally<std::int64_t> seen_[kDimensions];
};

}  // namespace

// ---- State ----

std::shared_ptr<const statTargetSet> statTargetCache::find(std::int64_t formID, int version) {
  std::lock_guard lock(mu_);
  auto it = sets_.find({formID, version});
  return it == sets_.end() ? nullptr : it->second;
}

std::uint64_t statTargetCache::epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

void statTargetCache::put(std::int64_t formID, int version,
                          std::shared_ptr<const statTargetSet> set, std::uint64_t seen) {
  std::lock_guard lock(mu_);
  // The version was read before a drop: it may belong to the form that went.
  if (seen != epoch_) return;
  sets_[{formID, version}] = std::move(set);
}

void statTargetCache::dropForm(std::int64_t formID) {
  std::lock_guard lock(mu_);
  ++epoch_;
  std::erase_if(sets_, [&](const auto& entry) { return entry.first.first == formID; });
}

void statTargetCache::clear() {
  std::lock_guard lock(mu_);
  ++epoch_;
  sets_.clear();
}

// ---- Shared pieces ----

void statSums::add(std::string_view event, std::int64_t n) {
  if (event == "view") views += n;
  if (event == "start") starts += n;
  if (event == "partial") partials += n;
  if (event == "complete") completes += n;
}

statEventBody readStatBody(http::Request& r) {
  std::string text;
  char buf[kMaxBeaconBody];
  try {
    while (text.size() < kMaxBeaconBody) {
      const std::size_t n = r.read(buf, kMaxBeaconBody - text.size());
      if (n == 0) break;
      text.append(buf, n);
    }
  } catch (const http::BodyReadError&) {
    return {};
  }
  statEventBody body;
  try {
    json::decode(text, body);
  } catch (const std::exception&) {
    return {};
  }
  return body;
}

std::vector<statValue> groupValues(const std::vector<store::StatRow>& rows) {
  std::vector<statValue> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& r : rows) {
    const auto [it, fresh] = at.try_emplace(r.Key, out.size());
    if (fresh) out.push_back(statValue{r.Key, {}});
    out[it->second].sums.add(r.Event, r.N);
  }
  sortValues(out);
  return out;
}

void Server::count(std::int64_t formID, std::string_view event, std::string_view target,
                   const store::StatDims& dims) {
  try {
    Store.CountStat(formID, event, target, dims);
  } catch (const std::exception& e) {
    // Statistics never fail the request that counts.
    util::logf("stats: {}", e.what());
  }
}

std::shared_ptr<const statTargetSet> Server::targetsOf(std::int64_t formID, int version) {
  if (auto hit = statTargets.find(formID, version)) return hit;
  const std::uint64_t seen = statTargets.epoch();
  forms::Definition def;
  try {
    def = forms::Parse(Store.GetFormVersion(formID, version).Definition.text);
  } catch (const apierr::Error&) {
    // No such version, or a definition the engine refuses: no targets.
    return nullptr;
  } catch (const std::exception& e) {
    util::logf("stats: {}", e.what());
    return nullptr;
  }
  auto set = std::make_shared<statTargetSet>();
  for (const auto& step : def.Steps) {
    set->steps.insert(step.ID);
    for (const auto& field : step.Fields) set->fields.insert(field.ID);
  }
  statTargets.put(formID, version, set, seen);
  return set;
}

statFunnelAnswer Server::statFunnel(const store::Form& form, const store::StatFilter& f,
                                    const statTargetSums& sums) {
  statFunnelAnswer out;
  out.version = form.Version;
  if (f.Version >= 1 && f.Version <= form.Version) out.version = f.Version;
  if (out.version == 0) return out;
  const forms::Definition def =
      forms::Parse(Store.GetFormVersion(form.ID, out.version).Definition.text);
  // Without a version filter the counts of every version add up by id: ids
  // keep their counts for as long as the editor keeps them.
  auto sum = [](const std::unordered_map<std::string, std::int64_t>& of, const std::string& id) {
    auto it = of.find(id);
    return it == of.end() ? std::int64_t{0} : it->second;
  };
  for (const auto& step : def.Steps) {
    statStep s{step.ID, step.Title, step.Name, sum(sums.step, step.ID), sum(sums.done, step.ID),
               {}};
    for (const auto& field : step.Fields) {
      if (field.Type == "hidden" || field.Type == "html") continue;
      s.fields.push_back(
          statField{field.ID, field.Key, field.Label, field.Type, sum(sums.field, field.ID)});
    }
    out.steps.push_back(std::move(s));
  }
  return out;
}

// ---- Beacons ----

namespace {

// A beacon that passed: its published form, its body and the version it
// counts under (the body's when the form has it, else the latest).
struct admittedBeacon {
  store::StatForm form;
  statEventBody body;
  int version = 0;
  store::StatDims dims() const {
    return store::CleanDims(version, body.ctx.d, body.ctx.s, body.ctx.us, body.ctx.uc);
  }
};

// The beacon of the path's form, once the form is published and the limiter
// admits the client under `kind` with `limit`; nothing otherwise. The form
// comes first: requests for keys that no published form has never reach the
// limiter, so they cannot grow its map.
std::optional<admittedBeacon> admit(Server& s, http::Request& r, std::string_view kind, int limit) {
  const std::string key(r.pathValue("key"));
  const auto form = s.Store.StatFormByKey(key);
  if (!form || form->Version == 0) return std::nullopt;
  if (!s.submits.allow(std::string(kind) + "|" + s.limitIP(r) + "|" + key, s.now(), limit)) {
    return std::nullopt;
  }
  admittedBeacon b{*form, readStatBody(r), form->Version};
  if (b.body.version >= 1 && b.body.version <= form->Version) b.version = b.body.version;
  return b;
}

}  // namespace

void Server::publicStart(http::Response& w, http::Request& r) {
  publicHeaders(w);
  w.setStatus(204);
  try {
    const auto b = admit(*this, r, "start", 3 * cfg.SubmitLimit);
    if (!b) return;
    count(b->form.ID, "start", "", b->dims());
  } catch (const std::exception& e) {
    // A beacon never fails visibly.
    util::logf("stats: {}", e.what());
  }
}

void Server::publicEvent(http::Response& w, http::Request& r) {
  publicHeaders(w);
  w.setStatus(204);
  try {
    const auto b = admit(*this, r, "event", 30 * cfg.SubmitLimit);
    if (!b) return;
    const auto targets = targetsOf(b->form.ID, b->version);
    if (!targets) return;
    // Only the events of steps and fields, and only for ids of that version;
    // views, starts and the rest are counted by their own roads.
    const std::string& event = b->body.e;
    const std::string& id = b->body.id;
    const bool known = ((event == "step" || event == "done") && targets->steps.contains(id)) ||
                       (event == "field" && targets->fields.contains(id));
    if (!known) return;
    count(b->form.ID, event, id, b->dims());
  } catch (const std::exception& e) {
    util::logf("stats: {}", e.what());
  }
}

// ---- Dashboard ----

void Server::statsDashboard(http::Response& w, http::Request& r) {
  auto [from, to] = Store.StatRange(kDefaultDays);
  // A value of another shape is ignored; one of the right shape must be a
  // real day.
  if (const std::string v = r.queryValue("from"); dayShaped(v)) from = v;
  if (const std::string v = r.queryValue("to"); dayShaped(v)) to = v;
  const auto first = calendarDay(from);
  const auto last = calendarDay(to);
  if (!first || !last || *last < *first || (*last - *first).count() > kMaxDays) {
    throw http::HttpError(400, "stats.rangeInvalid",
                          "the date range is invalid (at most 366 days)");
  }

  store::StatFilter f;
  f.From = from;
  f.To = to;
  f.Version = util::decimal<int>(r.queryValue("version"), util::PlusSign::Allowed).value_or(0);
  std::optional<store::Form> form;
  if (const auto id =
          util::decimal<std::int64_t>(r.queryValue("form"), util::PlusSign::Allowed).value_or(0);
      id > 0) {
    form = Store.GetForm(id);
    f.FormID = id;
  }
  // The dimension filters go to the query as given: they select among
  // values that were cleaned when counted.
  f.Device = r.queryValue("device");
  f.Site = r.queryValue("site");
  f.Source = r.queryValue("source");
  f.Campaign = r.queryValue("campaign");

  dashboardAnswer out;
  out.from = from;
  out.to = to;
  // One pass over the counters of the form (or all forms) and the range
  // gives every figure: the filter is applied while summing, and the
  // options, which ignore it, come from the same rows.
  dashboardPass pass(f);
  Store.EachStatCount(f.FormID, from, to, [&](const store::StatCell& c) { pass.add(c); });
  out.totals = pass.totals;
  for (sys_days d = *first; d <= *last; d += days(1)) {
    std::string text = dayText(d);
    statSums sums = pass.day(text);
    out.days.push_back(statDay{std::move(text), sums});
  }
  // The dimensions in their order: version, device, site, source, campaign.
  std::size_t d = 0;
  for (const auto& [dim, column] : store::statBreakdownColumns) {
    const std::string name(dim);
    out.breakdown[name] = pass.breakdown(d);
    out.options[name] = pass.options(d);
    ++d;
  }

  if (form) {
    out.funnel = statFunnel(*form, f, pass.targets);
  } else {
    out.forms.emplace();
    for (const auto& each : Store.ListForms()) {
      const auto it = pass.byForm.find(each.ID);
      out.forms->push_back(statFormRow{each.ID, each.Key, each.Name,
                                       it == pass.byForm.end() ? statSums{} : it->second});
    }
  }
  http::writeJSON(w, 200, out);
}

void Server::formStats(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(r);
  int n = util::decimal<int>(r.queryValue("days"), util::PlusSign::Allowed).value_or(0);
  if (n < 1 || n > kMaxDays) n = kDefaultDays;
  formStatsAnswer out;
  out.days = Store.FormStats(form.ID, n);
  for (const auto& d : out.days) {
    out.total.Views += d.Views;
    out.total.Starts += d.Starts;
    out.total.Partials += d.Partials;
    out.total.Completes += d.Completes;
  }
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
