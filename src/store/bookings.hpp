// The records of the booking store: a booking page (`BookingPage`), one
// booking (`Booking`) and one entry of the deletion log (`BookingDeletion`),
// over the tables `booking_pages`, `bookings` and `booking_log`. The
// page's booking options and settings are JSON texts that the server reads;
// the store keeps them as they are. The operations are methods of `Store`
// (store.hpp), defined in bookings.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velmora::store {

/// One booking page as the store reads it.
struct BookingPage {
  std::int64_t ID = 0;
  /// The public key of "/b/{key}".
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Location;
  /// IANA zone in which every date of the page is read.
  std::string TimeZone;
  std::string Lang;
  /// The list of booking options; "[]" when the column is empty.
  json::Raw Types;
  /// The settings object; "{}" when the column is empty.
  json::Raw Settings;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  /// The change stamp, Unix milliseconds.
  std::int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  /// Not stored: the booked bookings that have not ended, counted by every
  /// read.
  std::int64_t Bookings = 0;
  /// The token of the calendar subscription; empty: switched off.
  std::string FeedToken;
  /// Not part of the JSON form: the change stamp of the page's bookings,
  /// moved with every booking made, moved, cancelled or deleted (0 while it
  /// has none); -1 where the file does not keep it or the read does not
  /// give it.
  std::int64_t BookingsChanged = -1;
};

constexpr auto jsonFields(const BookingPage*) {
  using json::field;
  return std::tuple{field("id", &BookingPage::ID),
                    field("key", &BookingPage::Key),
                    field("name", &BookingPage::Name),
                    field("description", &BookingPage::Description),
                    field("location", &BookingPage::Location),
                    field("timezone", &BookingPage::TimeZone),
                    field("lang", &BookingPage::Lang),
                    field("types", &BookingPage::Types),
                    field("settings", &BookingPage::Settings),
                    field("created_at", &BookingPage::CreatedAt),
                    field("updated_at", &BookingPage::UpdatedAt),
                    field("updated_by", &BookingPage::UpdatedBy),
                    field("bookings", &BookingPage::Bookings),
                    field("feed_token", &BookingPage::FeedToken)};
}

/// One booking of a date.
struct Booking {
  /// "b_" and 16 characters of a–z and 2–7.
  std::string ID;
  std::int64_t PageID = 0;
  /// The booking option's id.
  std::string TypeID;
  /// The booked date's id.
  std::string SlotID;
  /// First day, YYYY-MM-DD.
  std::string Date;
  /// HH:MM; empty for an all-day date.
  std::string Start;
  std::string End;
  /// Last day of a date over several days; empty: the same as `Date`.
  std::string EndDate;
  /// Unix seconds.
  std::int64_t StartsAt = 0;
  std::int64_t EndsAt = 0;
  /// "booked" or "cancelled".
  std::string Status;
  std::string Name;
  std::string Email;
  std::string Lang;
  /// The submission of the attached form's answers; empty: none.
  std::string SubmissionID;
  int Seats = 0;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  /// Empty for a visitor's booking; the author of an administrator's.
  std::string CreatedBy;
  /// The number of moves.
  int Sequence = 0;
  std::int64_t CancelledAt = 0;
  std::string CancelReason;
  std::string CancelledBy;
};

constexpr auto jsonFields(const Booking*) {
  using json::field;
  return std::tuple{field("id", &Booking::ID),
                    field("page_id", &Booking::PageID),
                    field("type_id", &Booking::TypeID),
                    field("slot_id", &Booking::SlotID),
                    field("date", &Booking::Date),
                    field("start", &Booking::Start),
                    field("end", &Booking::End),
                    field("end_date", &Booking::EndDate, json::omitEmpty),
                    field("starts_at", &Booking::StartsAt),
                    field("ends_at", &Booking::EndsAt),
                    field("status", &Booking::Status),
                    field("name", &Booking::Name),
                    field("email", &Booking::Email),
                    field("lang", &Booking::Lang),
                    field("submission_id", &Booking::SubmissionID),
                    field("seats", &Booking::Seats),
                    field("created_at", &Booking::CreatedAt),
                    field("updated_at", &Booking::UpdatedAt),
                    field("created_by", &Booking::CreatedBy),
                    field("sequence", &Booking::Sequence),
                    field("cancelled_at", &Booking::CancelledAt, json::omitEmpty),
                    field("cancel_reason", &Booking::CancelReason, json::omitEmpty),
                    field("cancelled_by", &Booking::CancelledBy, json::omitEmpty)};
}

/// The upcoming bookings of one date of a page, summed: those of one option
/// and date id with the same times. What an offer needs of them, without
/// the people who booked.
struct BookedDate {
  std::string TypeID;
  std::string SlotID;
  /// Unix seconds.
  std::int64_t StartsAt = 0;
  std::int64_t EndsAt = 0;
  /// Places taken: each booking's seats, at least one.
  std::int64_t Seats = 0;
  /// Bookings.
  std::int64_t Count = 0;
};

/// A booked date as a calendar shows it: the date of the page's booked
/// bookings of one option and date id.
struct BookedSlot {
  /// YYYY-MM-DD and HH:MM (empty for all day), as the bookings hold them.
  std::string Date;
  std::string Start;
  std::string TypeID;
  std::string SlotID;
  std::string EndDate;
  std::string End;
};

/// One deleted booking as the deletion log keeps it: nothing personal.
struct BookingDeletion {
  std::int64_t PageID = 0;
  /// The page's title when the booking was deleted.
  std::string Name;
  /// Unix seconds of the booking and of its deletion.
  std::int64_t BookedAt = 0;
  std::int64_t DeletedAt = 0;
  int Seats = 1;
  /// "manual" or "retention".
  std::string Reason;
  std::string DeletedBy;
};

constexpr auto jsonFields(const BookingDeletion*) {
  using json::field;
  return std::tuple{field("page_id", &BookingDeletion::PageID),
                    field("name", &BookingDeletion::Name),
                    field("booked_at", &BookingDeletion::BookedAt),
                    field("deleted_at", &BookingDeletion::DeletedAt),
                    field("seats", &BookingDeletion::Seats),
                    field("reason", &BookingDeletion::Reason),
                    field("deleted_by", &BookingDeletion::DeletedBy)};
}

}  // namespace velmora::store
