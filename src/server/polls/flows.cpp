// The workflows of date findings: the start kinds "poll-vote",
// "poll-vote-changed" and "poll-fixed" with the payload they hand over (the
// date finding, the vote with its personal links, the dates with the vote's
// answers, the attached form's answers), the attached form's own workflows
// for the submission behind a vote, and the sample of test runs. The jobs of
// a vote are written in the vote's own transaction (votes.cpp); the live
// calls of an attached form are live.cpp.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/votes.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "server/workflows/triggers.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/tz.hpp"
#include "workflows/queue.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// The wall-clock time of a day and HH:MM in the zone as RFC 3339 with the
// zone's offset then; nothing when day or time do not read.
std::optional<std::string> zonedTime(std::string_view day, std::string_view hhmm,
                                     std::string_view zone) {
  const auto d = calendarDay(day);
  // The digit arithmetic below reads hhmm[0] to hhmm[4] unchecked, so it relies on timeOfDay
  // having turned down anything that is not HH:MM.
  if (!d || !timeOfDay(hhmm)) return std::nullopt;
  const std::chrono::year_month_day ymd(*d);
  util::LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  t.minute = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  const std::int64_t at = util::unixOfLocal(t, zone);
  // The wall clock of that instant, which differs from the one asked for
  // only inside a daylight-saving gap.
  const util::LocalTime l = util::localIn(at, zone);
  const std::chrono::sys_days ld{std::chrono::year(l.year) / std::chrono::month(l.month) /
                                 std::chrono::day(l.day)};
  // Counts the local clock reading as if it were UTC, so that its distance from the real instant
  // is the zone's offset. 12:00 in a zone two hours ahead is the instant 10:00 UTC: wall - at is
  // 7200 seconds, offset 120 minutes, printed as +02:00.
  const std::int64_t wall = std::chrono::sys_seconds(ld).time_since_epoch().count() +
                            l.hour * 3600 + l.minute * 60 + l.second;
  const std::int64_t offset = (wall - at) / 60;
  // The sign is split off before dividing, or each half would carry its own minus: -210 minutes
  // becomes '-', 210 / 60 = 3 and 210 % 60 = 30, thus -03:30. The time printed is l, not t, so
  // that it and the offset belong to the same instant.
  const std::int64_t off = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", l.year, l.month, l.day,
                     l.hour, l.minute, l.second, offset < 0 ? '-' : '+', off / 60, off % 60);
}

// The stored dates; none when they do not read.
std::vector<pollSlot> slotsOf(const store::Poll& p) {
  std::vector<pollSlot> slots;
  try {
    json::decode(p.Slots.text, slots);
  } catch (const json::DecodeError&) {
    // Dates decoded before the error are dropped too, so callers see the whole list or none of it.
    return {};
  }
  return slots;
}

// The stored answers of a vote as an object; empty when they do not read.
bj::object answersOf(const store::PollVote& v) {
  boost::system::error_code ec;
  bj::value a = json::parse(v.Answers.text, ec);
  // With an empty object, pollPayloadWith reports "no" for each date.
  if (ec || !a.is_object()) return {};
  return std::move(a.as_object());
}

// Takes off all trailing slashes, since the paths added later begin with their own. An empty base
// stays empty.
std::string trimmedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// The result is empty only for a null slot. Callers that pass the address of a real slot
// dereference it without a check, so a new early return here would break them.
std::optional<bj::object> slotInfo(const store::Poll& p, const pollSlot* s) {
  if (s == nullptr) return std::nullopt;
  // A date without an end day ends on its first day, so "end_date" is always filled.
  const std::string& endDate = s->EndDate.empty() ? s->Date : s->EndDate;
  bj::object o{{"id", s->ID},       {"date", s->Date}, {"end_date", endDate},
               {"start", s->Start}, {"end", s->End},   {"all_day", s->Start.empty()}};
  // An end time counts only together with a start time. A date from 22:00 to 01:00 with the next
  // day as EndDate gets its "ends_at" on that next day. A time that does not read leaves its key
  // out instead of setting it to null.
  if (!s->Start.empty()) {
    if (auto at = zonedTime(s->Date, s->Start, p.TimeZone)) o["starts_at"] = *at;
    if (!s->End.empty()) {
      if (auto at = zonedTime(endDate, s->End, p.TimeZone)) o["ends_at"] = *at;
    }
  }
  return o;
}

