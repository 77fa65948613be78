// The files of the manual, defined by the source that the build generates
// from docs/ (cmake/embed_tree.mjs). Only tree.cpp reads them.
#pragma once

#include <cstddef>

#include "assets/tree.hpp"

namespace velmora::assets::generated {

/// The files, sorted by name.
extern const File kDocsFiles[];
/// How many there are.
extern const std::size_t kDocsCount;

}  // namespace velmora::assets::generated
