// The scripts of the two example field types: plain custom elements, each
// drawn in its own shadow root.
#pragma once

#include <string_view>

namespace velmora::seed {

extern const std::string_view kWeekdaysScript;
extern const std::string_view kCalendarSheetScript;

}  // namespace velmora::seed
