// The files of the example fonts, defined by the source that the build generates
// from fonts/ (cmake/embed_tree.mjs). Only tree.cpp reads them.
#pragma once

#include <cstddef>

#include "assets/tree.hpp"

namespace velmora::assets::generated {

/// The files, sorted by name.
extern const File kFontsFiles[];
/// How many there are.
extern const std::size_t kFontsCount;

}  // namespace velmora::assets::generated
