// The example data's road into this instance: requests served in memory
// through the full front, under a temporary token. The steps themselves are
// the seed component's.
#pragma once

#include <string>

#include "http/handler.hpp"
#include "http/inprocess.hpp"
#include "seed/client.hpp"

namespace velmora::store {
class Store;
}

namespace velmora::server {

/// The name of the temporary token the installer works under.
inline constexpr std::string_view kDemoTokenName = "Demo setup";

/// Serves a request in the process through `h` (the server's full front,
/// `ServeHTTP`), as if it came from "127.0.0.1:1" with the installer's
/// token; whatever `Authorization` it carried is replaced. The call runs on
/// the caller's thread.
struct loopback {
  http::Handler h;
  std::string token;

  http::Recorded RoundTrip(http::Call call) const;
};

/// What this program hands the example steps: its fonts, the form engine's
/// English texts and the backups' ZIP reader and writer.
seed::Builtins exampleBuiltins();

/// Deletes the installer tokens that a process killed mid-install left
/// behind: they pass every route and setup never runs again to remove them.
/// Called at start, before the listener opens.
void dropDemoTokens(store::Store& st);

}  // namespace velmora::server
