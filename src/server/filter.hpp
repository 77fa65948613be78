// The filter of submission lists as the query string gives it: search text,
// status, a range of receipt times and the page. The list of a form's
// submissions, their CSV export and the inbox all read it here.
#pragma once

#include <cstdint>

#include "http/request.hpp"
#include "store/submissions.hpp"

namespace velmora::server {

/// Reads "q", "status", "from", "to", "limit" and "offset" of the request
/// into a filter of the form `formID` (0 or less: every form). A date
/// "YYYY-MM-DD" is midnight UTC of that day ("to" then takes the whole day);
/// otherwise a signed decimal is taken as Unix seconds. An unreadable "from"
/// or "to" throws 400 "submission.invalidFilter" "invalid from" (or "to").
/// "limit" is 1 to 200, else 50; "offset" 0 or more, else 0.
store::SubmissionQuery parseQuery(const http::Request& r, std::int64_t formID);

}  // namespace velmora::server
