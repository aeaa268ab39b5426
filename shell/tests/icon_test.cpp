#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "platform/gtk/icon_gtk.h"

namespace brindlemar {
namespace {

TEST(DefaultWindowIcon, LoadsAtTheMetricOr32WhenThereIsNone) {
  const struct {
    std::string_view name;
    int metric;
    int size;
  } kCases[] = {
      {"no metric", 0, 32},
      {"negative metric", -5, 32},
      {"large icon", 48, 48},
      {"native size", 256, 256},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto icon = load_default_window_icon(c.metric);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.size);
    EXPECT_EQ(icon->height, c.size);
    EXPECT_EQ(icon->rgba.size(), static_cast<size_t>(c.size) * c.size * 4);
  }
}

// The unit tests run without a display, as the context is built before the shell starts GTK.
TEST(DefaultWindowIcon, DesktopMetricNeedsNoDisplay) {
  int metric = large_icon_metric();
  EXPECT_GT(metric, 0);
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, metric);
}

TEST(EmbeddedIcon, RefusesSizesBelowOne) {
  EXPECT_FALSE(load_embedded_icon(0));
  EXPECT_FALSE(load_embedded_icon(-32));
}

// The die is amber on a transparent ground. Premultiplied pixels could never have a channel
// brighter than their alpha; byte order shows in red outweighing blue.
TEST(EmbeddedIcon, IsStraightRgbaInByteOrder) {
  auto icon = load_embedded_icon(32);
  ASSERT_TRUE(icon);
  auto pixel = [&](int x, int y) { return &icon->rgba[(static_cast<size_t>(y) * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(31, 31)[3], 0);

  int straight_edge_pixels = 0;
  int amber_pixels = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const std::uint8_t *p = pixel(x, y);
      if (p[3] > 0 && p[3] < 128 && std::max({p[0], p[1], p[2]}) > p[3])
        ++straight_edge_pixels;
      if (p[3] == 255 && p[0] > 200 && p[2] < 100)
        ++amber_pixels;
    }
  }
  EXPECT_GT(straight_edge_pixels, 0);
  EXPECT_GT(amber_pixels, 32 * 32 / 4);
}

} // namespace
} // namespace brindlemar
