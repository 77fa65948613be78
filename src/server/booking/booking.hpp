// What the server reads of appointment bookings: one booking option of a
// page (`bookingType`), the administrator's view of a booking
// (`adminBooking`), and the readers over the stored pages and bookings that
// the scheduling statistics, workflows and themes use (bookings.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/request.hpp"
#include "json/record.hpp"
#include "server/polls/polls.hpp"
#include "store/bookings.hpp"

namespace velmora::server {

/// One booking option of a page (an element of `BookingPage::Types`).
struct bookingType {
  /// "a_" and 1 to 24 characters of a–z and 0–9.
  std::string ID;
  std::string Name;
  /// "fixed" (empty counts as such) or "availability".
  std::string Source;
  /// Places per date.
  int Capacity = 0;
  /// The attached form; 0 for none.
  std::int64_t Form = 0;
  /// The fixed dates, possibly marked cancelled.
  std::vector<pollSlot> Slots;
};

constexpr auto jsonFields(const bookingType*) {
  using json::field;
  return std::tuple{field("id", &bookingType::ID),
                    field("name", &bookingType::Name),
                    field("source", &bookingType::Source),
                    field("capacity", &bookingType::Capacity),
                    field("form", &bookingType::Form, json::omitEmpty),
                    field("slots", &bookingType::Slots)};
}

/// A booking as administrators see it.
struct adminBooking {
  store::Booking booking;
  /// The option's name; empty when the option no longer exists.
  std::string TypeName;
  /// The booked places of the option's date reach its capacity.
  bool Full = false;
  /// When retention deletes the booking, Unix seconds; 0 never.
  std::int64_t DeleteAt = 0;
};

constexpr auto jsonFields(const adminBooking*) {
  using json::field;
  return std::tuple{json::embed(&adminBooking::booking),
                    field("type_name", &adminBooking::TypeName), field("full", &adminBooking::Full),
                    field("delete_at", &adminBooking::DeleteAt, json::omitEmpty)};
}

/// The option of that id from the page's stored list, or nothing (also when
/// the list cannot be read).
std::optional<bookingType> bookingTypeOf(const store::BookingPage& page, std::string_view id);

/// The bookings that pass every filter of the query, in their order: `type`
/// (option id), `date`, `time` ("allday": no start time; else the start),
/// `full` ("1" full, "0" not full) and `upcoming` ("1": ends after `now`,
/// Unix seconds). An absent or empty value filters nothing.
std::vector<adminBooking> filterBookings(std::vector<adminBooking> list, const http::Request& query,
                                         std::int64_t now);

/// When retention deletes the booking: its end read in the page's zone (UTC
/// when it cannot be loaded) plus the page's retention days as calendar
/// days, keeping the wall-clock time; 0 when the retention is below 1 day.
std::int64_t bookingDeleteAt(const store::BookingPage& page, const store::Booking& b);

}  // namespace velmora::server
