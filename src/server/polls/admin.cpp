// The administration of date findings: list, read, create, change and
// delete them, renew the link, set the password, read and delete votes, and
// fix a date, close and reopen. Every date finding answered carries its
// effective state and planned deletion.
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/common.hpp"
#include "server/forms/forms.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/settings.hpp"
#include "server/server.hpp"
#include "store/password.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/space.hpp"
#include "util/tz.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// Turns JSON requests into checked changes of a stored date finding and answers with its computed
// state. For creating and changing, decodePollBody notes which parts were sent, applyPollBody
// checks them and copies them into a poll in memory, and the Store is written only once that has
// returned. Failed checks leave by exception as HTTP 400 with a code. After a write the poll is
// read again, so the answer shows what is stored. Single polls get their state from withState, the
// list from withStates.
constexpr std::size_t kMaxDescription = 5000;
constexpr std::size_t kMaxLocation = 300;
constexpr int kMaxRetentionDays = 3650;
// The minimum is compared with a count of characters, the maximum with a count of bytes.
constexpr std::size_t kMinPassword = 4;
constexpr std::size_t kMaxPasswordBytes = 200;

// The body as read, with whether dates and settings were sent at all: null
// counts as sent for them.
void decodePollBody(const boost::json::value& v, pollBody& body) {
  try {
    json::decodeValue(v, body);
  } catch (const json::DecodeError& e) {
    throw http::detail::invalidJSON(e.what());
  }
  if (const auto* o = v.if_object()) {
    body.HasSlots = o->contains("slots");
    body.HasSettings = o->contains("settings");
  }
}

// One row of the votes list.
struct voteOut {
  // Version of the form that the vote's submission was made with; 0 means unknown or no submission
  // and is left out of the JSON.
  store::PollVote vote;
  int formVersion = 0;
  // True only when the submission's version is lower than the form's current one, such as 2
  // against 3.
  bool outdated = false;
};

// The pointer is never read; its type alone selects the overload for the struct to be encoded or
// decoded.
constexpr auto jsonFields(const voteOut*) {
  return std::tuple{json::embed(&voteOut::vote),
                    json::field("form_version", &voteOut::formVersion, json::omitEmpty),
                    json::field("outdated", &voteOut::outdated, json::omitEmpty)};
}

struct passwordBody {
  std::string Password;
};

constexpr auto jsonFields(const passwordBody*) {
  return std::tuple{json::field("password", &passwordBody::Password)};
}

struct fixBody {
  std::string Slot;
};

constexpr auto jsonFields(const fixBody*) {
  return std::tuple{json::field("slot", &fixBody::Slot)};
}

http::HttpError bad(std::string code, std::string msg,
                    std::optional<apierr::ParamMap> params = {}) {
  return http::HttpError(400, std::move(code), std::move(msg), std::move(params));
}

// The match is exact, so "DE" or "de-CH" is refused.
bool knownLang(std::string_view l) {
  return l == "en" || l == "de" || l == "fr" || l == "it" || l == "es";
}

// YYYY-MM-DDTHH:MM of a real day and time.
bool validDeadline(std::string_view s) { return deadlineAt(s, "UTC").has_value(); }

// The dates as stored: clean, and without cancellation marks, which only
// fixed booking dates carry.
std::string storedSlots(const boost::json::value& raw) {
  // cleanSlots does the checking and returns JSON text, which is parsed again so that the marks
  // can be reset on typed slots. Null becomes an empty list.
  const std::string clean = cleanSlots(raw.is_null() ? "[]" : json::encode(raw));
  std::vector<pollSlot> slots;
  json::decode(clean, slots);
  for (pollSlot& s : slots) s.Cancelled.reset();
  return json::encode(slots);
}

}  // namespace

