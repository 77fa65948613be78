// Votes as participants cast and change them (votes.cpp), the payloads with
// which votes and fixed dates start workflows (flows.cpp) and the edit link
// that the mail of a vote carries (mail.cpp). Read by these files and their
// tests; other areas reach date findings through polls.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>

#include "apierr/error.hpp"
#include "http/response.hpp"
#include "json/record.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/stats/stats.hpp"
#include "server/submissions/live.hpp"
#include "store/polls.hpp"

namespace velmora::server {

/// The body of a new vote and of a change: JSON, or the JSON of the first
/// multipart part "vote".
struct voteBody {
  /// The access password (new votes only).
  std::string Password;
  /// The start token of the page's answer (new votes only).
  std::string Started;
  std::string Name;
  std::string Email;
  std::string Comment;
  /// Date id → "yes", "maybe", "no" or "".
  std::map<std::string, std::string> Answers;
  /// The language of the edit-link mail.
  std::string Lang;
  /// The page's honeypot; empty for people (new votes only).
  std::string Website;
  /// The vote token of the edit link (changes only).
  std::string Token;
  std::optional<voteForm> Form;
  statCtx Ctx;
};

constexpr auto jsonFields(const voteBody*) {
  using json::field;
  return std::tuple{field("password", &voteBody::Password),
                    field("started", &voteBody::Started),
                    field("name", &voteBody::Name),
                    field("email", &voteBody::Email),
                    field("comment", &voteBody::Comment),
                    field("answers", &voteBody::Answers),
                    field("lang", &voteBody::Lang),
                    field("website", &voteBody::Website),
                    field("token", &voteBody::Token),
                    field("form", &voteBody::Form),
                    field("ctx", &voteBody::Ctx)};
}

/// The body of a live call of an attached form: the members of a form's
/// live call, and what opens the date finding or the vote.
struct pollLiveBody {
  liveBody live;
  std::string Password;
  std::optional<voteCreds> Vote;
  /// The vote token of the edit link.
  std::string Token;
};

struct pollLiveCreds {
  std::string Password;
  std::optional<voteCreds> Vote;
  std::string Token;
};

constexpr auto jsonFields(const pollLiveCreds*) {
  using json::field;
  return std::tuple{field("password", &pollLiveCreds::Password),
                    field("vote", &pollLiveCreds::Vote), field("token", &pollLiveCreds::Token)};
}

/// The longest name and comment of a vote, in characters.
inline constexpr int kMaxVoteName = 100;
inline constexpr int kMaxVoteComment = 2000;
/// The longest e-mail address of a vote, in bytes.
inline constexpr std::size_t kMaxVoteEmail = 254;

/// The vote that the body asks for in the date finding, without id: name,
/// e-mail address and comment trimmed, and of the answers only "yes" and
/// "maybe", keys in byte order. Throws the coded error of the first failed
/// check ("poll.changed" for a date the date finding does not have).
store::PollVote cleanVote(const store::Poll& p, const voteBody& body);

/// Answers a coded error of `cleanVote`: 409 for "poll.changed", else 400.
void writeVoteErr(http::Response& w, const apierr::Error& e);

/// The date object of a workflow payload: days, times, whether all day, and
/// with a start time the start (and end) as RFC 3339 texts with the offset of
/// the date finding's zone. Nothing for nothing.
std::optional<boost::json::object> slotInfo(const store::Poll& p, const pollSlot* s);

/// The personal edit link of a vote: the base without trailing "/", "/p/",
/// the vote id, "#" and the vote token; a path without a base.
std::string editLinkAt(std::string_view base, std::string_view voteID, std::string_view token);

}  // namespace velmora::server
