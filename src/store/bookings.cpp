// The booking store's reads: booking pages with their number of upcoming
// bookings, and the bookings of a page (tables `booking_pages` and
// `bookings`). A booking counts as upcoming while it is booked and has not
// ended: one that ends at this very second no longer counts.
#include <string>

#include "store/store.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kPageColumns =
    "SELECT p.id, p.key, p.name, p.description, p.location, p.timezone, p.lang, p.types, "
    "p.settings, p.created_at, p.updated_at, p.updated_by, p.feed_token, "
    "(SELECT COUNT(*) FROM bookings b WHERE b.page_id = p.id AND b.status = 'booked' "
    "AND b.ends_at > ?) FROM booking_pages p ";

BookingPage scanPage(const Row& r) {
  BookingPage p;
  r.scan(p.ID, p.Key, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Types.text,
         p.Settings.text, p.CreatedAt, p.UpdatedAt, p.UpdatedBy, p.FeedToken, p.Bookings);
  if (p.Types.text.empty()) p.Types.text = "[]";
  if (p.Settings.text.empty()) p.Settings.text = "{}";
  return p;
}

Booking scanBooking(const Row& r) {
  Booking b;
  r.scan(b.ID, b.PageID, b.TypeID, b.SlotID, b.Date, b.Start, b.End, b.EndDate, b.StartsAt,
         b.EndsAt, b.Status, b.Name, b.Email, b.Lang, b.SubmissionID, b.Seats, b.CreatedAt,
         b.UpdatedAt, b.CreatedBy, b.Sequence, b.CancelledAt, b.CancelReason, b.CancelledBy);
  return b;
}

}  // namespace

std::vector<BookingPage> Store::ListBookingPages() {
  static const std::string sql =
      std::string(kPageColumns) + "ORDER BY p.created_at DESC, p.id DESC";
  std::vector<BookingPage> out;
  for (const Row& r : query(sql, now())) out.push_back(scanPage(r));
  return out;
}

std::optional<BookingPage> Store::FindBookingPage(std::int64_t id) {
  static const std::string sql = std::string(kPageColumns) + "WHERE p.id = ?";
  const auto row = findRow(sql, now(), id);
  if (!row) return std::nullopt;
  return scanPage(*row);
}

BookingPage Store::GetBookingPage(std::int64_t id) { return found(FindBookingPage(id)); }

BookingPage Store::GetBookingPageByKey(std::string_view key) {
  static const std::string sql = std::string(kPageColumns) + "WHERE p.key = ?";
  return scanPage(getRow(sql, now(), key));
}

std::vector<Booking> Store::ListBookings(std::int64_t pageID) {
  std::vector<Booking> out;
  for (const Row& r :
       query("SELECT id, page_id, type_id, slot_id, date, start_time, end_time, end_date, "
             "starts_at, ends_at, status, name, email, lang, submission_id, seats, created_at, "
             "updated_at, created_by, sequence, cancelled_at, cancel_reason, cancelled_by "
             "FROM bookings WHERE page_id = ? ORDER BY starts_at, created_at, id",
             pageID)) {
    out.push_back(scanBooking(r));
  }
  return out;
}

}  // namespace velmora::store
