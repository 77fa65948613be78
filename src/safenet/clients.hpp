// The server's shared outbound HTTP clients, built once on first use and then
// shared by every request and background task.
#pragma once

#include <memory>

#include "safenet/client.hpp"

namespace velmora::safenet {

/// The guarded transport shared by `flowClient` and `connClient`.
const std::shared_ptr<GuardedTransport>& flowTransport();
/// Workflow web requests and file fetches: 30 s, redirects followed.
const Client& flowClient();
/// Requests to the APIs of connected apps: 60 s, redirects handed back as the
/// response (`noRedirect`), so their tokens stay with their own origin.
const Client& connClient();

/// The guarded transport of `remoteClient`, with a pool of its own.
const std::shared_ptr<GuardedTransport>& remoteTransport();
/// Probing and forwarding to remote instances: 600 s, redirects handed back
/// as the response (`noRedirect`).
const Client& remoteClient();

}  // namespace velmora::safenet