// Starts from default settings, so fields that were not sent take their defaults and are not
// merged with what the poll had before. Null yields the defaults as a whole.
pollSettings cleanPollSettings(const boost::json::value& v) {
  pollSettings s;
  if (!v.is_null()) {
    try {
      json::decodeValue(v, s);
    } catch (const json::DecodeError&) {
      throw bad("poll.settingsInvalid", "invalid settings");
    }
  }
  if (!s.Visibility.empty() && s.Visibility != "admin" && s.Visibility != "sums" &&
      s.Visibility != "names") {
    throw bad("poll.settingsInvalid", "visibility must be admin, sums or names");
  }
  // A missing retention passes unchecked; 0 and 3650 are both allowed, 3651 and -1 are not.
  if (s.RetentionDays && (*s.RetentionDays < 0 || *s.RetentionDays > kMaxRetentionDays)) {
    throw bad("poll.retentionInvalid",
              fmt::format("retention must be between 0 and {} days", kMaxRetentionDays),
              apierr::ParamMap{{"max", kMaxRetentionDays}});
  }
  // An empty deadline means none is set and passes.
  for (const std::string* d : {&s.VoteUntil, &s.FormUntil}) {
    if (!d->empty() && !validDeadline(*d)) {
      throw bad("poll.deadlineInvalid", "deadlines look like 2026-12-01T18:00",
                apierr::ParamMap{{"value", *d}});
    }
  }
  return s;
}

// ---- Passwords ----

// bcrypt reads 72 bytes and the C interface stops at a NUL byte: such a
// password is hashed as the base64 of its SHA-256 digest, so that every byte
// counts. Any other password is hashed as it is, so hashes made of it
// earlier keep matching.
std::string pollPasswordHash(std::string_view password) {
  if (password.size() > store::kPasswordMaxBytes || password.find('\0') != std::string_view::npos) {
    // A SHA-256 digest has 32 bytes and its base64 text 44 characters without NUL, so it fits
    // within bcrypt's 72 bytes.
    return store::bcryptHash(util::base64Std(util::sha256(password)));
  }
  return store::bcryptHash(password);
}

// The condition must stay the same as in pollPasswordHash: if the two chose differently for a
// password, its stored hash would no longer match.
bool pollPasswordMatches(std::string_view hash, std::string_view password) {
  if (password.size() > store::kPasswordMaxBytes || password.find('\0') != std::string_view::npos) {
    return store::bcryptMatches(hash, util::base64Std(util::sha256(password)));
  }
  return store::bcryptMatches(hash, password);
}

// ---- Body ----

void Server::applyPollBody(http::Response&, store::Poll& p, const pollBody& body) {
  if (body.Name) p.Name = cleanName(*body.Name);
  if (body.Description) {
    // The length is taken before trimming, so surrounding spaces count towards the limit.
    if (util::runeCount(*body.Description) > kMaxDescription) {
      throw bad("poll.descriptionTooLong",
                fmt::format("the description is longer than {} characters", kMaxDescription),
                apierr::ParamMap{{"max", kMaxDescription}});
    }
    p.Description = std::string(util::trimSpace(*body.Description));
  }
  if (body.Location) {
    if (util::runeCount(*body.Location) > kMaxLocation) {
      throw bad("poll.locationTooLong",
                fmt::format("the location is longer than {} characters", kMaxLocation),
                apierr::ParamMap{{"max", kMaxLocation}});
    }
    p.Location = std::string(util::trimSpace(*body.Location));
  }
  if (body.TimeZone) {
    const std::string& z = *body.TimeZone;
    // "Local" is refused by name, since it would mean the zone of the machine the server runs on.
    if (z.empty() || z == "Local" || !util::zoneKnown(z)) {
      throw bad("poll.timezoneInvalid", "unknown time zone", apierr::ParamMap{{"timezone", z}});
    }
    p.TimeZone = z;
  }
  if (body.Lang) {
    if (!knownLang(*body.Lang)) {
      throw bad("poll.langInvalid", "language must be en, de, fr, it or es");
    }
    p.Lang = *body.Lang;
  }
  if (body.HasSlots) p.Slots.text = storedSlots(body.Slots);
  if (body.HasSettings) {
    const pollSettings s = cleanPollSettings(body.Settings);
    if (s.Form != 0) {
      // The second part of the result is an error code, empty when the form can be attached; the
      // code goes to the client as it is.
      if (const std::string code = pollFormByID(s.Form).second; !code.empty()) {
        throw bad(code,
                  "this form cannot be attached – it has to be published with the usage "
                  "“only in scheduling”");
      }
    }
    if (s.Theme != 0) {
      try {
        // Called only to learn whether the theme exists. Not found becomes a 400 about the sent
        // settings; any other error passes on unchanged.
        Store.GetTheme(s.Theme);
      } catch (const apierr::Error& e) {
        if (e.Code != "common.notFound") throw;
        throw bad("poll.themeUnknown", "this theme does not exist");
      }
    }
    p.Settings.text = json::encode(s);
  }
}

