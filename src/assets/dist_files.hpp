// The files of the built web tree, defined by the source that the build
// generates from web/dist (cmake/embed_tree.mjs). Only tree.cpp reads them.
#pragma once

#include <cstddef>

#include "assets/tree.hpp"

namespace velmora::assets::generated {

/// The files, sorted by name.
extern const File kDistFiles[];
/// How many there are.
extern const std::size_t kDistCount;

}  // namespace velmora::assets::generated
