// Casting and changing votes: the check of a vote's body, the per-address
// limit of votes and changes, and the two public routes that store a vote
// with its attached form's answers, start its workflows in the same
// transaction, count it and mail its edit link.
#include "server/polls/votes.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/submissions/protect.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/fold.hpp"
#include "util/mailaddr.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

apierr::Error voteErr(std::string code, std::string msg) {
  return apierr::Error(std::move(code), std::move(msg));
}

apierr::Error tooLong(std::string code, std::string_view what, int max) {
  apierr::ParamMap params;
  params["max"] = max;
  return apierr::Error(std::move(code),
                       fmt::format("the {} is longer than {} characters", what, max),
                       std::move(params));
}

}  // namespace

store::PollVote cleanVote(const store::Poll& p, const voteBody& body) {
  store::PollVote v;
  v.PollID = p.ID;
  v.Name = util::trimSpace(body.Name);
  if (v.Name.empty()) throw voteErr("poll.nameRequired", "please enter your name");
  if (util::runeCount(v.Name) > kMaxVoteName)
    throw tooLong("poll.nameTooLong", "name", kMaxVoteName);

  v.Email = util::trimSpace(body.Email);
  if (!v.Email.empty()) {
    // Only a bare address: a display name or angle brackets would be mailed
    // to an address the participant did not see written.
    const auto parsed = util::parseMailbox(v.Email);
    if (!parsed || *parsed != v.Email || v.Email.size() > kMaxVoteEmail) {
      throw voteErr("poll.emailInvalid", "this e-mail address looks wrong");
    }
  }

  v.Comment = util::trimSpace(body.Comment);
  if (util::runeCount(v.Comment) > kMaxVoteComment) {
    throw tooLong("poll.commentTooLong", "comment", kMaxVoteComment);
  }

  std::vector<pollSlot> slots;
  try {
    json::decode(p.Slots.text, slots);
  } catch (const json::DecodeError&) {
    slots.clear();
  }
  std::set<std::string, std::less<>> known;
  for (const pollSlot& s : slots) known.insert(s.ID);
  const pollSettings settings = settingsOf(p);

  // The map keeps its keys in byte order, and so does the stored object.
  boost::json::object kept;
  for (const auto& [id, answer] : body.Answers) {
    if (!known.contains(id)) {
      throw voteErr("poll.changed", "the dates were changed \u2013 please load the page again");
    }
    if (answer.empty() || answer == "no") continue;
    if (answer == "yes") {
      kept[id] = answer;
    } else if (answer == "maybe") {
      if (!settings.Maybe) {
        throw voteErr("poll.answerInvalid", "\u201cmaybe\u201d is not possible in this poll");
      }
      kept[id] = answer;
    } else {
      throw voteErr("poll.answerInvalid", "answers are yes, maybe or no");
    }
  }
  v.Answers.text = json::encode(kept);
  return v;
}

bool Server::pollVoteAllowed(http::Response& w, const http::Request& r, const store::Poll& p) {
  const std::string key = "pollvote|" + limitIP(r) + "|" + std::to_string(p.ID);
  if (submits.allow(key, now(), cfg.SubmitLimit)) return true;
  http::writeCode(w, 429, "poll.tooMany", "too many votes \u2013 please try again later");
  return false;
}

void Server::vote(http::Response& w, http::Request& r) {
  voteBody body;
  const auto mr = readWithFiles(w, r, "vote", body);
  // No vote credentials: a password-protected date finding needs the
  // password for every new vote.
  const auto opened = openPoll(w, r, body.Password, std::nullopt);
  if (!opened) return;
  const store::Poll& p = opened->poll;
  if (!body.Website.empty()) {
    http::writeJSON(w, 201, bj::object{{"ok", true}});
    return;
  }
  if (const StartError* e = checkStart(pollStartScope(p.ID), body.Started)) {
    if (e == &errTooFast) {
      http::writeCode(w, 400, "submission.tooFast", "submitted too fast");
    } else if (e == &errStartExpired) {
      http::writeCode(w, 400, "submission.startExpired",
                      "the page was open too long \u2013 please load it again");
    } else {
      http::writeCode(w, 400, "submission.startInvalid", "the page has to be loaded again");
    }
    return;
  }
  if (!stateOf(p).can_vote) {
    http::writeCode(w, 409, "poll.closed", "this poll accepts no more votes");
    return;
  }
  if (!pollVoteAllowed(w, r, p)) return;
  store::PollVote v;
  try {
    v = cleanVote(p, body);
  } catch (const apierr::Error& e) {
    writeVoteErr(w, e);
    return;
  }
  v.ID = store::NewID("v_");

  const std::optional<pollForm> pf = formForPoll(p);
  std::optional<store::Submission> sub;
  if (pf) {
    sub = saveVoteForm(w, r, p, *pf, v, nullptr, body.Form ? &*body.Form : nullptr, mr.get());
    if (!sub) return;
    v.SubmissionID = sub->ID;
  }
  v.CreatedAt = unixSeconds(now());
  v.UpdatedAt = v.CreatedAt;

  // The vote and the jobs it starts are written in one transaction: a vote
  // stored without its jobs would never start its workflows.
  const std::vector<flowStart> pollStarts = pollFlowStarts("poll-vote", p.ID);
  std::vector<flowStart> formStarts;
  if (sub) formStarts = flowStartsFor("submission", pf->f.Key);
  bj::value payload;
  if (!pollStarts.empty()) {
    payload = pollPayloadWith(p, v, sub ? &*sub : nullptr, pf ? pf->f.Key : "");
  }
  try {
    store::Tx tx = Store.begin();
    store::createPollVote(tx, v);
    if (sub) voteSubmissionFlows(tx, formStarts, *pf, *sub, v, "submission");
    triggerFlows(tx, pollStarts, "poll-vote", payload);
    tx.commit();
  } catch (const std::exception& e) {
    // No vote and no answers of one: the fresh submission goes again.
    if (sub) dropVoteSubmissions({sub->ID}, "discarded", "");
    http::storeErr(w, e);
    return;
  }
  if (!pollStarts.empty() || !formStarts.empty()) wakeFlows();

  const statCtx& c = body.Ctx;
  countSched("poll", p.ID, "vote", "", 1, c.d, c.s, c.us, c.uc);
  if (sub) countSched("poll", p.ID, "form", "", 1, c.d, c.s, c.us, c.uc);
  const std::string token = voteToken(v.ID);
  const bool mailed = mailEditLink(p, v, token, body.Lang);
  http::writeJSON(w, 201,
                  bj::object{{"ok", true}, {"id", v.ID}, {"token", token}, {"mailed", mailed}});
}

