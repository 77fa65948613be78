// The font files of the example data (fonts/), with their licence.
#pragma once

#include "assets/tree.hpp"

namespace velmora::assets {

const Tree& fonts();

}  // namespace velmora::assets
