// Counting the scheduling statistics of date findings and booking pages:
// counts with the dimensions a page sent, the counts of a new booking (who
// booked, places, weekday and hour, lead time), and the beacon through which
// the booking page reports the steps of its funnel. Counting never fails
// what counts: a failure is logged and forgotten.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/access.hpp"
#include "server/booking/booking.hpp"
#include "server/limiter.hpp"
#include "server/polls/sched.hpp"
#include "server/server.hpp"
#include "server/stats/stats.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/tz.hpp"
#include "util/words.hpp"

namespace velmora::server {
namespace {

// The funnel steps that only the booking page itself can see.
constexpr util::WordSet<4> kBeaconEvents{{"type", "slot", "details", "form"}};

}  // namespace

std::string leadBucket(std::int64_t startsAt, std::int64_t now) {
  // Whole days, cut towards zero: a start 47 hours away is 1 day away.
  const std::int64_t days = (startsAt - now) / 86400;
  if (days <= 0) return "0";
  if (days == 1) return "1";
  if (days <= 3) return "2-3";
  if (days <= 7) return "4-7";
  if (days <= 14) return "8-14";
  if (days <= 30) return "15-30";
  return "31+";
}

statCtx ctxFromQuery(const http::Request& r) {
  return statCtx{r.queryValue("d"), r.queryValue("s"), r.queryValue("us"), r.queryValue("uc")};
}

void Server::countSched(std::string_view kind, std::int64_t refID, std::string_view event,
                        std::string_view target, std::int64_t n, std::string_view device,
                        std::string_view site, std::string_view source, std::string_view campaign) {
  try {
    Store.CountSched(kind, refID, event, target,
                     store::CleanDims(0, device, site, source, campaign), n);
  } catch (const std::exception& e) {
    util::logf("stats: {}", e.what());
  }
}

void Server::countBooking(const store::BookingPage& page, const store::Booking& b, bool admin,
                          std::string_view device, std::string_view site, std::string_view source,
                          std::string_view campaign) {
  auto count = [&](std::string_view event, const std::string& target, std::int64_t n) {
    countSched("booking", page.ID, event, target, n, device, site, source, campaign);
  };
  const std::string& option = b.TypeID;
  count(admin ? "admin" : "booked", option, 1);
  count("seats", option, std::max(b.Seats, 1));
  if (!b.Start.empty()) {
    const util::LocalTime at = util::localIn(b.StartsAt, page.TimeZone);
    count("when", fmt::format("{}|{}|{}", option, at.weekday, at.hour), 1);
  }
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  count("lead", option + "|" + leadBucket(b.StartsAt, nowSeconds), 1);
}

void Server::publicBookingEvent(http::Response& w, http::Request& r) {
  publicHeaders(w);
  w.setStatus(204);
  try {
    const std::string key(r.pathValue("key"));
    if (!submits.allow("bevent|" + limitIP(r) + "|" + key, now(), 30 * cfg.SubmitLimit)) return;
    const statEventBody body = readStatBody(r);
    if (!kBeaconEvents.contains(body.e)) return;
    store::BookingPage page;
    try {
      page = Store.GetBookingPageByKey(key);
    } catch (const apierr::Error& e) {
      if (e.Code == "common.notFound") return;
      throw;
    }
    if (!bookingTypeOf(page, body.id)) return;
    countSched("booking", page.ID, body.e, body.id, 1, body.ctx.d, body.ctx.s, body.ctx.us,
               body.ctx.uc);
  } catch (const std::exception& e) {
    // A beacon never fails visibly.
    util::logf("stats: {}", e.what());
  }
}

}  // namespace velmora::server
