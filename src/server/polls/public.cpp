// The participants' road into a date finding up to the casting of a vote:
// the page, opening a date finding by its link (rate limit, password with its
// own limit, proof of an own vote), opening a vote by its edit link, the
// token that makes an edit link, and the answer the page is built from with
// what a participant may see of the other votes. Casting and changing votes,
// live calls and calendar files build on the openers here.
//
// None of these routes pass the access wrapper and none send CORS headers:
// a date finding cannot be embedded in another site. They protect themselves
// with the link token, the vote token, the password and the rate limits.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "assets/tree.hpp"
#include "http/respond.hpp"
#include "http/static.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/limiter.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/stats/stats.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

// What a vote token signs before the vote id. The other capability tokens
// (continue links, bookings, calendar keys) sign labels of their own, so none
// passes for another. Edit links already mailed carry tokens made with it:
// never change it.
constexpr std::string_view kVoteTokenLabel = "vote:";

// The start-token scope of a date finding is this prefix and its id; a form
// key never holds a colon, so the scope never names a form. Pages already
// open carry tokens of it: never change it.
constexpr std::string_view kPollScopePrefix = "poll:";

// The limiter keys: the shared bucket of every public date-finding route,
// and the wrong passwords of one address at one date finding.
constexpr std::string_view kPollLimitPrefix = "poll|";
constexpr std::string_view kPasswordLimitPrefix = "pollpw|";

// Wrong passwords allowed per address and date finding within the
// limiter's window.
constexpr int kMaxWrongPasswords = 10;

// The bodies of the public routes are small: a password, a vote's
// credentials and the statistics dimensions.
constexpr std::int64_t kMaxPollBody = 4096;

// A link token: 22 characters of the URL-safe Base64 alphabet.
bool linkToken(std::string_view token) {
  if (token.size() != 22) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void pollNotFound(http::Response& w) {
  http::writeCode(w, 404, "poll.notFound", "this date finding does not exist (any more)");
}

void voteGone(http::Response& w) {
  http::writeCode(w, 404, "poll.voteGone", "this edit link is no longer valid");
}

// A failed read is answered like a missing row, so an answer never tells
// which link tokens or votes exist; a fault of the database is still logged.
void logUnlessMissing(std::string_view what, const std::exception& e) {
  if (!apierr::hasCode(e, "common.notFound")) util::logf("{}: {}", what, e.what());
}

// The answers of a vote, date id to answer text; unreadable answers, or any
// that are not texts, count as none.
boost::json::object answersOf(std::string_view text) {
  boost::json::value parsed;
  try {
    parsed = json::parseFirst(text);
  } catch (const json::DecodeError&) {
    return {};
  }
  boost::json::object* o = parsed.if_object();
  if (o == nullptr) return {};
  for (const auto& kv : *o) {
    if (!kv.value().is_string()) return {};
  }
  return std::move(*o);
}

// The body of POST /api/v1/public/polls/{token}.
struct publicPollBody {
  std::string Password;
  std::optional<voteCreds> Vote;
  std::optional<statCtx> Ctx;
};

constexpr auto jsonFields(const publicPollBody*) {
  using json::field;
  return std::tuple{field("password", &publicPollBody::Password),
                    field("vote", &publicPollBody::Vote), field("ctx", &publicPollBody::Ctx)};
}

// The body of POST /api/v1/public/votes/{vid}.
struct publicVoteBody {
  std::string Token;
};

constexpr auto jsonFields(const publicVoteBody*) {
  using json::field;
  return std::tuple{field("token", &publicVoteBody::Token)};
}

}  // namespace

std::string pollStartScope(std::int64_t pollID) {
  return std::string(kPollScopePrefix) + std::to_string(pollID);
}

// ---- Openers ----

std::string Server::voteToken(std::string_view voteID) {
  return labelledToken(kVoteTokenLabel, voteID);
}

std::optional<store::PollVote> Server::ownVote(const std::optional<voteCreds>& creds,
                                               std::int64_t pollID) {
  if (!creds || !store::ValidID(creds->ID, "v_")) return std::nullopt;
  if (!util::constantTimeEqual(voteToken(creds->ID), creds->Token)) return std::nullopt;
  std::optional<store::PollVote> v;
  try {
    v = Store.GetPollVote(creds->ID);
  } catch (const std::exception& e) {
    logUnlessMissing("own vote", e);
    return std::nullopt;
  }
  if (pollID != 0 && v->PollID != pollID) return std::nullopt;
  return v;
}

