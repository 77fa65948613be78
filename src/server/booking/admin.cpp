// The administration of booking pages: list, read, create, change and delete
// them, list and delete their bookings, the deletion log, the pages that can
// be embedded, and the retention of bookings that the maintenance pass runs.
// Deleting bookings frees places without the booking lock: a booking attempt
// running beside it only finds more room.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/forms/forms.hpp"
#include "server/server.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

// The settings of a new page: the defaults written out, so that the editor
// shows what the page does.
constexpr std::string_view kNewPageSettings =
    R"({"min_notice_hours":24,"horizon_days":56,"retention_days":90})";

// Log rows answered by the deletion log.
constexpr int kDeletionLogRows = 200;

// One page of the embed list.
struct embeddable {
  std::string Key;
  std::string Name;
};

constexpr auto jsonFields(const embeddable*) {
  return std::tuple{json::field("key", &embeddable::Key), json::field("name", &embeddable::Name)};
}

}  // namespace

void Server::listBookingPages(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListBookingPages());
}

void Server::getBookingPage(http::Response& w, http::Request& r) {
  http::writeJSON(w, 200, bookingPageFromPath(w, r));
}

void Server::createBookingPage(http::Response& w, http::Request& r) {
  bookingPageBody body;
  http::decode(w, r, body);
  // A title is required: no name counts as an empty one.
  if (!body.Name) body.Name.emplace();
  store::BookingPage p;
  p.TimeZone = "UTC";
  p.Lang = "en";
  p.Types.text = "[]";
  p.Settings.text = kNewPageSettings;
  p.UpdatedBy = author(r);
  if (!body.Key) body.Key = freeBookingKey(slugify(*body.Name));
  applyBookingBody(p, body);
  Store.CreateBookingPage(p);
  http::writeJSON(w, 201, Store.GetBookingPage(p.ID));
}

void Server::updateBookingPage(http::Response& w, http::Request& r) {
  store::BookingPage p = bookingPageFromPath(w, r);
  bookingPageBody body;
  http::decode(w, r, body);
  // From the check of the upcoming bookings to the save, no booking may
  // take or move to a date that the new options drop.
  const std::lock_guard lock(booking.pageLock(p.ID));
  applyBookingBody(p, body);
  p.UpdatedBy = author(r);
  try {
    Store.UpdateBookingPage(p, body.BaseUpdatedAt);
  } catch (const store::ConflictError& e) {
    writeConflict(w, "booking.conflict", "the appointment booking was changed in the meantime",
                  e.UpdatedAt);
    return;
  }
  http::writeJSON(w, 200, Store.GetBookingPage(p.ID));
}

void Server::deleteBookingPage(http::Response& w, http::Request& r) {
  const store::BookingPage p = bookingPageFromPath(w, r);
  std::vector<store::Booking> bookings;
  try {
    bookings = Store.ListBookings(p.ID);
  } catch (const std::exception&) {
    // The page's delete removes the rows all the same, only unlogged.
  }
  const std::string by = author(r);
  for (const store::Booking& b : bookings) {
    try {
      removeBooking(p, b, "manual", by);
    } catch (const std::exception&) {
      // The page's delete takes the row with it.
    }
  }
  Store.DeleteBookingPage(p.ID);
  try {
    Store.DeleteSchedStats("booking", p.ID);
  } catch (const std::exception& e) {
    util::logf("booking page {}: statistics: {}", p.ID, e.what());
  }
  w.setStatus(204);
}

void Server::listBookings(http::Response& w, http::Request& r) {
  const store::BookingPage p = bookingPageFromPath(w, r);
  http::writeJSON(w, 200, filterBookings(adminBookings(p), r, Store.now()));
}

void Server::deleteBooking(http::Response& w, http::Request& r) {
  const auto [page, b] = bookingFromPath(w, r);
  removeBooking(page, b, "manual", author(r));
  w.setStatus(204);
}

void Server::listBookingDeletions(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListBookingDeletions(kDeletionLogRows));
}

void Server::listEmbeddableBookings(http::Response& w, http::Request&) {
  std::vector<embeddable> out;
  for (store::BookingPage& p : Store.ListBookingPages()) {
    if (bookingTypesOf(p).empty()) continue;
    out.push_back({std::move(p.Key), std::move(p.Name)});
  }
  http::writeJSON(w, 200, out);
}

void Server::removeBooking(const store::BookingPage& page, const store::Booking& b,
                           std::string_view reason, std::string_view by) {
  Store.DeleteBooking(page.ID, b.ID);
  if (!b.SubmissionID.empty()) dropVoteSubmissions({b.SubmissionID}, reason, by);
  try {
    Store.LogBookingDeletion(page.ID, page.Name, b, reason, by);
  } catch (const std::exception& e) {
    util::logf("booking log: {}", e.what());
  }
}

std::int64_t Server::purgeBookings() {
  std::vector<store::BookingPage> pages;
  try {
    pages = Store.ListBookingPages();
  } catch (const std::exception& e) {
    util::logf("booking retention: {}", e.what());
    return 0;
  }
  const std::int64_t now = Store.now();
  std::int64_t count = 0;
  for (const store::BookingPage& p : pages) {
    const int retention = bookingSettingsOf(p).retention();
    if (retention < 1) continue;
    std::vector<store::Booking> bookings;
    try {
      bookings = Store.ListBookings(p.ID);
    } catch (const std::exception& e) {
      util::logf("booking retention: {}", e.what());
      continue;
    }
    for (const store::Booking& b : bookings) {
      const std::int64_t at = bookingDeleteAt(p, b, retention);
      if (at <= 0 || now < at) continue;
      try {
        removeBooking(p, b, "retention", "");
        ++count;
      } catch (const std::exception& e) {
        util::logf("booking retention: {}", e.what());
      }
    }
  }
  try {
    Store.PurgeBookingLog();
  } catch (const std::exception& e) {
    util::logf("booking log retention: {}", e.what());
  }
  return count;
}

}  // namespace velmora::server
