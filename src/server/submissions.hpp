// The one shape in which a stored submission leaves the server, the payload,
// and the rule that makes its file addresses absolute. `payload` (with a
// request's base address) and `removeFiles` are `Server` methods, defined in
// submissions.cpp with these.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

}  // namespace velmora::server