bool Server::pollLimited(http::Response& w, http::Request& r) {
  // One allowance per address for every public route that opens a date
  // finding or an edit link, whatever it names: six times the submission
  // limit. It is counted before anything is read, so guessing tokens costs
  // a step of it each.
  if (submits.allow(std::string(kPollLimitPrefix) + limitIP(r), now(), 6 * cfg.SubmitLimit)) {
    return false;
  }
  http::writeCode(w, 429, "poll.tooMany", "too many requests – please try again later");
  return true;
}

std::optional<openedPoll> Server::openPoll(http::Response& w, http::Request& r,
                                           std::string_view password,
                                           const std::optional<voteCreds>& creds) {
  const std::string_view token = r.pathValue("token");
  if (pollLimited(w, r)) return std::nullopt;
  if (!linkToken(token)) {
    pollNotFound(w);
    return std::nullopt;
  }
  openedPoll out;
  try {
    out.poll = Store.GetPollByToken(token);
  } catch (const std::exception& e) {
    logUnlessMissing("open date finding", e);
    pollNotFound(w);
    return std::nullopt;
  }
  out.own = ownVote(creds, out.poll.ID);
  if (!out.poll.HasPassword || out.own) return out;

  // The guard is looked at before the password, so that even the right one
  // is refused while the address has used up its wrong tries.
  const std::string guard =
      std::string(kPasswordLimitPrefix) + limitIP(r) + "|" + std::to_string(out.poll.ID);
  if (submits.full(guard, now(), kMaxWrongPasswords)) {
    http::writeCode(w, 429, "poll.tooMany", "too many wrong passwords – please try again later");
    return std::nullopt;
  }
  if (password.empty()) {
    http::writeCode(w, 401, "poll.passwordRequired", "this poll is protected by a password");
    return std::nullopt;
  }
  // The try is counted as wrong before the comparison and given back when it
  // proves right: checking and counting after bcrypt would let a burst of
  // parallel tries all pass the check above.
  const auto at = now();
  if (!submits.allow(guard, at, kMaxWrongPasswords)) {
    http::writeCode(w, 429, "poll.tooMany", "too many wrong passwords – please try again later");
    return std::nullopt;
  }
  bool matches = false;
  try {
    matches = pollPasswordMatches(out.poll.PasswordHash, password);
  } catch (...) {
    submits.takeBack(guard, at);
    throw;
  }
  if (!matches) {
    http::writeCode(w, 401, "poll.passwordWrong", "wrong password");
    return std::nullopt;
  }
  submits.takeBack(guard, at);
  return out;
}

std::optional<openedPoll> Server::voteByLink(http::Response& w, http::Request& r,
                                             std::string_view token) {
  if (pollLimited(w, r)) return std::nullopt;
  openedPoll out;
  out.own = ownVote(voteCreds{std::string(r.pathValue("vid")), std::string(token)}, 0);
  if (!out.own) {
    voteGone(w);
    return std::nullopt;
  }
  try {
    out.poll = Store.GetPoll(out.own->PollID);
  } catch (const std::exception& e) {
    logUnlessMissing("open edit link", e);
    voteGone(w);
    return std::nullopt;
  }
  return out;
}

// ---- The answer of a date finding ----

// ---- What the answers reuse ----

namespace {

// The most bytes the written pieces of all date findings may hold.
constexpr std::size_t kMaxAnswerCacheBytes = 64 * 1024 * 1024;

}  // namespace

pollAnswerCache::Entry& pollAnswerCache::entryFor(std::int64_t pollID, std::size_t bytes) {
  if (bytes_ + bytes > kMaxAnswerCacheBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  return entries_[pollID];
}

std::shared_ptr<const std::string> pollAnswerCache::slots(std::int64_t pollID,
                                                          std::string_view stored) {
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(pollID);
    if (it != entries_.end() && it->second.slots && it->second.stored == stored) {
      return it->second.slots;
    }
  }
  std::vector<pollSlot> slots;
  try {
    json::decode(stored, slots);
  } catch (const json::DecodeError&) {
    slots.clear();
  }
  // Written as a dynamic value, as the answer always wrote them: the members
  // of each date in byte order.
  auto out = std::make_shared<std::string>();
  json::Writer(*out).value(json::parseFirst(json::encode(slots)));
  std::lock_guard lock(mu_);
  Entry& e = entryFor(pollID, stored.size() + out->size());
  if (e.slots) bytes_ -= e.stored.size() + e.slots->size();
  e.stored = stored;
  e.slots = out;
  bytes_ += e.stored.size() + out->size();
  return out;
}

