// The booking store: booking pages with their number of upcoming bookings,
// the bookings of a page and the deletion log (tables `booking_pages`,
// `bookings` and `booking_log`). A booking counts as upcoming while it is
// booked and has not ended: one that ends at this very second no longer
// counts. Every rule about places and dates is the server's; the store only
// keeps a booking from being moved or cancelled once it is cancelled.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "store/store.hpp"

namespace velmora::store {
namespace {

// Runs the SQL for booking pages, bookings and the deletion log, and turns result rows into
// records by column position. Page reads come in two kinds: counted ones, copied into a `Row`
// first, and uncounted ones, stepped in place through `uncountedPage`. Where the same work must
// run either on the store or inside a caller's `Tx`, one template body serves both. Two members,
// `bookingChanges_` and `bookingSums_`, choose between statement texts that give the same columns.
// Booking writes change the caller's `Booking` before the row, so after a throw the object may
// hold values that were not stored.
constexpr std::string_view kPageColumns =
    "SELECT p.id, p.key, p.name, p.description, p.location, p.timezone, p.lang, p.types, "
    "p.settings, p.created_at, p.updated_at, p.updated_by, p.feed_token, "
    "(SELECT COUNT(*) FROM bookings b WHERE b.page_id = p.id AND b.status = 'booked' "
    "AND b.ends_at > ?) FROM booking_pages p ";

// The same columns without the count: the visitors' roads read a page on
// every request and never show how many bookings it has (0). In its place
// the change stamp of the page's bookings where the file keeps it, else -1.
std::string uncountedColumns(bool changes) {
  // Both variants must give fourteen columns in this order, because `uncountedPage` reads them by
  // number. The LEFT JOIN keeps a page that has no `booking_changes` row, and COALESCE then gives
  // it 0. So 0 means a file with stamps but none for this page, and -1 a file that keeps no
  // stamps.
  return std::string(
             "SELECT p.id, p.key, p.name, p.description, p.location, p.timezone, p.lang, "
             "p.types, p.settings, p.created_at, p.updated_at, p.updated_by, p.feed_token, ") +
         (changes ? "COALESCE(c.changed, 0) FROM booking_pages p "
                    "LEFT JOIN booking_changes c ON c.page_id = p.id "
                  : "-1 FROM booking_pages p ");
}

// What an uncounted lookup finds the page by.
enum class PageBy { id, key, feed };

// The text of an uncounted lookup, made once for each kind of file.
const std::string& uncountedQuery(bool changes, PageBy by) {
  // The entries must follow the order of `PageBy`, whose value is the index: `PageBy::key` is 1
  // and picks the text ending in "WHERE p.key = ?". The arrays are static, so the returned
  // reference stays valid after the call.
  static const std::string withChanges[] = {uncountedColumns(true) + "WHERE p.id = ?",
                                            uncountedColumns(true) + "WHERE p.key = ?",
                                            uncountedColumns(true) + "WHERE p.feed_token = ?"};
  static const std::string without[] = {uncountedColumns(false) + "WHERE p.id = ?",
                                        uncountedColumns(false) + "WHERE p.key = ?",
                                        uncountedColumns(false) + "WHERE p.feed_token = ?"};
  const auto i = static_cast<std::size_t>(by);
  return changes ? withChanges[i] : without[i];
}

// `scanBooking` reads these 23 columns by position, so a change here needs the same change there.
// Note that `end_time` comes before `end_date`. The trailing space lets callers append a WHERE
// clause directly.
constexpr std::string_view kBookingColumns =
    "SELECT id, page_id, type_id, slot_id, date, start_time, end_time, end_date, starts_at, "
    "ends_at, status, name, email, lang, submission_id, seats, created_at, updated_at, "
    "created_by, sequence, cancelled_at, cancel_reason, cancelled_by FROM bookings ";

// A log entry is kept for a year after the deletion.
constexpr std::int64_t kBookingLogSeconds = 365 * 86400;

// Takes a row of `kPageColumns`, whose last column is the count of upcoming bookings. Rows of the
// uncounted queries do not fit: their last column is a change stamp.
BookingPage scanPage(const Row& r) {
  BookingPage p;
  r.scan(p.ID, p.Key, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Types.text,
         p.Settings.text, p.CreatedAt, p.UpdatedAt, p.UpdatedBy, p.FeedToken, p.Bookings);
  // An empty column becomes an empty JSON list or object, so that readers of the record get valid
  // JSON text. The stored row stays as it is; `uncountedPage` applies the same rule.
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

std::string columnText(sqlite3_stmt* st, int i) {
  // The text must be fetched before its length: `sqlite3_column_text` may convert the value, and
  // `sqlite3_column_bytes` then gives the size of the converted text. A NULL column gives a null
  // pointer and length 0, hence an empty string. The copy is needed because SQLite's pointer does
  // not survive the next step.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// The page of an uncounted lookup, its columns read in place rather than
// copied into a row first: the visitors' roads read a page with all its
// options on every request. `run` steps the query, handing each row to its
// argument.
BookingPage uncountedPage(
    const std::function<void(const std::function<void(sqlite3_stmt*)>&)>& run) {
  std::optional<BookingPage> out;
  run([&](sqlite3_stmt* row) {
    // The first row is the answer; further rows are passed over rather than overwriting it.
    if (out) return;
    BookingPage& p = out.emplace();
    p.ID = sqlite3_column_int64(row, 0);
    p.Key = columnText(row, 1);
    p.Name = columnText(row, 2);
    p.Description = columnText(row, 3);
    p.Location = columnText(row, 4);
    p.TimeZone = columnText(row, 5);
    p.Lang = columnText(row, 6);
    p.Types.text = columnText(row, 7);
    p.Settings.text = columnText(row, 8);
    p.CreatedAt = sqlite3_column_int64(row, 9);
    p.UpdatedAt = sqlite3_column_int64(row, 10);
    p.UpdatedBy = columnText(row, 11);
    p.FeedToken = columnText(row, 12);
    // Holds the change stamp, 0 or -1 as chosen in `uncountedColumns`. `Bookings` is not assigned
    // here, so it must not be read as a real count.
    p.BookingsChanged = sqlite3_column_int64(row, 13);
    if (p.Types.text.empty()) p.Types.text = "[]";
    if (p.Settings.text.empty()) p.Settings.text = "{}";
  });
  // Absence can be told only once `run` has returned without having handed over a row.
  if (!out) throw ErrNotFound;
  return std::move(*out);
}

}  // namespace

// ---- Booking pages ----

std::vector<BookingPage> Store::ListBookingPages() {
  // The newest page comes first; pages created in the same second are ordered by falling id, so
  // the order stays the same between calls.
  static const std::string sql =
      std::string(kPageColumns) + "ORDER BY p.created_at DESC, p.id DESC";
  std::vector<BookingPage> out;
  for (const Row& r : query(sql, now())) out.push_back(scanPage(r));
  return out;
}

std::optional<BookingPage> Store::FindBookingPage(std::int64_t id) {
  static const std::string sql = std::string(kPageColumns) + "WHERE p.id = ?";
  // The time is bound first because the placeholder in the count's subquery stands before the one
  // in the WHERE clause. Swapped, the two integers would still bind, but compare end times with an
  // id.
  const auto row = findRow(sql, now(), id);
  if (!row) return std::nullopt;
  return scanPage(*row);
}

BookingPage Store::GetBookingPage(std::int64_t id) { return found(FindBookingPage(id)); }

// `Q` is the `Store` or a `Tx`; both offer `withStatement`. Given a `Tx`, the page is read as part
// of that transaction, so a check and the write that depends on it can see the same state.
template <class Q>
BookingPage Store::readBookingPage(Q& q, std::int64_t id) {
  const std::string& sql = uncountedQuery(bookingChanges_, PageBy::id);
  // Built outside the lambdas, which hold it by reference; `uncountedPage` calls them before it
  // returns, so the reference stays good.
  const std::vector<Value> args = detail::values(id);
  return uncountedPage([&](const std::function<void(sqlite3_stmt*)>& f) {
    q.withStatement(Use::Read, sql,
                    [&](Connection& c, sqlite3_stmt* st) { detail::stepOn(c, st, args, f); });
  });
}

BookingPage Store::ReadBookingPage(std::int64_t id) { return readBookingPage(*this, id); }

BookingPage Store::ReadBookingPage(Tx& tx, std::int64_t id) { return readBookingPage(tx, id); }

// Throws `ErrNotFound` for an unknown key, and like the other uncounted lookups leaves the number
// of bookings unfilled.
BookingPage Store::GetBookingPageByKey(std::string_view key) {
  const std::string& sql = uncountedQuery(bookingChanges_, PageBy::key);
  const std::vector<Value> args = detail::values(key);
  return uncountedPage([&](const std::function<void(sqlite3_stmt*)>& f) {
    withStatement(Use::Read, sql,
                  [&](Connection& c, sqlite3_stmt* st) { detail::stepOn(c, st, args, f); });
  });
}

// Without the check for an empty token, the query would match a page whose `feed_token` is empty
// and hand it out as if its feed were on.
BookingPage Store::GetBookingPageByFeed(std::string_view token) {
  // An empty token is the mark of a switched-off feed, never its address.
  if (token.empty()) throw ErrNotFound;
  const std::string& sql = uncountedQuery(bookingChanges_, PageBy::feed);
  const std::vector<Value> args = detail::values(token);
  return uncountedPage([&](const std::function<void(sqlite3_stmt*)>& f) {
    withStatement(Use::Read, sql,
                  [&](Connection& c, sqlite3_stmt* st) { detail::stepOn(c, st, args, f); });
  });
}

// The page's own row is left out, so that it can be saved with its key unchanged: if page 5 holds
// the key, asking for page 5 gives false and asking for page 7 gives true. For a page not yet
// stored, pass an id that no page has. EXISTS yields one row, 0 or 1, in either case.
bool Store::BookingKeyTaken(std::string_view key, std::int64_t pageID) {
  return queryValue<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM booking_pages WHERE key = ? AND id != ?)", key, pageID) ==
         1;
}

void Store::CreateBookingPage(BookingPage& p) {
  // The two stamps come from different clocks, `now()` and `nowMS()`, and must not be compared
  // with each other. `updated_at` is the one that `UpdateBookingPage` later checks against its
  // `base`.
  p.CreatedAt = now();
  p.UpdatedAt = nowMS();
  // `FeedToken` is not among the inserted columns: a token set in `p` is not stored here, but only
  // through `SetBookingFeed`.
  p.ID = exec(
             "INSERT INTO booking_pages (key, name, description, location, timezone, lang, "
             "types, settings, created_at, updated_at, updated_by) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             p.Key, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Types.text,
             p.Settings.text, p.CreatedAt, p.UpdatedAt, p.UpdatedBy)
             .lastInsertId;
}

void Store::UpdateBookingPage(BookingPage& p, std::int64_t base) {
  Tx tx(*this);
  // The stored stamp is read in the same transaction as the UPDATE, so that no other write can
  // come between the comparison with `base` and the change.
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM booking_pages WHERE id = ?", p.ID, base);
  // Leaves out `created_at` and `feed_token`, so saving a page from an older copy cannot bring
  // back a feed token replaced in the meantime.
  tx.exec(
      "UPDATE booking_pages SET key = ?, name = ?, description = ?, location = ?, timezone = ?, "
      "lang = ?, types = ?, settings = ?, updated_at = ?, updated_by = ? WHERE id = ?",
      p.Key, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Types.text, p.Settings.text,
      stamp, p.UpdatedBy, p.ID);
  tx.commit();
  // Set only after the commit: if anything above throws, `p` keeps its former stamp.
  p.UpdatedAt = stamp;
}

// An empty token switches the feed off. The statement leaves `updated_at` alone, so it does not by
// itself make the `base` of an open edit outdated.
void Store::SetBookingFeed(std::int64_t id, std::string_view token) {
  affected(exec("UPDATE booking_pages SET feed_token = ? WHERE id = ?", token, id));
}

void Store::DeleteBookingPage(std::int64_t id) {
  affected(exec("DELETE FROM booking_pages WHERE id = ?", id));
}

// ---- Bookings ----

std::vector<Booking> Store::ListBookings(std::int64_t pageID) {
  // Has no condition on the status, so cancelled bookings are listed too. Creation time and id
  // settle the order of bookings that start together.
  static const std::string sql =
      std::string(kBookingColumns) + "WHERE page_id = ? ORDER BY starts_at, created_at, id";
  std::vector<Booking> out;
  for (const Row& r : query(sql, pageID)) out.push_back(scanBooking(r));
  return out;
}

// The cut-off is the caller's `t`, not the current time, and it is tested against the end: with
// `t` = 1000, a booking from 900 to 1001 is included and one ending at 1000 is not.
std::vector<Booking> Store::ActiveBookings(std::int64_t pageID, std::int64_t t) {
  static const std::string sql = std::string(kBookingColumns) +
                                 "WHERE page_id = ? AND status = 'booked' AND ends_at > ? "
                                 "ORDER BY starts_at";
  const std::vector<Row> rows = query(sql, pageID, t);
  std::vector<Booking> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanBooking(r));
  return out;
}

template <class Q>
std::vector<BookedDate> Store::bookedDates(Q& q, std::int64_t pageID, std::int64_t t) {
  // The kept sums hold a row per booked date, however many bookings share
  // it; without them, one aggregate over the index bookings_upcoming, which
  // never reads the bookings' rows. Either way the rows are read in place.
  static const std::string kept =
      "SELECT type_id, slot_id, starts_at, ends_at, seats, n FROM booking_sums "
      "WHERE page_id = ? AND ends_at > ?";
  // A booking stored with no seats counts as one. Three bookings of one date with 2, 0 and 1 seats
  // give 2 + 1 + 1 = 4 seats and a count of 3.
  static const std::string summed =
      "SELECT type_id, slot_id, starts_at, ends_at, SUM(MAX(seats, 1)), COUNT(*) FROM bookings "
      "WHERE page_id = ? AND status = 'booked' AND ends_at > ? "
      "GROUP BY type_id, slot_id, starts_at, ends_at";
  std::vector<BookedDate> out;
  const std::vector<Value> args = detail::values(pageID, t);
  // Both texts take the same two arguments and give the same six columns in the same order, so one
  // body reads either. Neither has an ORDER BY, so callers must not rely on the order of the
  // dates.
  q.withStatement(Use::Read, bookingSums_ ? kept : summed, [&](Connection& c, sqlite3_stmt* st) {
    detail::stepOn(c, st, args, [&](sqlite3_stmt* row) {
      BookedDate& d = out.emplace_back();
      d.TypeID = columnText(row, 0);
      d.SlotID = columnText(row, 1);
      d.StartsAt = sqlite3_column_int64(row, 2);
      d.EndsAt = sqlite3_column_int64(row, 3);
      d.Seats = sqlite3_column_int64(row, 4);
      d.Count = sqlite3_column_int64(row, 5);
    });
  });
  return out;
}

std::vector<BookedDate> Store::BookedDates(std::int64_t pageID, std::int64_t t) {
  return bookedDates(*this, pageID, t);
}

// Lets a caller look at the seats taken and then insert with `createBooking` in the same
// transaction.
std::vector<BookedDate> Store::BookedDates(Tx& tx, std::int64_t pageID, std::int64_t t) {
  return bookedDates(tx, pageID, t);
}

// Returns candidates as pairs of booking id and address, not confirmed matches: the caller still
// has to compare the addresses. Depending on the query chosen, the list may hold every upcoming
// booking of the date.
template <class Q>
std::vector<std::pair<std::string, std::string>> Store::dateBookers(Q& q, std::int64_t pageID,
                                                                    std::string_view typeID,
                                                                    std::string_view slotID,
                                                                    std::int64_t t,
                                                                    std::string_view email) {
  // Folding maps a few letters beyond ASCII onto ASCII ones (the Kelvin sign
  // onto k), so an address with such bytes is a candidate for any other. The
  // indexes bookings_booker and bookings_wide_booker find both kinds without
  // reading the date's other bookings; the unary plus keeps the planner off
  // bookings_upcoming, which would walk every upcoming booking of the page.
  static const std::string byAddress =
      "SELECT id, email FROM bookings WHERE page_id = ?1 AND type_id = ?2 AND slot_id = ?3 "
      "AND lower(email) = lower(?5) AND +status = 'booked' AND +ends_at > ?4 "
      "UNION ALL SELECT id, email FROM bookings WHERE page_id = ?1 AND type_id = ?2 "
      "AND slot_id = ?3 AND email GLOB '*[^ -~]*' AND +status = 'booked' AND +ends_at > ?4";
  static const std::string every =
      "SELECT id, email FROM bookings WHERE page_id = ?1 AND type_id = ?2 AND slot_id = ?3 "
      "AND +status = 'booked' AND +ends_at > ?4";
  // The range is the same printable ASCII, space to tilde, that the GLOB pattern of `byAddress`
  // excludes. The two halves of its UNION ALL therefore cannot return the same booking twice. An
  // address with an "ä" fails this test and takes the `every` query; an empty one passes.
  const bool ascii = std::all_of(email.begin(), email.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  std::vector<std::pair<std::string, std::string>> out;
  // The placeholders are numbered, so `t` and the ids are bound once although `byAddress` uses
  // them in both halves. `every` has no fifth placeholder, hence no address is passed to it.
  const auto rows = ascii && bookingSums_ ? q.query(byAddress, pageID, typeID, slotID, t, email)
                                          : q.query(every, pageID, typeID, slotID, t);
  for (const Row& r : rows) {
    auto& [id, address] = out.emplace_back();
    r.scan(id, address);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Store::DateBookers(std::int64_t pageID,
                                                                    std::string_view typeID,
                                                                    std::string_view slotID,
                                                                    std::int64_t t,
                                                                    std::string_view email) {
  return dateBookers(*this, pageID, typeID, slotID, t, email);
}

std::vector<std::pair<std::string, std::string>> Store::DateBookers(Tx& tx, std::int64_t pageID,
                                                                    std::string_view typeID,
                                                                    std::string_view slotID,
                                                                    std::int64_t t,
                                                                    std::string_view email) {
  return dateBookers(tx, pageID, typeID, slotID, t, email);
}

// Reads the booked dates in batches: pass the last entry of one batch as `after` to get the next.
// The comparison is strict and goes column by column, so after slot "s1" of a type at some date
// and time comes "s2" of the same type, date and time, but not "s1" again. An `after` with empty
// texts starts at the beginning.
std::vector<BookedSlot> Store::BookedSlotsAfter(std::int64_t pageID, const BookedSlot& after,
                                                int limit) {
  // The index bookings_feed gives the rows in this order, so a batch reads
  // only its own rows. Bookings of one date id share its day and times.
  static const std::string sql =
      "SELECT date, start_time, type_id, slot_id, end_date, end_time FROM bookings "
      "WHERE page_id = ? AND status = 'booked' AND (date, start_time, type_id, slot_id) > "
      "(?, ?, ?, ?) GROUP BY date, start_time, type_id, slot_id "
      "ORDER BY date, start_time, type_id, slot_id LIMIT ?";
  std::vector<BookedSlot> out;
  // SQLite takes a negative LIMIT as no limit; without the `max`, such a value would turn into a
  // huge size here.
  out.reserve(static_cast<std::size_t>(std::max(limit, 0)));
  const std::vector<Value> args =
      detail::values(pageID, after.Date, after.Start, after.TypeID, after.SlotID, limit);
  withStatement(Use::Read, sql, [&](Connection& c, sqlite3_stmt* st) {
    detail::stepOn(c, st, args, [&](sqlite3_stmt* row) {
      BookedSlot& b = out.emplace_back();
      b.Date = columnText(row, 0);
      b.Start = columnText(row, 1);
      b.TypeID = columnText(row, 2);
      b.SlotID = columnText(row, 3);
      b.EndDate = columnText(row, 4);
      b.End = columnText(row, 5);
    });
  });
  return out;
}

// Looks at the id alone, so a cancelled booking is found as well, and callers have to check its
// status.
template <class Q>
std::optional<Booking> Store::findBooking(Q& q, std::string_view id) {
  static const std::string sql = std::string(kBookingColumns) + "WHERE id = ?";
  const auto row = q.findRow(sql, id);
  if (!row) return std::nullopt;
  return scanBooking(*row);
}

std::optional<Booking> Store::FindBooking(std::string_view id) { return findBooking(*this, id); }

std::optional<Booking> Store::FindBooking(Tx& tx, std::string_view id) {
  return findBooking(tx, id);
}

Booking Store::GetBooking(std::string_view id) { return found(FindBooking(id)); }

namespace {

// Completes `b` in place, so the caller learns the id and stamps that were stored. The time is a
// parameter so that several writes of one transaction can share it.
template <class Q>
void insertBooking(Q& q, Booking& b, std::int64_t now) {
  // An id given by the caller is kept; only an empty one is generated.
  if (b.ID.empty()) b.ID = NewID("b_");
  if (b.Status.empty()) b.Status = "booked";
  // Zero or negative seats become 1, in line with the MAX(seats, 1) that `bookedDates` sums.
  if (b.Seats <= 0) b.Seats = 1;
  // Overwrites both stamps, whatever the caller had put there.
  b.CreatedAt = now;
  b.UpdatedAt = b.CreatedAt;
  q.exec(
      "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, "
      "end_date, starts_at, ends_at, status, name, email, lang, submission_id, seats, "
      "created_at, updated_at, created_by, sequence, cancelled_at, cancel_reason, cancelled_by) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      b.ID, b.PageID, b.TypeID, b.SlotID, b.Date, b.Start, b.End, b.EndDate, b.StartsAt, b.EndsAt,
      b.Status, b.Name, b.Email, b.Lang, b.SubmissionID, b.Seats, b.CreatedAt, b.UpdatedAt,
      b.CreatedBy, b.Sequence, b.CancelledAt, b.CancelReason, b.CancelledBy);
}

// Expects `b` to carry the new date and times already. The page and the type are not written, so a
// booking cannot change either by a move.
template <class Q>
void moveRow(Q& q, Booking& b, std::int64_t now) {
  b.UpdatedAt = now;
  // Counts up from the value in `b`, not from the row: a booking read with sequence 2 is stored
  // with 3. `b` should therefore come from a current read.
  b.Sequence += 1;
  // The condition on the status makes the update match no row once the booking is cancelled, even
  // if that happened after the caller read it.
  affected(
      q.exec("UPDATE bookings SET slot_id = ?, date = ?, end_date = ?, start_time = ?, "
             "end_time = ?, starts_at = ?, ends_at = ?, sequence = ?, updated_at = ? "
             "WHERE id = ? AND status = 'booked'",
             b.SlotID, b.Date, b.EndDate, b.Start, b.End, b.StartsAt, b.EndsAt, b.Sequence,
             b.UpdatedAt, b.ID));
}

// Unlike a move, this leaves `sequence` as it was. The row stays in the table, and the queries for
// upcoming bookings pass over it because of its status.
template <class Q>
void cancelRow(Q& q, Booking& b, std::string_view reason, std::string_view by, std::int64_t now) {
  b.UpdatedAt = now;
  b.CancelledAt = b.UpdatedAt;
  b.Status = "cancelled";
  b.CancelReason = std::string(reason);
  b.CancelledBy = std::string(by);
  // Matching only booked rows keeps a second cancellation from replacing the time, reason and name
  // recorded by the first.
  affected(
      q.exec("UPDATE bookings SET status = ?, cancelled_at = ?, cancel_reason = ?, "
             "cancelled_by = ?, updated_at = ? WHERE id = ? AND status = 'booked'",
             b.Status, b.CancelledAt, b.CancelReason, b.CancelledBy, b.UpdatedAt, b.ID));
}

}  // namespace

void Store::CreateBooking(Booking& b) { insertBooking(*this, b, now()); }

// The forms that take a `Tx` do not commit: the change becomes lasting only with the caller's own
// commit.
void createBooking(Tx& tx, Booking& b, std::int64_t now) { insertBooking(tx, b, now); }

void Store::MoveBooking(Booking& b) { moveRow(*this, b, now()); }

void moveBooking(Tx& tx, Booking& b, std::int64_t now) { moveRow(tx, b, now); }

void Store::CancelBooking(Booking& b, std::string_view reason, std::string_view by) {
  cancelRow(*this, b, reason, by, now());
}

void cancelBooking(Tx& tx, Booking& b, std::string_view reason, std::string_view by,
                   std::int64_t now) {
  cancelRow(tx, b, reason, by, now);
}

// The page must match too, so a booking id cannot be used to delete from another page. No log
// entry is written here; `LogBookingDeletion` is a separate call and needs the `Booking`, so read
// it before deleting.
void Store::DeleteBooking(std::int64_t pageID, std::string_view bookingID) {
  affected(exec("DELETE FROM bookings WHERE id = ? AND page_id = ?", bookingID, pageID));
}

// ---- Deletion log ----

void Store::LogBookingDeletion(std::int64_t pageID, std::string_view pageName, const Booking& b,
                               std::string_view reason, std::string_view by) {
  // Here `name` is the page's name, and `booked_at` is when the booking was made, not the date it
  // was for. The booker's name and address are not copied into the log.
  exec(
      "INSERT INTO booking_log (page_id, name, booked_at, deleted_at, seats, reason, "
      "deleted_by) VALUES (?, ?, ?, ?, ?, ?, ?)",
      pageID, pageName, b.CreatedAt, now(), b.Seats > 0 ? b.Seats : 1, reason, by);
}

// Newest entries come first, by id. A negative `limit` returns them all, as SQLite reads it.
std::vector<BookingDeletion> Store::ListBookingDeletions(int limit) {
  std::vector<BookingDeletion> out;
  for (const Row& r : query("SELECT page_id, name, booked_at, deleted_at, seats, reason, "
                            "deleted_by FROM booking_log ORDER BY id DESC LIMIT ?",
                            limit)) {
    BookingDeletion d;
    r.scan(d.PageID, d.Name, d.BookedAt, d.DeletedAt, d.Seats, d.Reason, d.DeletedBy);
    out.push_back(std::move(d));
  }
  return out;
}

void Store::PurgeBookingLog() {
  // The limit is 31,536,000 seconds: at time 40,000,000, entries deleted before 8,464,000 go, and
  // one from exactly that second stays.
  exec("DELETE FROM booking_log WHERE deleted_at < ?", now() - kBookingLogSeconds);
}

}  // namespace velmora::store
