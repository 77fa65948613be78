// In-process dispatch: a request built from plain values runs through a serve
// function (a router, or the whole front) and the answer comes back captured
// in memory. Tests of HTTP behaviour, the MCP tools and the example-data
// installer call the application this way, without a socket.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace velmora::http {

/// A request for in-process dispatch.
struct Call {
  std::string method = "GET";
  /// Escaped path with an optional query ("/api/v1/forms?q=x").
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Send the body without a declared length, as a chunked upload would.
  bool chunked = false;
  std::string remoteIP = "127.0.0.1";
  std::uint16_t remotePort = 0;
};

/// The captured answer.
struct Recorded {
  int status = 200;
  Headers headers;
  std::string body;
  /// Whether the transport would close the connection after this answer.
  bool closed = false;
};

/// Builds the request of a call (for callers that run the handler themselves).
Request makeRequest(Call call);

/// Runs the call through `serve` inside the dispatch boundary and returns the
/// answer; a streamed body is collected, and a HEAD answer has no body.
Recorded dispatchInProcess(const Handler& serve, Call call);

}  // namespace velmora::http
