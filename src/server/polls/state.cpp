// What a date finding allows at each moment, and when it goes: deadlines
// read in the date finding's own zone, the effective state that follows from
// the stored status, the deadlines and the attached form, the moment from
// which it counts as closed, its planned deletion, the deletion itself with
// everything that hangs on it, and the retention pass. Fixing, closing and
// reopening are the administration's; this file only reads their result.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "server/common.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/tz.hpp"

namespace velmora::server {
namespace {

std::int64_t unixNow(const Server& s) {
  return std::chrono::duration_cast<std::chrono::seconds>(s.now().time_since_epoch()).count();
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A day YYYY-MM-DD as a local time at its midnight, or nothing.
std::optional<util::LocalTime> dayText(std::string_view s) {
  const auto days = calendarDay(s);
  if (!days) return std::nullopt;
  const std::chrono::year_month_day day{*days};
  util::LocalTime t;
  t.year = static_cast<int>(day.year());
  t.month = static_cast<unsigned>(day.month());
  t.day = static_cast<unsigned>(day.day());
  return t;
}

}  // namespace

pollSettings settingsOf(const store::Poll& p) {
  pollSettings s;
  try {
    json::decode(p.Settings.text, s);
  } catch (const json::DecodeError&) {
    return {};
  }
  return s;
}

std::optional<std::int64_t> deadlineAt(std::string_view text, std::string_view zone) {
  if (text.size() != 16 || text[10] != 'T' || text[13] != ':') return std::nullopt;
  auto t = dayText(text.substr(0, 10));
  if (!t || !digits(text.substr(11, 2)) || !digits(text.substr(14, 2))) return std::nullopt;
  t->hour = (text[11] - '0') * 10 + (text[12] - '0');
  t->minute = (text[14] - '0') * 10 + (text[15] - '0');
  if (t->hour > 23 || t->minute > 59) return std::nullopt;
  return util::unixOfLocal(*t, zone);
}

// ---- Attached forms ----

std::pair<std::optional<pollForm>, std::string> Server::pollFormByID(std::int64_t formID) {
  // Only a missing form or version, or a definition that does not parse,
  // means "unknown": a failed read is thrown, so that the retention pass
  // never takes it for a form that is gone.
  auto found = Store.FindForm(formID);
  if (!found) return {std::nullopt, "poll.formUnknown"};
  store::Form f = std::move(*found);
  if (f.Version == 0) return {std::nullopt, "poll.formUnpublished"};
  const auto published = Store.FindFormVersion(f.ID, f.Version);
  if (!published) return {std::nullopt, "poll.formUnknown"};
  forms::Definition d;
  try {
    d = forms::Parse(published->Definition.text);
  } catch (const std::exception&) {
    return {std::nullopt, "poll.formUnknown"};
  }
  if (!d.Settings.PollOnly()) return {std::nullopt, "poll.formNotPollOnly"};
  const int version = f.Version;
  return {pollForm{std::move(f), std::move(d), version}, ""};
}

std::optional<pollForm> Server::formForPoll(const store::Poll& p) {
  const std::int64_t id = settingsOf(p).Form;
  if (id == 0) return std::nullopt;
  return pollFormByID(id).first;
}

void Server::dropVoteSubmissions(const std::vector<std::string>& ids, std::string_view reason,
                                 std::string_view by) {
  for (const std::string& id : ids) {
    if (!store::ValidID(id, "s_")) continue;
    std::int64_t formID = 0;
    try {
      formID = Store.GetSubmission(id).FormID;
    } catch (const std::exception&) {
      continue;
    }
    try {
      removeFiles(Store.DeleteSubmissions(formID, {id}, reason, by));
    } catch (const std::exception& e) {
      util::logf("poll: delete submission of vote: {}", e.what());
    }
  }
}

// ---- State ----

bool Server::deadlinePassed(const store::Poll& p, std::string_view deadline) {
  const auto at = deadlineAt(deadline, p.TimeZone);
  return at && unixNow(*this) >= *at;
}

pollState Server::stateOf(const store::Poll& p) {
  return stateWith(p, settingsOf(p), formForPoll(p).has_value());
}

pollState Server::stateWith(const store::Poll& p, const pollSettings& s, bool form) {
  pollState st;
  st.final = slotByID(p, p.FinalSlot);
  if (p.Status == "fixed") {
    const bool formOpen = form && !deadlinePassed(p, s.FormUntil);
    st.state = (form && !formOpen) ? "closed" : "fixed";
    st.form_open = formOpen;
  } else if (p.Status == "closed") {
    st.state = "closed";
  } else if (deadlinePassed(p, s.VoteUntil)) {
    st.state = "ended";
    st.form_open = form;
  } else {
    st.state = "open";
    st.can_vote = st.dates_open = st.form_open = true;
  }
  return st;
}

store::Poll& Server::withState(store::Poll& p) {
  const pollSettings s = settingsOf(p);
  const bool form = formForPoll(p).has_value();
  p.State = stateWith(p, s, form).state;
  p.DeleteAt = deleteAtWith(p, s, form);
  return p;
}

std::int64_t Server::pollClosedAt(const store::Poll& p) {
  return closedAtWith(p, settingsOf(p), formForPoll(p).has_value());
}

std::int64_t Server::closedAtWith(const store::Poll& p, const pollSettings& s, bool form) {
  // A row without a status time (migrated or restored) counts as closed
  // since the first second.
  if (p.Status == "closed" || (p.Status == "fixed" && !form)) {
    return std::max<std::int64_t>(p.StatusAt, 1);
  }
  if (p.Status != "fixed") return 0;
  if (!deadlinePassed(p, s.FormUntil)) return 0;
  return *deadlineAt(s.FormUntil, p.TimeZone);
}

std::int64_t Server::pollDeleteAt(const store::Poll& p) {
  return deleteAtWith(p, settingsOf(p), formForPoll(p).has_value());
}

std::int64_t Server::deleteAtWith(const store::Poll& p, const pollSettings& s, bool form) {
  const int days = s.retention();
  const std::int64_t closed = closedAtWith(p, s, form);
  if (days <= 0 || closed == 0) return 0;
  std::int64_t base = closed;
  if (const auto final = slotByID(p, p.FinalSlot)) {
    // Never before the fixed date is over: the local midnight after its
    // last day.
    if (auto last = dayText(final->EndDate.empty() ? final->Date : final->EndDate)) {
      last->day += 1;
      base = std::max(base, util::unixOfLocal(*last, p.TimeZone));
    }
  }
  return util::addLocalDays(base, p.TimeZone, days);
}

// ---- Deletion and retention ----

void Server::removePoll(const store::Poll& p, std::string_view reason, std::string_view by) {
  std::vector<std::string> submissions;
  for (auto& [vote, sub] : Store.PollSubmissions(p.ID)) submissions.push_back(sub);
  Store.DeletePoll(p.ID);
  try {
    Store.DeleteSchedStats("poll", p.ID);
  } catch (const std::exception& e) {
    util::logf("poll {}: statistics: {}", p.ID, e.what());
  }
  dropVoteSubmissions(submissions, reason, by);
  try {
    Store.LogPollDeletion(p, reason, by);
  } catch (const std::exception& e) {
    util::logf("poll {}: deletion log: {}", p.ID, e.what());
  }
}

std::int64_t Server::purgePolls() {
  std::vector<store::Poll> polls;
  try {
    polls = Store.ListPolls();
  } catch (const std::exception& e) {
    util::logf("poll retention: {}", e.what());
    return 0;
  }
  // Many date findings share few forms: each attached form is read once per
  // pass.
  std::unordered_map<std::int64_t, bool> usable;
  const std::int64_t now = unixNow(*this);
  std::int64_t count = 0;
  for (const store::Poll& p : polls) {
    const pollSettings s = settingsOf(p);
    bool form = false;
    if (s.Form != 0) {
      auto [it, fresh] = usable.try_emplace(s.Form, false);
      if (fresh) it->second = pollFormByID(s.Form).first.has_value();
      form = it->second;
    }
    const std::int64_t planned = deleteAtWith(p, s, form);
    if (planned <= 0 || now < planned) continue;
    try {
      removePoll(p, "retention", "");
      ++count;
    } catch (const std::exception& e) {
      util::logf("poll {}: retention: {}", p.ID, e.what());
    }
  }
  try {
    Store.PurgePollLog();
  } catch (const std::exception& e) {
    util::logf("poll log retention: {}", e.what());
  }
  return count;
}

store::Poll Server::pollFromPath(http::Response&, http::Request& r) {
  return Store.GetPoll(http::pathID(r, "id"));
}

void Server::listPollDeletions(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListPollDeletions(200));
}

}  // namespace velmora::server
