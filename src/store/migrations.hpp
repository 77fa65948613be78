// The schema scripts of the database, in the order they are applied. Applying
// them (and recording the version) is `Store::migrate` in store.cpp.
#pragma once

#include <array>
#include <string_view>

namespace velmora::store {

/// The 31 schema scripts; script n is entry n - 1. Each runs as one unit and
/// may hold several statements. A database at version n has run the first n.
extern const std::array<std::string_view, 31> migrations;

}  // namespace velmora::store