std::string Server::voteEditURL(std::string_view base, std::string_view voteID) {
  // editLinkAt puts the token behind a '#', the part of an address that a browser keeps out of its
  // request.
  return editLinkAt(base, voteID, voteToken(voteID));
}

bj::object Server::votePayload(std::string_view formKey, const store::Submission& s,
                               const store::PollVote& v) {
  const std::string base = trimmedBase(flowBase(nullptr));
  bj::object out = payloadAt(base, formKey, s);
  // The pointers lead into `out`, so the link is added in place. A payload without a "meta" object
  // holding a "poll" object goes out unchanged.
  if (bj::value* meta = out.if_contains("meta"); meta != nullptr && meta->is_object()) {
    if (bj::value* poll = meta->as_object().if_contains("poll");
        poll != nullptr && poll->is_object()) {
      poll->as_object()["edit_url"] = voteEditURL(base, v.ID);
    }
  }
  return out;
}

bj::object Server::pollPayload(const store::Poll& p, const store::PollVote& v) {
  // Holds key and submission together, so the form part is either complete or absent. It stays
  // empty when the vote has no submission, or when the submission or its form is not found.
  std::optional<std::pair<std::string, store::Submission>> form;
  if (!v.SubmissionID.empty()) {
    try {
      if (auto s = Store.FindSubmission(v.SubmissionID)) {
        if (auto f = Store.FindForm(s->FormID)) form.emplace(f->Key, std::move(*s));
      }
    } catch (const std::exception& e) {
      // The payload goes without the form's answers rather than not at all.
      util::logf("poll {}: answers of vote {}: {}", p.ID, v.ID, e.what());
    }
  }
  // Both the pointer and the view of the key last only for this call, so pollPayloadWith must not
  // keep them.
  return pollPayloadWith(p, v, form ? &form->second : nullptr, form ? form->first : "");
}

bj::object Server::pollPayloadWith(const store::Poll& p, const store::PollVote& v,
                                   const store::Submission* s, std::string_view formKey) {
  const std::string base = trimmedBase(flowBase(nullptr));
  const pollState st = stateOf(p);
  const bj::object answers = answersOf(v);

  bj::array dates;
  // Goes by the poll's dates, not by the answers: an answer to a date no longer in the list is
  // left out. With dates a, b, c and the answers a = "yes", b = "", the result is yes, no, no.
  for (const pollSlot& slot : slotsOf(p)) {
    bj::object d = *slotInfo(p, &slot);
    std::string answer = "no";
    if (const bj::value* a = answers.if_contains(slot.ID); a != nullptr && a->is_string()) {
      if (!a->get_string().empty()) answer = a->get_string();
    }
    d["answer"] = answer;
    dates.push_back(std::move(d));
  }

  bj::value icsURL = nullptr;
  // Until a date is fixed there is no event to fetch, so "ics_url" and "final" both stay null. The
  // key is derived from this vote's id and fits no other vote's file.
  if (st.final) {
    icsURL = fmt::format("{}/api/v1/public/votes/{}/event.ics?k={}", base, v.ID,
                         icsKey(submitSecret(), v.ID));
  }
  bj::value fixedDate = nullptr;
  if (st.final) fixedDate = *slotInfo(p, &*st.final);

  return bj::object{
      {"poll", bj::object{{"id", p.ID},
                          {"name", p.Name},
                          {"description", p.Description},
                          {"location", p.Location},
                          {"timezone", p.TimeZone},
                          {"status", st.state},
                          {"final", std::move(fixedDate)}}},
      {"vote", bj::object{{"id", v.ID},
                          {"name", v.Name},
                          {"email", v.Email},
                          {"comment", v.Comment},
                          {"created_at", util::rfc3339UTC(v.CreatedAt)},
                          {"updated_at", util::rfc3339UTC(v.UpdatedAt)},
                          {"edit_url", voteEditURL(base, v.ID)},
                          {"ics_url", std::move(icsURL)}}},
      {"dates", std::move(dates)},
      {"form", s != nullptr ? bj::value(votePayload(formKey, *s, v)) : bj::value(nullptr)}};
}

