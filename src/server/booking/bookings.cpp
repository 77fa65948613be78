// What every booking road shares, and reading pages and bookings for the
// rest of the server: the request limit of the public booking endpoints,
// the personal token of a booking, the attached form of an option, the page
// and booking of a path, the administrator's view of the bookings with the
// filters of the booking list and the pages that use a theme. Nothing here
// writes.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "http/respond.hpp"
#include "server/booking/booking.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/tz.hpp"
#include "workflows/graph.hpp"

namespace velmora::server {
namespace {

// What a personal token signs before the booking id. The other capability
// tokens use labels of their own, so none passes for another; changing it
// invalidates every personal link sent out.
constexpr std::string_view kBookingTokenLabel = "booking:";

// The key prefix of the booking request limit among the shared limiter's.
constexpr std::string_view kBookingLimitPrefix = "booking|";

}  // namespace

bool Server::bookingLimited(http::Response& w, http::Request& r) {
  // Every public booking endpoint counts against one allowance per address,
  // whatever page it names: six times the submission limit.
  if (submits.allow(std::string(kBookingLimitPrefix) + limitIP(r), now(), 6 * cfg.SubmitLimit)) {
    return false;
  }
  http::writeCode(w, 429, "booking.tooMany", "too many requests – please try again later");
  return true;
}

std::string Server::bookingToken(std::string_view bookingID) {
  return labelledToken(kBookingTokenLabel, bookingID);
}

std::optional<pollForm> Server::bookingForm(const store::BookingPage& page,
                                            std::string_view typeID) {
  // The options as kept for the page's offers: a booking needs them again
  // under the lock, and its answer once more after it.
  const std::shared_ptr<const pageOptions> options = bookingOptions(page);
  const auto t = std::find_if(options->types.begin(), options->types.end(),
                              [&](const bookingType& x) { return x.ID == typeID; });
  if (t == options->types.end() || t->Form == 0) return std::nullopt;
  return pollFormByID(t->Form).first;
}

std::int64_t bookingDeleteAt(const store::BookingPage& page, const store::Booking& b) {
  return bookingDeleteAt(page, b, bookingSettingsOf(page).retention());
}

std::int64_t bookingDeleteAt(const store::BookingPage& page, const store::Booking& b,
                             int retentionDays) {
  if (retentionDays < 1) return 0;
  return util::addLocalDays(b.EndsAt, page.TimeZone, retentionDays);
}

std::vector<adminBooking> filterBookings(std::vector<adminBooking> list, const http::Request& query,
                                         std::int64_t now) {
  const std::string type = query.queryValue("type");
  const std::string date = query.queryValue("date");
  const std::string time = query.queryValue("time");
  const std::string full = query.queryValue("full");
  const std::string upcoming = query.queryValue("upcoming");
  std::erase_if(list, [&](const adminBooking& a) {
    const store::Booking& b = a.booking;
    if (!type.empty() && b.TypeID != type) return true;
    if (!date.empty() && b.Date != date) return true;
    if (time == "allday" && !b.Start.empty()) return true;
    if (!time.empty() && time != "allday" && b.Start != time) return true;
    if ((full == "1" && !a.Full) || (full == "0" && a.Full)) return true;
    if (upcoming == "1" && b.EndsAt <= now) return true;
    return false;
  });
  return list;
}

store::BookingPage Server::bookingPageFromPath(http::Response&, http::Request& r) {
  // A failed read is thrown as it is (500); only a missing page is 404.
  std::optional<store::BookingPage> page = Store.FindBookingPage(http::pathID(r, "id"));
  if (!page) throw http::HttpError(404, "common.notFound", "not found");
  return std::move(*page);
}

std::pair<store::BookingPage, store::Booking> Server::bookingFromPath(http::Response& w,
                                                                      http::Request& r) {
  store::BookingPage page = bookingPageFromPath(w, r);
  const std::string id(r.pathValue("bid"));
  std::optional<store::Booking> b;
  if (store::ValidID(id, "b_")) {
    try {
      b = Store.FindBooking(id);
    } catch (const std::exception&) {
      // Unreadable counts as gone: the answer names no database fault.
    }
  }
  if (!b || b->PageID != page.ID) {
    throw http::HttpError(404, "booking.bookingNotFound", "this booking does not exist (any more)");
  }
  return {std::move(page), std::move(*b)};
}

std::vector<adminBooking> Server::adminBookings(const store::BookingPage& page) {
  std::vector<store::Booking> bookings = Store.ListBookings(page.ID);
  std::map<std::string, std::pair<std::string, int>> options;  // id → name, capacity
  for (const bookingType& t : bookingTypesOf(page))
    options.emplace(t.ID, std::pair{t.Name, t.Capacity});
  // Booked places by option and date; past bookings count, cancelled ones
  // do not.
  std::map<std::pair<std::string, std::string>, std::int64_t> booked;
  for (const store::Booking& b : bookings) {
    if (b.Status == "booked") booked[{b.TypeID, b.SlotID}] += std::max(b.Seats, 1);
  }
  const int retention = bookingSettingsOf(page).retention();
  std::vector<adminBooking> out;
  out.reserve(bookings.size());
  for (store::Booking& b : bookings) {
    adminBooking a;
    if (const auto it = options.find(b.TypeID); it != options.end()) {
      a.TypeName = it->second.first;
      const int capacity = it->second.second;
      a.Full = capacity > 0 && booked[{b.TypeID, b.SlotID}] >= capacity;
    }
    a.DeleteAt = bookingDeleteAt(page, b, retention);
    a.booking = std::move(b);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> Server::bookingPagesUsingTheme(std::int64_t themeID) {
  std::vector<std::string> names;
  std::vector<store::BookingPage> pages;
  try {
    pages = Store.ListBookingPages();
  } catch (const std::exception&) {
    // Unreadable pages name no user of the theme.
    return names;
  }
  for (const store::BookingPage& p : pages) {
    if (themeID != 0 && bookingSettingsOf(p).Theme == themeID) names.push_back(p.Name);
  }
  return names;
}

}  // namespace velmora::server
