// The record of a remote instance: another instance of this program that the
// administrators of this one work on, with the sealed API token made there.
// The operations are methods of `Store` (store.hpp), defined in remotes.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace velmora::store {

/// One remote instance as stored.
struct Remote {
  std::int64_t ID = 0;
  std::string Name;
  /// Scheme, "://", host and optional port; nothing else.
  std::string URL;
  /// The sealed token; never part of an answer.
  std::string TokenEnc;
  /// The token's first 10 bytes, for display.
  std::string TokenPrefix;
  /// Unix seconds.
  std::int64_t CreatedAt = 0;
};

constexpr auto jsonFields(const Remote*) {
  using json::field;
  return std::tuple{field("id", &Remote::ID), field("name", &Remote::Name),
                    field("url", &Remote::URL), field("token_prefix", &Remote::TokenPrefix),
                    field("created_at", &Remote::CreatedAt)};
}

/// Creating or renaming a remote instance to a name in use (compared as
/// stored). A plain error: the handler answers it with its own code.
struct RemoteNameTaken : std::runtime_error {
  RemoteNameTaken() : std::runtime_error("a remote instance with this name exists") {}
};

/// The one value of `RemoteNameTaken`.
extern const RemoteNameTaken ErrRemoteNameTaken;

}  // namespace velmora::store
