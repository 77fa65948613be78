// The calendar file of a date finding's fixed date, built anew on each
// request with the instance's calendar writer, and its two public routes:
// the page's own button, proved like every call of the page, and the plain
// link that carries a vote's calendar key.
#include <chrono>
#include <optional>
#include <string>

#include "apierr/error.hpp"
#include "http/respond.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

constexpr std::int64_t kMaxCalendarBody = 4096;

// The body of the page's button: what the page sends to open the date
// finding.
struct calendarBody {
  std::string Password;
  std::optional<voteCreds> Vote;
};

constexpr auto jsonFields(const calendarBody*) {
  using json::field;
  return std::tuple{field("password", &calendarBody::Password), field("vote", &calendarBody::Vote)};
}

// The fixed date of a date finding that may deliver it: a fixed or closed
// one with its date still among its dates.
std::optional<pollSlot> fixedDate(const store::Poll& p) {
  if (p.Status == "open") return std::nullopt;
  return slotByID(p, p.FinalSlot);
}

void notFixed(http::Response& w) {
  http::writeCode(w, 404, "poll.notFixed", "no date has been fixed yet");
}

}  // namespace

std::string Server::pollICS(const store::Poll& p, const pollSlot& slot) {
  icsEvent e;
  e.UID = "poll-" + std::to_string(p.ID) + "-" + slot.ID + "@" + icsHost(flowBase(nullptr));
  e.Summary = p.Name;
  e.Location = p.Location;
  e.Description = p.Description;
  e.Loc = p.TimeZone;
  e.Date = slot.Date;
  e.Start = slot.Start;
  e.End = slot.End;
  e.EndDate = slot.EndDate;
  return buildICS(e, std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count());
}

void Server::publicPollICS(http::Response& w, http::Request& r) {
  calendarBody body;
  decodePublic(w, r, body, kMaxCalendarBody);
  const std::optional<openedPoll> opened = openPoll(w, r, body.Password, body.Vote);
  if (!opened) return;
  const std::optional<pollSlot> slot = fixedDate(opened->poll);
  if (!slot) return notFixed(w);
  writeICS(w, opened->poll.Name, pollICS(opened->poll, *slot));
}

void Server::voteICS(http::Response& w, http::Request& r) {
  if (pollLimited(w, r)) return;
  const std::string vid(r.pathValue("vid"));
  // Every failed check answers alike, so the answer tells nothing of which
  // one failed.
  auto gone = [&w] { http::writeCode(w, 404, "poll.voteGone", "this link is no longer valid"); };
  if (!store::ValidID(vid, "v_")) return gone();
  if (!util::constantTimeEqual(icsKey(submitSecret(), vid), r.queryValue("k"))) return gone();
  store::Poll p;
  try {
    p = Store.GetPoll(Store.GetPollVote(vid).PollID);
  } catch (const std::exception& e) {
    if (!apierr::hasCode(e, "common.notFound")) util::logf("vote calendar: {}", e.what());
    return gone();
  }
  const std::optional<pollSlot> slot = fixedDate(p);
  if (!slot) return notFixed(w);
  writeICS(w, p.Name, pollICS(p, *slot));
}

}  // namespace velmora::server
