// Serving the built admin application and the plain 404 of every page or file
// that is not there.
#pragma once

#include <string_view>

#include "assets/tree.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::server {

/// Status 404, "text/plain; charset=utf-8", "404 page not found" and a line
/// feed.
void plainNotFound(http::Response& w, http::Request& r);

/// Answers a file of a tree: 200 with its bytes, its type by extension (or
/// by its first bytes), its length, and byte ranges (206 for a satisfiable
/// "Range", 416 for an unsatisfiable one).
void serveTreeFile(http::Response& w, const http::Request& r, std::string_view name,
                   std::string_view data);

}  // namespace velmora::server
