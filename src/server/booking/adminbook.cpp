// The administrator's booking actions: the offer as the host sees it (no
// notice, no horizon, blocked dates marked), booking in someone's name, and
// cancelling one booking with a reason. Cancelling takes no booking lock: it
// only frees places, and the store cancels a booking only while it is
// still booked.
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

void Server::adminCancelBooking(http::Response& w, http::Request& r) {
  auto [page, b] = bookingFromPath(w, r);
  adminCancelBody body;
  http::decode(w, r, body);
  const std::string reason = cleanCancelReason(body.Reason);
  if (b.Status != "booked") {
    throw http::HttpError(409, "booking.cancelled", "this booking has already been cancelled");
  }
  // A cancellation by its owner in between leaves no booked row: not found.
  hostCancel(page, b, reason, author(r));
  afterHostCancel(page, b, reason, body.Notify.value_or(true));
  http::writeJSON(w, 200, b);
}

void Server::hostCancel(const store::BookingPage&, store::Booking& b, std::string_view reason,
                        std::string_view by) {
  store::Booking next = b;
  store::markCancelled(next, Store.now(), reason, by);
  store::Tx tx = Store.begin();
  store::cancelBooking(tx, next);
  tx.commit();
  b = std::move(next);
}

void Server::afterHostCancel(const store::BookingPage& page, const store::Booking& b,
                             std::string_view, bool) {
  countSched("booking", page.ID, "cancel_host", b.TypeID, 1, "", "", "", "");
}

}  // namespace velmora::server
