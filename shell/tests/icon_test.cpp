#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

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

Image solid(int width, int height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4, value)};
}

std::vector<int> sizes_of(const std::vector<Image> &list) {
  std::vector<int> sizes;
  for (const Image &image : list)
    sizes.push_back(image.width);
  return sizes;
}

// The window carries every drawn size so that the desktop need not scale one; the context's
// default icon takes the place of the drawn image of its size.
TEST(WindowIconList, EveryDrawnSizeWithTheDefaultIconInPlace) {
  const std::vector<int> kDrawn = {16, 32, 48, 64, 128, 256};
  const struct {
    std::string_view name;
    Image icon;
    bool kept;
    std::vector<int> sizes;
  } kCases[] = {
      {"at a drawn size", solid(48, 48, 7), true, kDrawn},
      {"at a size of its own", solid(40, 40, 7), true, {16, 32, 40, 48, 64, 128, 256}},
      {"larger than any drawn", solid(512, 512, 7), true, {16, 32, 48, 64, 128, 256, 512}},
      {"pixels short of its size",
       {48, 48, std::vector<std::uint8_t>(47 * 48 * 4, 7)},
       false,
       kDrawn},
      {"empty", {}, false, kDrawn},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto list = window_icon_list(c.icon);
    EXPECT_EQ(sizes_of(list), c.sizes);
    int given = 0;
    for (const Image &image : list) {
      SCOPED_TRACE(image.width);
      EXPECT_EQ(image.height, image.width);
      ASSERT_EQ(image.rgba.size(), static_cast<size_t>(image.width) * image.height * 4);
      // The given icon is all 7s; a drawn one has a transparent corner.
      if (image.rgba == c.icon.rgba)
        ++given;
      else
        EXPECT_EQ(image.rgba[3], 0);
    }
    EXPECT_EQ(given, c.kept ? 1 : 0);
  }
}

TEST(WindowIconList, PixbufsKeepTheImageOrRefuseOneShortOfItsSize) {
  auto icon = load_embedded_icon(16);
  ASSERT_TRUE(icon);
  auto pixbuf = to_pixbuf(*icon);
  ASSERT_TRUE(pixbuf);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
  ASSERT_EQ(gdk_pixbuf_get_rowstride(pixbuf.get()), 16 * 4);
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(pixbuf.get()), icon->rgba.data(), 16 * 16 * 4), 0);

  icon->rgba.pop_back();
  EXPECT_FALSE(to_pixbuf(*icon));
  EXPECT_FALSE(to_pixbuf(Image{}));
}

} // namespace
} // namespace brindlemar
