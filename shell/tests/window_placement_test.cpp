/*
 * Checks position_on_screen against a table of windows and work areas. The cases expect no new
 * point when the window already lies inside one work area, or when no work area has any size.
 * Otherwise they expect the top-left point that pulls the window into a work area, with its corner
 * kept inside when the window is too large.
 */
#include <gtest/gtest.h>

#include "platform/window_placement.h"

namespace brindlemar {
namespace {

// Builds an area from its top-left point, then its width and height. For example, area(712, 512,
// 88, 88) ends exactly at 800, 600.
WindowArea area(int x, int y, int width, int height) { return {{x, y}, {width, height}}; }

// In the two-monitor cases, a window at x 740 covers 60 pixels of the left area and 28 of the
// right, so it goes left to x 712 (800 minus 88).
TEST(WindowPlacement, MovesAWindowOffScreenIntoTheNearestWorkArea) {
  const std::vector<WindowArea> kOne = {area(0, 0, 800, 600)};
  // Side by side, the right one lower and with a panel on top of it.
  const std::vector<WindowArea> kTwo = {area(0, 0, 800, 600), area(800, 40, 1024, 728)};
  const struct {
    std::string_view name;
    WindowArea window;
    std::vector<WindowArea> work_areas;
    // An empty value means the window is left where it is.
    std::optional<WindowPoint> expected;
  } kCases[] = {
      {"inside stays", area(100, 100, 88, 88), kOne, std::nullopt},
      {"touching the edges stays", area(712, 512, 88, 88), kOne, std::nullopt},
      {"inside the second of two stays", area(1600, 600, 88, 88), kTwo, std::nullopt},
      {"a monitor removed on the right", area(1400, 300, 88, 88), kOne, WindowPoint{712, 300}},
      {"a few pixels past the bottom", area(300, 590, 88, 88), kOne, WindowPoint{300, 512}},
      {"past a corner", area(-50, -20, 88, 88), kOne, WindowPoint{0, 0}},
      {"wholly above the screen", area(200, -500, 300, 220), kOne, WindowPoint{200, 0}},
      {"mostly on the left monitor goes left", area(740, 100, 88, 88), kTwo, WindowPoint{712, 100}},
      {"mostly on the right monitor goes right", area(780, 100, 88, 88), kTwo,
       WindowPoint{800, 100}},
      {"under the right monitor's panel", area(1000, 10, 88, 88), kTwo, WindowPoint{1000, 40}},
      {"larger than the screen keeps its corner in it", area(-100, 50, 1000, 700), kOne,
       WindowPoint{0, 0}},
      {"no work area leaves it", area(5000, 5000, 88, 88), {}, std::nullopt},
      {"an empty work area counts as none",
       area(5000, 5000, 88, 88),
       {area(0, 0, 0, 0)},
       std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto to = position_on_screen(c.window, c.work_areas);
    // ASSERT ends the test on a mismatch, so the expected point is read below only when both
    // results hold one.
    ASSERT_EQ(to.has_value(), c.expected.has_value());
    if (to) {
      EXPECT_EQ(to->x, c.expected->x);
      EXPECT_EQ(to->y, c.expected->y);
    }
  }
}

} // namespace
} // namespace brindlemar
