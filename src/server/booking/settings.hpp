// The check of a booking page's settings, shared by the admin API and the
// restore of a backup (options.cpp).
#pragma once

#include <string_view>

#include "server/booking/booking.hpp"

namespace velmora::server {

/// The settings of a page checked and in normal form: ranges, hours and
/// exceptions, texts trimmed. Throws the coded error of the first fault.
/// Whether its theme exists is the caller's test.
bookingSettings cleanBookingSettings(std::string_view raw);

}  // namespace velmora::server