std::vector<flowStart> Server::pollFlowStarts(std::string_view kind, std::int64_t pollID) {
  // Without a queue no job could be written, so no starts are looked up.
  if (!queue) return {};
  return flowStartsFor(kind, std::to_string(pollID));
}

void Server::voteSubmissionFlows(store::Tx& tx, const std::vector<flowStart>& starts,
                                 const pollForm& pf, const store::Submission& s,
                                 const store::PollVote& v, std::string_view kind) {
  // Returns before the payload is built, which is wasted work when no workflow listens.
  if (starts.empty()) return;
  triggerFlows(tx, starts, kind, votePayload(pf.f.Key, s, v));
}

void Server::triggerPollFlows(std::string_view kind, const store::Poll& p,
                              const std::vector<bj::value>& payloads) {
  enqueueFlows(pollFlowStarts(kind, p.ID), kind, payloads);
}

void Server::startFixedFlows(std::int64_t pollID) {
  std::optional<store::Poll> p;
  std::vector<store::PollVote> votes;
  try {
    p = Store.FindPoll(pollID);
    if (!p) return;
    votes = Store.ListPollVotes(pollID);
  } catch (const std::exception& e) {
    util::logf("poll {}: votes: {}", pollID, e.what());
    return;
  }
  // Checked before the payloads are built, because each one may load a submission and a form: 200
  // votes can mean 400 lookups. triggerPollFlows looks the starts up again for itself.
  if (votes.empty() || pollFlowStarts("poll-fixed", pollID).empty()) return;
  std::vector<bj::value> payloads;
  payloads.reserve(votes.size());
  for (const store::PollVote& v : votes) payloads.emplace_back(pollPayload(*p, v));
  triggerPollFlows("poll-fixed", *p, payloads);
}

bj::value Server::samplePollPayload(const workflows::Node& start) {
  std::vector<store::Poll> polls;
  try {
    const std::string want = start.Str("poll");
    // A number selects that one poll, anything else all polls. A number that matches no poll
    // leaves the list empty and leads to the fixed sample.
    if (const auto id = util::decimal<std::int64_t>(want)) {
      if (auto p = Store.FindPoll(*id)) polls.push_back(std::move(*p));
    } else {
      polls = Store.ListPolls();
    }
  } catch (const std::exception& e) {
    // A sample is a convenience: the fixed one below stands in.
    util::logf("flow sample: reading polls: {}", e.what());
    polls.clear();
  }
  // Points into `polls`, which must not change from here on. It is set together with `latest`, so
  // a found vote always has its poll.
  const store::Poll* poll = nullptr;
  std::optional<store::PollVote> latest;
  for (const store::Poll& p : polls) {
    std::vector<store::PollVote> votes;
    try {
      votes = Store.ListPollVotes(p.ID);
    } catch (const std::exception& e) {
      util::logf("flow sample: reading votes of poll {}: {}", p.ID, e.what());
      // A poll whose votes cannot be read is passed over, and the others still compete.
      continue;
    }
    for (store::PollVote& v : votes) {
      // The most recently updated vote of all listed polls wins. On a tie the first one found
      // stays: of 50, 80, 80 it is the second.
      if (!latest || v.UpdatedAt > latest->UpdatedAt) {
        latest = std::move(v);
        poll = &p;
      }
    }
  }
  if (latest) return pollPayload(*poll, *latest);
  // Has the same four top-level keys as a real payload, but "vote" and "dates" are empty, so their
  // inner fields are missing in a test run.
  return bj::object{
      {"form", nullptr},
      {"poll", bj::object{{"final", nullptr}, {"id", 0}, {"name", ""}, {"status", "open"}}},
      {"vote", bj::object{}},
      {"dates", bj::array{}}};
}

}  // namespace velmora::server
