// The one shape in which a stored submission leaves the server, the payload,
// the rule that makes its file addresses absolute, and the filter that the
// lists of submissions read from a query string. `payload` (with a request's
// base address), `removeFiles` and the handlers of the submissions
// administration are `Server` methods, defined in submissions.cpp with these.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "http/request.hpp"
#include "store/submissions.hpp"

namespace velmora::server {

/// The payload of a stored submission: "form" {"key", "version"},
/// "submission" {"id", "status", "created_at" as RFC 3339 in UTC}, "data"
/// (the answers with their file addresses under `base`) and "meta" (as
/// stored). Answers or meta data that are not JSON become null; numbers are
/// read as doubles. Never fails; the caller may add members.
boost::json::object payloadAt(std::string_view base, std::string_view formKey,
                              const store::Submission& s);

/// Puts `base` in front of every text under the name "url", at any depth,
/// that starts with "/api/v1/submissions/"; everything else stays.
void absolutize(boost::json::value& v, std::string_view base);

/// The filter of a submission list from the query values "q" (trimmed),
/// "status", "from" and "to" (a day "YYYY-MM-DD" as its midnight in UTC, "to"
/// including that whole day, or Unix seconds), "limit" (1 to 200, else 50)
/// and "offset" (0 or more, else 0), for the form `formID` (0 or less: every
/// form). Throws 400 "submission.invalidFilter" for a "from" or "to" that
/// does not read.
store::SubmissionQuery parseQuery(const http::Request& r, std::int64_t formID);

}  // namespace velmora::server
