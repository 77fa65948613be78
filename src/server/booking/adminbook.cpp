// The administrator's booking actions: the offer as the host sees it (no
// notice, no horizon, blocked dates marked), booking in someone's name, and
// cancelling one booking with a reason. Cancelling takes no booking lock: it
// only frees places, and the store cancels a booking only while it is
// still booked. Mails and statistics follow once no lock is held; the
// workflow jobs are written with the booking they start for.
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// The longest reason of a cancellation, in characters.
constexpr std::size_t kMaxCancelReason = 500;

struct adminBookBody {
  std::string Type;
  std::string Slot;
  std::string Name;
  std::string Email;
  int Seats = 0;
  std::string Lang;
  /// Whether the person gets a mail; absent means yes.
  std::optional<bool> Notify;
};

constexpr auto jsonFields(const adminBookBody*) {
  using json::field;
  return std::tuple{field("type", &adminBookBody::Type),    field("slot", &adminBookBody::Slot),
                    field("name", &adminBookBody::Name),    field("email", &adminBookBody::Email),
                    field("seats", &adminBookBody::Seats),  field("lang", &adminBookBody::Lang),
                    field("notify", &adminBookBody::Notify)};
}

bool mailLanguage(std::string_view lang) {
  return lang == "en" || lang == "de" || lang == "fr" || lang == "it" || lang == "es";
}

struct adminCancelBody {
  std::string Reason;
  /// Whether the person gets a mail; absent means yes.
  std::optional<bool> Notify;
};

constexpr auto jsonFields(const adminCancelBody*) {
  using json::field;
  return std::tuple{field("reason", &adminCancelBody::Reason),
                    field("notify", &adminCancelBody::Notify)};
}

}  // namespace

std::string cleanCancelReason(std::string_view reason) {
  std::string out(util::trimSpace(reason));
  if (util::runeCount(out) > kMaxCancelReason) {
    throw apierr::Error(
        "booking.reasonTooLong",
        "the reason is longer than " + std::to_string(kMaxCancelReason) + " characters",
        apierr::ParamMap{{"max", kMaxCancelReason}});
  }
  return out;
}

void Server::adminOffer(http::Response& w, http::Request& r) {
  const store::BookingPage page = bookingPageFromPath(w, r);
  http::writeJSON(w, 200, bookingOfferWith(page, "", true));
}

void Server::adminBook(http::Response& w, http::Request& r) {
  const store::BookingPage page = bookingPageFromPath(w, r);
  adminBookBody body;
  http::decode(w, r, body);
  auto [name, email] = cleanBooker(body.Name, body.Email);
  store::Booking b;
  b.Name = std::move(name);
  b.Email = std::move(email);
  b.Lang = mailLanguage(body.Lang) ? body.Lang : page.Lang;
  b.Seats = body.Seats > 0 ? body.Seats : 1;
  b.CreatedBy = author(r);
  // Matched before the lock; a booking made here carries no form answers.
  const bookingJobs jobs = bookingJobsFor("booking-created", page.ID, "admin");
  reservation res = reserve(page, body.Type, body.Slot, std::move(b), "", true, &jobs);
  if (!res.code.empty()) {
    http::writeCode(w, 409, res.code, std::string(slotConflictMessage(res.code)));
    return;
  }
  mailBooking(res.page, res.booking, "confirmed", "", body.Notify.value_or(true));
  countBooking(res.page, res.booking, true, "", "", "", "");
  http::writeJSON(w, 201, res.booking);
}

void Server::adminCancelBooking(http::Response& w, http::Request& r) {
  auto [page, b] = bookingFromPath(w, r);
  adminCancelBody body;
  http::decode(w, r, body);
  const std::string reason = cleanCancelReason(body.Reason);
  if (b.Status != "booked") {
    throw http::HttpError(409, "booking.cancelled", "this booking has already been cancelled");
  }
  // A cancellation by its owner in between leaves no booked row: not found.
  hostCancel(page, b, reason, author(r), bookingJobsFor("booking-cancelled", page.ID, "admin"));
  afterHostCancel(page, b, reason, body.Notify.value_or(true));
  http::writeJSON(w, 200, b);
}

void Server::hostCancel(const store::BookingPage& page, store::Booking& b, std::string_view reason,
                        std::string_view by, const bookingJobs& jobs) {
  store::Booking next = b;
  const std::int64_t now = Store.now();
  // The payload carries the booking's form answers, read before the write.
  std::optional<bookingJobs> withForm;
  if (!jobs.starts.empty() && !b.SubmissionID.empty()) {
    withForm = jobs;
    withForm->formPayload = bookingSubmission(b);
  }
  store::Tx tx = Store.begin();
  store::cancelBooking(tx, next, reason, by, now);
  writeBookingFlows(tx, withForm ? *withForm : jobs, page, next);
  tx.commit();
  if (!jobs.empty()) wakeFlows();
  b = std::move(next);
}

void Server::afterHostCancel(const store::BookingPage& page, const store::Booking& b,
                             std::string_view reason, bool notify) {
  mailBooking(page, b, "cancelled", reason, notify);
  countSched("booking", page.ID, "cancel_host", b.TypeID, 1, "", "", "", "");
}

}  // namespace velmora::server