void Server::updateVote(http::Response& w, http::Request& r) {
  voteBody body;
  const auto mr = readWithFiles(w, r, "vote", body);
  const auto opened = voteByLink(w, r, body.Token);
  if (!opened) return;
  const store::Poll& p = opened->poll;
  const store::PollVote& old = *opened->own;
  const pollState st = stateOf(p);
  if (!st.dates_open && !st.form_open) {
    http::writeCode(w, 409, "poll.closed", "this poll can no longer be changed");
    return;
  }
  if (!pollVoteAllowed(w, r, p)) return;
  if (!st.dates_open) body.Answers.clear();
  store::PollVote v;
  try {
    v = cleanVote(p, body);
  } catch (const apierr::Error& e) {
    writeVoteErr(w, e);
    return;
  }
  if (!st.dates_open) v.Answers = old.Answers;
  v.ID = old.ID;
  v.CreatedAt = old.CreatedAt;
  v.SubmissionID = old.SubmissionID;

  const std::optional<pollForm> pf = formForPoll(p);
  std::optional<store::Submission> saved;
  std::string formKind;
  if (pf) {
    // Only complete answers of the form attached now are replaced; a
    // failure to read them is no answer about them and fails the change.
    std::optional<store::Submission> existing;
    if (!old.SubmissionID.empty()) {
      existing = Store.FindSubmission(old.SubmissionID);
      if (existing && (existing->FormID != pf->f.ID || existing->Status != "complete")) {
        existing.reset();
      }
    }
    saved = saveVoteForm(w, r, p, *pf, v, existing ? &*existing : nullptr,
                         body.Form ? &*body.Form : nullptr, mr.get());
    if (!saved) return;
    if (!existing && !old.SubmissionID.empty()) {
      dropVoteSubmissions({old.SubmissionID}, "manual", "");
    }
    v.SubmissionID = saved->ID;
    formKind = existing ? "submission-changed" : "submission";
  }
  v.UpdatedAt = unixSeconds(now());

  const std::vector<flowStart> pollStarts = pollFlowStarts("poll-vote-changed", p.ID);
  std::vector<flowStart> formStarts;
  if (saved) formStarts = flowStartsFor(formKind, pf->f.Key);
  bj::value payload;
  if (!pollStarts.empty()) {
    // Without a form attached now the vote keeps answers of an earlier form,
    // which are read for the payload.
    payload = saved ? pollPayloadWith(p, v, &*saved, pf->f.Key) : pollPayload(p, v);
  }
  try {
    store::Tx tx = Store.begin();
    store::updatePollVote(tx, v);
    if (saved) voteSubmissionFlows(tx, formStarts, *pf, *saved, v, formKind);
    triggerFlows(tx, pollStarts, "poll-vote-changed", payload);
    tx.commit();
  } catch (const std::exception& e) {
    http::storeErr(w, e);
    return;
  }
  if (!pollStarts.empty() || !formStarts.empty()) wakeFlows();

  const statCtx& c = body.Ctx;
  countSched("poll", p.ID, "changed", "", 1, c.d, c.s, c.us, c.uc);
  bool mailed = false;
  if (!v.Email.empty() && !util::equalFold(v.Email, old.Email)) {
    mailed = mailEditLink(p, v, body.Token, body.Lang);
  }
  http::writeJSON(
      w, 200, bj::object{{"ok", true}, {"id", v.ID}, {"token", body.Token}, {"mailed", mailed}});
}

void writeVoteErr(http::Response& w, const apierr::Error& e) {
  http::writeError(w, e.Code == "poll.changed" ? 409 : 400, e);
}

}  // namespace velmora::server