std::shared_ptr<const std::string> pollAnswerCache::results(std::int64_t pollID, std::int64_t stamp,
                                                            bool names) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(pollID);
  if (it == entries_.end() || !it->second.results) return nullptr;
  if (it->second.stamp != stamp || it->second.names != names) return nullptr;
  return it->second.results;
}

void pollAnswerCache::keepResults(std::int64_t pollID, std::int64_t stamp, bool names,
                                  std::shared_ptr<const std::string> written) {
  std::lock_guard lock(mu_);
  Entry& e = entryFor(pollID, written->size());
  if (e.results) bytes_ -= e.results->size();
  bytes_ += written->size();
  e.stamp = stamp;
  e.names = names;
  e.results = std::move(written);
}

pollAnswer Server::pollData(const http::Request& r, const store::Poll& p,
                            const std::optional<store::PollVote>& own) {
  const pollSettings s = settingsOf(p);
  const std::optional<pollForm> form = formForPoll(p);
  const pollState st = stateWith(p, s, form.has_value());

  pollAnswer out;
  out.name = p.Name;
  out.description = p.Description;
  out.location = p.Location;
  out.timezone = p.TimeZone;
  out.lang = p.Lang;
  out.slots.text = pollAnswers.slots(p.ID, p.Slots.text);
  out.maybe = s.Maybe;
  out.status = st.state;
  if (st.final) out.final = json::parseFirst(json::encode(*st.final));
  out.can_vote = st.can_vote;
  out.dates_open = st.dates_open;
  out.form_open = st.form_open;
  out.vote_until = s.VoteUntil;
  out.form_until = s.FormUntil;
  out.visibility = s.visibility();
  out.results_always = s.ResultsAlways;
  out.started = startToken(pollStartScope(p.ID), now());
  out.theme = themeFor(r, s.Theme);
  if (form) out.form = json::parseFirst(json::encode(publicPollForm(r, *form)));

  if (own) {
    boost::json::object o;
    // The calendar link only while a date is fixed, closed or not; a reopened
    // date finding has none.
    if (st.final && p.Status != "open") {
      o["ics_url"] =
          "/api/v1/public/votes/" + own->ID + "/event.ics?k=" + icsKey(submitSecret(), own->ID);
    } else {
      o["ics_url"] = nullptr;
    }
    o["id"] = own->ID;
    o["token"] = voteToken(own->ID);
    o["name"] = own->Name;
    o["email"] = own->Email;
    o["comment"] = own->Comment;
    boost::json::value answers;
    try {
      answers = json::parseFirst(own->Answers.text);
    } catch (const json::DecodeError&) {
      answers = boost::json::object();
    }
    o["answers"] = std::move(answers);
    if (form) {
      if (auto mine = ownFormAnswers(*form, own->SubmissionID)) o["form"] = std::move(*mine);
    }
    out.own = std::move(o);
  }
  out.results = pollResults(p, own, s);
  return out;
}

std::optional<pollResultsOut> Server::pollResults(const store::Poll& p,
                                                  const std::optional<store::PollVote>& own,
                                                  const pollSettings& s) {
  const std::string visibility = s.visibility();
  if (visibility == "admin") return std::nullopt;
  if (!s.ResultsAlways && !own) return std::nullopt;
  // The numbers are kept beside the votes, so showing them costs the same
  // however many votes there are; only the names read every vote.
  pollResultsOut out;
  out.names = visibility == "names";
  if (own) out.ownID = own->ID;
  // Without an own vote the written results are the same for every visitor
  // until a vote changes, which moves the stamp read with the date finding.
  // What is kept was read after the stamp, so it is never older than it.
  const bool keep = !own && p.VotesChanged >= 0;
  if (keep) {
    out.written = pollAnswers.results(p.ID, p.VotesChanged, out.names);
    if (out.written) return out;
  }
  try {
    out.kept = Store.PollSums(p.ID, out.names ? &out.votes : nullptr);
  } catch (const std::exception& e) {
    util::logf("date finding results: {}", e.what());
    return std::nullopt;
  }
  if (keep) {
    auto written = std::make_shared<std::string>();
    json::Writer(*written).write(out);
    out.kept = {};
    out.votes = {};
    out.written = written;
    pollAnswers.keepResults(p.ID, p.VotesChanged, out.names, std::move(written));
  }
  return out;
}

