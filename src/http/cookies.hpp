// Reading the cookies a request carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace velmora::http {

/// The value of the first cookie of that name over all Cookie header lines,
/// in the order sent; surrounding double quotes are removed. Pairs with an
/// invalid name or value are skipped.
std::optional<std::string> cookieValue(const Request& r, std::string_view name);

}  // namespace velmora::http
