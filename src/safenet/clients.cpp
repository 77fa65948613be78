#include "safenet/clients.hpp"

namespace velmora::safenet {

using namespace std::chrono_literals;

const std::shared_ptr<GuardedTransport>& flowTransport() {
  static const std::shared_ptr<GuardedTransport> transport = Transport();
  return transport;
}

const Client& flowClient() {
  static const Client client(flowTransport(), 30s);
  return client;
}

const Client& connClient() {
  // The connection's token goes with every request, so a redirect is handed
  // back instead of being followed to an address the token was not meant for.
  static const Client client(flowTransport(), 60s, noRedirect);
  return client;
}

const std::shared_ptr<GuardedTransport>& remoteTransport() {
  static const std::shared_ptr<GuardedTransport> transport = Transport();
  return transport;
}

const Client& remoteClient() {
  static const Client client(remoteTransport(), 600s, noRedirect);
  return client;
}

}  // namespace velmora::safenet
