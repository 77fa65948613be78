// Texts of points in time.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::util {

/// The Unix second as an RFC 3339 date and time in UTC with whole seconds and
/// the zone letter Z ("1970-01-01T00:00:00Z"), whatever the process's zone.
std::string rfc3339UTC(std::int64_t unixSeconds);

}  // namespace velmora::util
