#pragma once

#include <optional>
#include <vector>

#include "platform/common/page_bridge.h"

namespace brindlemar {

// Where a window covering `window` (its frame, in screen pixels) must go so that it lies wholly
// inside one of `work_areas`: nothing when it already does, or when there is no work area.
// Otherwise the nearest place inside the work area that takes the shortest move; a window
// larger than that area has its top-left corner kept in it. The size never changes.
std::optional<WindowPoint> position_on_screen(const WindowArea &window,
                                              const std::vector<WindowArea> &work_areas);

} // namespace brindlemar
