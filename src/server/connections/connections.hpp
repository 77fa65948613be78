// Stored connections to the two connected products (a content-management
// product, type "pagewell", and a database application, type "tabulo"):
// the record kept in the setting "connections" with its token sealed, the
// lock that serialises changes of that list, and address normalisation. The
// routes, the one request function `connRequest` and the schema reads are
// methods of `Server` (connections.cpp, schema.cpp); the node kinds that
// write into the products are elsewhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "server/connections/nodes.hpp"

namespace velmora::server {

/// One stored connection.
struct connection {
  /// "c_" and 12 lower-case hex digits; never changes.
  std::string ID;
  /// "pagewell" or "tabulo"; never changes.
  std::string Type;
  /// Trimmed and unique without regard to case.
  std::string Name;
  /// The normalised base address (`normalizeURL`).
  std::string URL;
  /// The sealed token; left out of the stored JSON when empty.
  std::string TokenEnc;
  /// Unix seconds of creation.
  std::int64_t Created = 0;
  /// The opened token, set by `connectionByID` only; never stored or sent.
  std::string token;
};

constexpr auto jsonFields(const connection*) {
  return std::tuple{json::field("id", &connection::ID),
                    json::field("type", &connection::Type),
                    json::field("name", &connection::Name),
                    json::field("url", &connection::URL),
                    json::field("token_enc", &connection::TokenEnc, json::omitEmpty),
                    json::field("created_at", &connection::Created)};
}

/// The connection area's state: the lock held by create, update and delete
/// from reading the list to writing it back (readers take no lock), and the
/// schema cache of the node kinds and the table route.
struct ConnState {
  std::mutex mu;
  schemaCache schemas;
};

/// The normalised base address: trimmed, an absolute http(s) address with a
/// host, scheme in lower case, no query or fragment, no trailing "/". Throws
/// 400 "connection.urlInvalid" otherwise.
std::string normalizeURL(std::string_view text);

/// A new connection id: "c_" and 12 hex digits from 6 random bytes.
std::string newConnID();

}  // namespace velmora::server
