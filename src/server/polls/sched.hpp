// The free pieces of the scheduling statistics (sched.cpp); the counting
// itself is `Server::countSched` and `Server::countBooking`.
#pragma once

#include <cstdint>
#include <string>

#include "http/request.hpp"
#include "server/stats/stats.hpp"

namespace velmora::server {

/// The dimensions a page sent in the query: the first values of "d", "s",
/// "us" and "uc" (empty when absent).
statCtx ctxFromQuery(const http::Request& r);

/// The lead-time bucket of a start at `startsAt` seen at `now` (Unix
/// seconds): whole days, cut towards zero, as "0" (none or past), "1",
/// "2-3", "4-7", "8-14", "15-30" or "31+".
std::string leadBucket(std::int64_t startsAt, std::int64_t now);

}  // namespace velmora::server
