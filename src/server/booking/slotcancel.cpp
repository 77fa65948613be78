// Cancelling and reopening fixed dates: a mark on the date (and on the
// following dates or the whole series when asked) that takes it out of the
// offer, with every booked booking of the marked dates cancelled. The page
// save and the cancellations run under the booking lock, so no booking
// slips onto a date while it is being cancelled; mails and statistics wait
// until the lock is released.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

struct slotCancelBody {
  std::string Type;
  std::string Slot;
  std::string Scope;
  std::string Reason;
  /// Whether the people whose bookings go get a mail; absent means yes.
  std::optional<bool> Notify;
};

constexpr auto jsonFields(const slotCancelBody*) {
  using json::field;
  return std::tuple{field("type", &slotCancelBody::Type), field("slot", &slotCancelBody::Slot),
                    field("scope", &slotCancelBody::Scope),
                    field("reason", &slotCancelBody::Reason),
                    field("notify", &slotCancelBody::Notify)};
}

struct slotCancelAnswer {
  int Slots = 0;
  int Bookings = 0;
  store::BookingPage Page;
};

constexpr auto jsonFields(const slotCancelAnswer*) {
  using json::field;
  return std::tuple{field("slots", &slotCancelAnswer::Slots),
                    field("bookings", &slotCancelAnswer::Bookings),
                    field("page", &slotCancelAnswer::Page)};
}

// When the date begins, as text that sorts like time: "YYYY-MM-DD HH:MM".
std::string beginning(const pollSlot& s) { return s.Date + " " + s.Start; }

}  // namespace

std::vector<std::string> slotCancelTargets(const bookingType& t, std::string_view scope,
                                           const pollSlot& chosen) {
  if (chosen.Series.empty() || scope.empty() || scope == "one") return {chosen.ID};
  const std::string from = beginning(chosen);
  std::vector<std::string> out;
  for (const pollSlot& s : t.Slots) {
    if (s.Series != chosen.Series) continue;
    // The option's order need not be the order in time.
    if (scope == "following" && beginning(s) < from) continue;
    out.push_back(s.ID);
  }
  return out;
}

void Server::cancelSlots(http::Response& w, http::Request& r) { setSlotCancel(w, r, true); }

void Server::reopenSlots(http::Response& w, http::Request& r) { setSlotCancel(w, r, false); }

void Server::setSlotCancel(http::Response& w, http::Request& r, bool cancel) {
  slotCancelBody body;
  http::decode(w, r, body);
  // Refused before anything is read or locked.
  const std::string reason = cleanCancelReason(body.Reason);
  if (!body.Scope.empty() && body.Scope != "one" && body.Scope != "following" &&
      body.Scope != "series") {
    throw apierr::Error("booking.scopeInvalid", "scope must be one, following or series");
  }
  const std::string by = author(r);
  // Matched before the lock, once for every booking that goes.
  const bookingJobs jobs =
      cancel ? bookingJobsFor("booking-cancelled", http::pathID(r, "id"), "admin") : bookingJobs{};

  slotCancelAnswer out;
  std::vector<store::Booking> cancelled;
  {
    const std::lock_guard lock(booking.pageLock(http::pathID(r, "id")));
    out.Page = bookingPageFromPath(w, r);
    std::vector<bookingType> types = bookingTypesOf(out.Page);
    const auto t = std::find_if(types.begin(), types.end(), [&](const bookingType& x) {
      return x.ID == body.Type && x.Source != "availability";
    });
    const auto chosen = t == types.end()
                            ? std::vector<pollSlot>::iterator{}
                            : std::find_if(t->Slots.begin(), t->Slots.end(),
                                           [&](const pollSlot& s) { return s.ID == body.Slot; });
    if (t == types.end() || chosen == t->Slots.end()) {
      throw http::HttpError(404, "booking.slotUnknown",
                            "this date does not exist (only fixed dates can be cancelled)");
    }
    const std::vector<std::string> list = slotCancelTargets(*t, body.Scope, *chosen);
    const std::set<std::string, std::less<>> targets(list.begin(), list.end());
    const std::int64_t now = Store.now();
    for (pollSlot& s : t->Slots) {
      if (!targets.contains(s.ID)) continue;
      if (cancel && !s.Cancelled) {
        s.Cancelled = slotCancel{now, reason, by};
        ++out.Slots;
      } else if (!cancel && s.Cancelled) {
        s.Cancelled.reset();
        ++out.Slots;
      }
    }
    // Saved even when no mark changed, and over any change made meanwhile:
    // the lock keeps other savers out, and the marks are this route's alone.
    out.Page.Types.text = json::encode(types);
    out.Page.UpdatedBy = by;
    Store.UpdateBookingPage(out.Page, 0);

    if (cancel) {
      std::vector<store::Booking> all;
      try {
        all = Store.ListBookings(out.Page.ID);
      } catch (const std::exception& e) {
        util::logf("booking page {}: {}", out.Page.ID, e.what());
      }
      for (store::Booking& b : all) {
        if (b.TypeID != t->ID || b.Status != "booked" || !targets.contains(b.SlotID)) continue;
        try {
          hostCancel(out.Page, b, reason, by, jobs);
        } catch (const apierr::Error& e) {
          // Not found: cancelled by its owner a moment ago.
          if (e.Code != "common.notFound") util::logf("booking page {}: {}", out.Page.ID, e.what());
          continue;
        } catch (const std::exception& e) {
          util::logf("booking page {}: {}", out.Page.ID, e.what());
          continue;
        }
        cancelled.push_back(std::move(b));
      }
    }
    // The saved page with its upcoming bookings counted after the
    // cancellations.
    try {
      if (auto fresh = Store.FindBookingPage(out.Page.ID)) out.Page = std::move(*fresh);
    } catch (const std::exception&) {
      // The saved record stands, with the count it had before.
    }
  }

  for (const store::Booking& b : cancelled) {
    afterHostCancel(out.Page, b, reason, body.Notify.value_or(true));
  }
  out.Bookings = static_cast<int>(cancelled.size());
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
