// The live calls of a date finding's attached form while a participant
// fills it: opened through the date finding's link or a vote's edit link,
// then served by the live machinery of forms with the date finding's own
// limiter key.
#include <string>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "server/polls/votes.hpp"
#include "server/server.hpp"
#include "server/submissions/protect.hpp"

namespace velmora::server {
namespace {

// The one body read as both halves: what the live machinery reads and what
// opens the date finding.
pollLiveBody readLiveBody(http::Response& w, http::Request& r) {
  boost::json::value raw;
  decodePublic(w, r, raw, kMaxPublicJSON);
  pollLiveBody body;
  pollLiveCreds creds;
  try {
    json::decodeValue(raw, body.live);
    json::decodeValue(raw, creds);
  } catch (const json::DecodeError& e) {
    apierr::ParamMap params;
    params["error"] = e.what();
    throw http::HttpError(400, "common.invalidJSON", "invalid JSON", std::move(params));
  }
  body.Password = std::move(creds.Password);
  body.Vote = std::move(creds.Vote);
  body.Token = std::move(creds.Token);
  return body;
}

}  // namespace

void Server::publicPollLive(http::Response& w, http::Request& r) {
  const pollLiveBody body = readLiveBody(w, r);
  const auto opened = openPoll(w, r, body.Password, body.Vote);
  if (!opened) return;
  pollLive(w, r, opened->poll, body);
}

void Server::voteLive(http::Response& w, http::Request& r) {
  const pollLiveBody body = readLiveBody(w, r);
  const auto opened = voteByLink(w, r, body.Token);
  if (!opened) return;
  pollLive(w, r, opened->poll, body);
}

void Server::pollLive(http::Response& w, http::Request& r, const store::Poll& p,
                      const pollLiveBody& body) {
  const std::optional<pollForm> pf = formForPoll(p);
  if (!pf) {
    http::writeCode(w, 404, "submission.formUnavailable", "this poll has no form");
    return;
  }
  // A token that is merely young is fine: the participant is still filling.
  if (const StartError* e = checkStart(pollStartScope(p.ID), body.live.Started);
      e != nullptr && e != &errTooFast) {
    http::writeCode(w, 400, "submission.startInvalid", "reload the page");
    return;
  }
  serveLive(w, pf->f.Key, pf->d, pf->version, body.live,
            "live|" + limitIP(r) + "|poll" + std::to_string(p.ID));
}

}  // namespace velmora::server
