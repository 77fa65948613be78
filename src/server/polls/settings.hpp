// The check of a date finding's settings, shared by the admin API and the
// restore of a backup (admin.cpp).
#pragma once

#include <boost/json/value.hpp>

#include "server/polls/polls.hpp"

namespace velmora::server {

/// The settings of a date finding checked (visibility, retention,
/// deadlines); null gives the defaults. Throws the coded error of the first
/// fault. Whether its form and theme exist is the caller's test.
pollSettings cleanPollSettings(const boost::json::value& v);

}  // namespace velmora::server