// ---- State of many ----

void Server::withStates(std::vector<store::Poll>& polls) {
  // Date findings share few forms: each is read once.
  std::unordered_map<std::int64_t, bool> usable;
  for (store::Poll& p : polls) {
    pollSettings s;
    try {
      json::decode(p.Settings.text, s);
    } catch (const json::DecodeError&) {
      // Settings that cannot be decoded count as defaults, so one bad row does not make the whole
      // list fail.
      s = {};
    }
    bool form = false;
    if (s.Form != 0) {
      // The entry is inserted as false and filled only when new, so unusable forms are remembered
      // too: three polls with form 7 cause one read.
      auto [it, fresh] = usable.try_emplace(s.Form, false);
      if (fresh) it->second = pollFormByID(s.Form).first.has_value();
      form = it->second;
    }
    p.State = stateWith(p, s, form).state;
    p.DeleteAt = deleteAtWith(p, s, form);
  }
}

// ---- Handlers ----

void Server::listPolls(http::Response& w, http::Request&) {
  std::vector<store::Poll> polls = Store.ListPolls();
  withStates(polls);
  http::writeJSON(w, 200, polls);
}

void Server::getPoll(http::Response& w, http::Request& r) {
  store::Poll p = pollFromPath(w, r);
  http::writeJSON(w, 200, withState(p));
}

void Server::createPoll(http::Response& w, http::Request& r) {
  pollBody body;
  const boost::json::value v = http::readJSONBody(w, r);
  decodePollBody(v, body);
  // A title is required: no name counts as an empty one.
  if (!body.Name) body.Name.emplace();
  store::Poll p;
  p.TimeZone = "UTC";
  p.Lang = "en";
  p.Slots.text = "[]";
  // Sent settings replace this text whole: a body with settings but no retention does not get the
  // 90 days from here.
  p.Settings.text = R"({"maybe":true,"retention_days":90})";
  p.UpdatedBy = author(r);
  applyPollBody(w, p, body);
  Store.CreatePoll(p);
  // The id is taken from p after CreatePoll, as nothing before that call sets one.
  store::Poll created = Store.GetPoll(p.ID);
  http::writeJSON(w, 201, withState(created));
}

void Server::updatePoll(http::Response& w, http::Request& r) {
  store::Poll p = pollFromPath(w, r);
  pollBody body;
  const boost::json::value v = http::readJSONBody(w, r);
  decodePollBody(v, body);
  applyPollBody(w, p, body);
  p.UpdatedBy = author(r);
  try {
    // The base timestamp from the body lets the store detect a change made since the client last
    // read the poll. The conflict answer carries the stored timestamp and nothing is overwritten.
    Store.UpdatePoll(p, body.BaseUpdatedAt);
  } catch (const store::ConflictError& e) {
    writeConflict(w, "poll.conflict", "the poll was changed in the meantime", e.UpdatedAt);
    return;
  }
  store::Poll saved = Store.GetPoll(p.ID);
  http::writeJSON(w, 200, withState(saved));
}

void Server::deletePoll(http::Response& w, http::Request& r) {
  const store::Poll p = pollFromPath(w, r);
  removePoll(p, "manual", author(r));
  w.setStatus(204);
}

