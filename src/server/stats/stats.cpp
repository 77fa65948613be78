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
#include "server/server.hpp"
#include "server/submissions/protect.hpp"
#include "store/store.hpp"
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
  std::sort(out.begin(), out.end(), [](const statValue& a, const statValue& b) {
    if (a.sums.views != b.sums.views) return a.sums.views > b.sums.views;
    return a.value < b.value;
  });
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

statFunnelAnswer Server::statFunnel(const store::Form& form, const store::StatFilter& f) {
  statFunnelAnswer out;
  out.version = form.Version;
  if (f.Version >= 1 && f.Version <= form.Version) out.version = f.Version;
  if (out.version == 0) return out;
  const forms::Definition def =
      forms::Parse(Store.GetFormVersion(form.ID, out.version).Definition.text);
  // Without a version filter the counts of every version add up by id: ids
  // keep their counts for as long as the editor keeps them.
  std::map<std::pair<std::string, std::string>, std::int64_t> sums;
  for (const auto& r : Store.StatTargets(f)) sums[{r.Event, r.Key}] += r.N;
  auto sum = [&](const char* event, const std::string& id) {
    auto it = sums.find({event, id});
    return it == sums.end() ? 0 : it->second;
  };
  for (const auto& step : def.Steps) {
    statStep s{step.ID, step.Title, step.Name, sum("step", step.ID), sum("done", step.ID), {}};
    for (const auto& field : step.Fields) {
      if (field.Type == "hidden" || field.Type == "html") continue;
      s.fields.push_back(
          statField{field.ID, field.Key, field.Label, field.Type, sum("field", field.ID)});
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
  f.Version = decimal<int>(r.queryValue("version")).value_or(0);
  std::optional<store::Form> form;
  if (const auto id = decimal<std::int64_t>(r.queryValue("form")).value_or(0); id > 0) {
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
  std::map<std::string, statSums> byDay;
  std::map<std::int64_t, statSums> byForm;
  for (const auto& row : Store.StatDays(f)) {
    out.totals.add(row.Event, row.N);
    byDay[row.Day].add(row.Event, row.N);
    byForm[row.FormID].add(row.Event, row.N);
  }
  for (sys_days d = *first; d <= *last; d += days(1)) {
    const std::string text = dayText(d);
    out.days.push_back(statDay{text, byDay[text]});
  }

  store::StatFilter seen;
  seen.FormID = f.FormID;
  seen.From = from;
  seen.To = to;
  // The dimensions in their order: version, device, site, source, campaign.
  for (const auto& [dim, column] : store::statBreakdownColumns) {
    const std::string name(dim);
    out.breakdown[name] = groupValues(Store.StatBreakdown(dim, f));
    auto& values = out.options[name];
    for (auto& v : groupValues(Store.StatBreakdown(dim, seen)))
      values.push_back(std::move(v.value));
  }

  if (form) {
    out.funnel = statFunnel(*form, f);
  } else {
    out.forms.emplace();
    for (const auto& each : Store.ListForms()) {
      out.forms->push_back(statFormRow{each.ID, each.Key, each.Name, byForm[each.ID]});
    }
  }
  http::writeJSON(w, 200, out);
}

void Server::formStats(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(w, r);
  int n = decimal<int>(r.queryValue("days")).value_or(0);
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