namespace {

// Whether the writer writes this text unchanged inside quotes: printable
// ASCII without a quote, a backslash or one of the characters it escapes
// for pages.
bool plainText(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// Whether stored answers are exactly what the writer makes of them: an
// object of plain texts under plain keys in strictly rising byte order, with
// nothing else. Answers the server stored are; they then go out unparsed.
bool writtenAsStored(std::string_view t) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  t = t.substr(1, t.size() - 2);
  std::string_view previous;
  bool first = true;
  // One quoted plain text at the front of `t`, taken off.
  const auto quoted = [&t](std::string_view& out) {
    if (t.empty() || t.front() != '"') return false;
    const std::size_t end = t.find('"', 1);
    if (end == std::string_view::npos) return false;
    out = t.substr(1, end - 1);
    t.remove_prefix(end + 1);
    return plainText(out);
  };
  while (!t.empty()) {
    if (!first) {
      if (t.front() != ',') return false;
      t.remove_prefix(1);
    }
    std::string_view key, value;
    if (!quoted(key) || t.empty() || t.front() != ':') return false;
    t.remove_prefix(1);
    if (!quoted(value)) return false;
    if (!first && !(previous < key)) return false;
    previous = key;
    first = false;
  }
  return true;
}

}  // namespace

void jsonWrite(json::Writer& w, const pollResultsOut& r) {
  if (r.written) {
    w.shared(r.written);
    return;
  }
  // Members in byte order, as every map is written.
  w.beginObject();
  w.key("sums");
  // Date id → answer → votes, both in byte order.
  std::vector<const store::PollSum*> sums;
  sums.reserve(r.kept.Sums.size());
  for (const store::PollSum& sum : r.kept.Sums) sums.push_back(&sum);
  std::sort(sums.begin(), sums.end(), [](const auto* a, const auto* b) {
    return std::tie(a->Slot, a->Answer) < std::tie(b->Slot, b->Answer);
  });
  w.beginObject();
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (i == 0 || sums[i]->Slot != sums[i - 1]->Slot) {
      if (i > 0) w.endObject();
      w.key(sums[i]->Slot);
      w.beginObject();
    }
    w.key(sums[i]->Answer);
    w.integer(sums[i]->N);
  }
  if (!sums.empty()) w.endObject();
  w.endObject();
  w.key("voters");
  w.integer(r.names ? static_cast<std::int64_t>(r.votes.size()) : r.kept.Voters);
  if (r.names) {
    w.key("votes");
    w.beginArray();
    for (const store::PollVoteSeen& v : r.votes) {
      w.beginObject();
      w.key("answers");
      if (writtenAsStored(v.Answers)) {
        w.raw(v.Answers);
      } else {
        w.value(answersOf(v.Answers));
      }
      w.key("me");
      w.boolean(!r.ownID.empty() && r.ownID == v.ID);
      w.key("name");
      w.string(v.Name);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

void jsonWrite(json::Writer& w, const keptJSON& k) {
  w.raw(k.text ? std::string_view(*k.text) : std::string_view("[]"));
}

// ---- Routes ----

void Server::publicPoll(http::Response& w, http::Request& r) {
  publicPollBody body;
  decodePublic(w, r, body, kMaxPollBody);
  const std::optional<openedPoll> opened = openPoll(w, r, body.Password, body.Vote);
  if (!opened) return;
  if (body.Ctx) {
    countSched("poll", opened->poll.ID, "view", "", 1, body.Ctx->d, body.Ctx->s, body.Ctx->us,
               body.Ctx->uc);
  }
  http::writeJSON(w, 200, pollData(r, opened->poll, opened->own));
}

void Server::publicVote(http::Response& w, http::Request& r) {
  publicVoteBody body;
  decodePublic(w, r, body, kMaxPollBody);
  const std::optional<openedPoll> opened = voteByLink(w, r, body.Token);
  if (!opened) return;
  http::writeJSON(w, 200, pollData(r, opened->poll, opened->own));
}

void Server::pollPage(http::Response& w, http::Request& r) {
  const assets::File* page = cfg.AdminFS ? cfg.AdminFS->findFile("poll.html") : nullptr;
  if (page == nullptr) return http::plainNotFound(w, r);
  // Only an open link of a date finding without a password previews its
  // title and description; a protected one, an edit link and an unknown
  // token get the page as built, which learns the rest from the JSON routes.
  std::string body;
  const std::string_view token = r.pathValue("token");
  if (linkToken(token)) {
    try {
      const store::Poll p = Store.GetPollByToken(token);
      if (!p.HasPassword) body = shareMeta(page->data, p.Name, p.Description);
    } catch (const std::exception& e) {
      logUnlessMissing("date finding page", e);
    }
  }
  if (body.empty()) body = page->data;
  auto& h = w.headers();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("X-Robots-Tag", "noindex, nofollow");
  h.set("X-Frame-Options", "DENY");
  w.setStatus(200);
  w.write(body);
}

}  // namespace velmora::server