void Server::newPollLink(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  Store.SetPollToken(id, store::NewPollToken());
  store::Poll p = Store.GetPoll(id);
  http::writeJSON(w, 200, withState(p));
}

void Server::setPollPassword(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  passwordBody body;
  http::decode(w, r, body);
  std::string hash;
  // An empty password skips the length check and the hashing, and an empty hash is stored.
  if (!body.Password.empty()) {
    if (util::runeCount(body.Password) < kMinPassword || body.Password.size() > kMaxPasswordBytes) {
      throw bad(
          "poll.passwordLength",
          fmt::format("the password needs {} to {} characters", kMinPassword, kMaxPasswordBytes),
          apierr::ParamMap{{"min", kMinPassword}, {"max", kMaxPasswordBytes}});
    }
    hash = pollPasswordHash(body.Password);
  }
  Store.SetPollPassword(id, hash);
  store::Poll p = Store.GetPoll(id);
  http::writeJSON(w, 200, withState(p));
}

void Server::listPollVotes(http::Response& w, http::Request& r) {
  const store::Poll p = pollFromPath(w, r);
  const auto pf = formForPoll(p);
  // Without a usable form the current version is 0, and then no vote is marked outdated.
  const int current = pf ? pf->version : 0;
  std::vector<voteOut> out;
  for (store::PollVote& v : Store.ListPollVotes(p.ID)) {
    voteOut o{std::move(v)};
    if (!o.vote.SubmissionID.empty()) {
      try {
        if (const auto s = Store.FindSubmission(o.vote.SubmissionID)) {
          o.formVersion = s->Version;
          o.outdated = current > 0 && s->Version < current;
        }
      } catch (const std::exception&) {
        // A submission that cannot be read leaves both out.
      }
    }
    out.push_back(std::move(o));
  }
  http::writeJSON(w, 200, out);
}

void Server::deletePollVote(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  const std::string vid(r.pathValue("vid"));
  if (!store::ValidID(vid, "v_")) throw http::HttpError(400, "common.invalidID", "invalid id");
  // The vote goes first; the store returns the id of its submission, or an empty string if there
  // is none to drop.
  const std::string submission = Store.DeletePollVote(id, vid);
  if (!submission.empty()) dropVoteSubmissions({submission}, "manual", author(r));
  w.setStatus(204);
}

// ---- Fixing, closing and reopening ----

void Server::fixPoll(http::Response& w, http::Request& r) {
  const store::Poll p = pollFromPath(w, r);
  fixBody body;
  http::decode(w, r, body);
  if (!slotByID(p, body.Slot)) {
    throw bad("poll.slotUnknown", "this date is not part of the poll");
  }
  // The status and the slot are stored before the flows start, because startFixedFlows is given
  // only the id.
  Store.SetPollStatus(p.ID, "fixed", body.Slot);
  startFixedFlows(p.ID);
  answerPollStatus(w, p.ID);
}

void Server::closePoll(http::Response& w, http::Request& r) { setPollStatus(w, r, "closed", true); }

void Server::reopenPoll(http::Response& w, http::Request& r) { setPollStatus(w, r, "open", false); }

void Server::setPollStatus(http::Response& w, http::Request& r, std::string_view status,
                           bool keepFinal) {
  const store::Poll p = pollFromPath(w, r);
  // Closing keeps the fixed date as stored at the write, not as read here: a
  // fixing in between must not be undone.
  Store.SetPollStatus(p.ID, status, keepFinal ? std::nullopt : std::optional<std::string_view>(""));
  answerPollStatus(w, p.ID);
}

void Server::answerPollStatus(http::Response& w, std::int64_t id) {
  // Deleted between the change and this read: the same 404 as any other
  // route gives for a missing date finding.
  auto p = Store.FindPoll(id);
  if (!p) throw http::HttpError(404, "common.notFound", "not found");
  http::writeJSON(w, 200, withState(*p));
}

}  // namespace velmora::server
