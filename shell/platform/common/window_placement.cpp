/*
 * Works out where to move a window so that it lies inside a work area. If the window already fits
 * inside any usable area, nothing is returned. Otherwise each axis is clamped into every area, and
 * the candidate nearest the old position wins. With no usable area there is also nothing.
 */
#include "platform/window_placement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace brindlemar {

namespace {

bool contains(const WindowArea &outer, const WindowArea &inner) {
  return inner.position.x >= outer.position.x && inner.position.y >= outer.position.y &&
         inner.position.x + inner.size.width <= outer.position.x + outer.size.width &&
         inner.position.y + inner.size.height <= outer.position.y + outer.size.height;
}

// The start of a span of `length` moved into the span [start, start + room), or to its start
// when it does not fit.
int clamp_span(int at, int length, int start, int room) {
  // For at=90, length=20, start=0, room=100: min(90, 80)=80, then max(0, 80)=80.
  return std::max(start, std::min(at, start + room - length));
}

} // namespace

std::optional<WindowPoint> position_on_screen(const WindowArea &window,
                                              const std::vector<WindowArea> &work_areas) {
  std::optional<WindowPoint> best;
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
  for (const WindowArea &area : work_areas) {
    // An empty or inverted area could hold nothing.
    if (area.size.width <= 0 || area.size.height <= 0)
      continue;
    if (contains(area, window))
      return std::nullopt;
    const WindowPoint to{
        clamp_span(window.position.x, window.size.width, area.position.x, area.size.width),
        clamp_span(window.position.y, window.size.height, area.position.y, area.size.height)};
    const std::int64_t dx = to.x - window.position.x;
    const std::int64_t dy = to.y - window.position.y;
    // Squared distances are in 64 bits, so no square root is needed. A tie keeps the earlier area.
    if (dx * dx + dy * dy < shortest) {
      shortest = dx * dx + dy * dy;
      best = to;
    }
  }
  return best;
}

} // namespace brindlemar
