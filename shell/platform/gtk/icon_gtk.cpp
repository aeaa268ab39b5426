#include "platform/gtk/icon_gtk.h"

#include <algorithm>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/gtk/embedded_icon.h"
#include "platform/gtk/gobject_ptr.h"

namespace brindlemar {

namespace {

constexpr int kFallbackIconSize = 32;

GObjectPtr<GdkPixbuf> decode_png(std::string_view png) {
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
  GError *error = nullptr;
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error));
  g_clear_error(&error);
  return pixbuf;
}

// Copies the pixels out row by row: a pixbuf's rows are padded to its row stride, and its last
// row may be shorter than the stride.
Image to_image(GdkPixbuf *pixbuf) {
  Image image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const size_t row_bytes = static_cast<size_t>(image.width) * 4;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(row_bytes * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + row_bytes * static_cast<size_t>(y),
                pixels + static_cast<ptrdiff_t>(y) * stride, row_bytes);
  return image;
}

bool fills_its_size(const Image &image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// The image drawn at `size`, else the smallest one larger (scaling down keeps detail that
// scaling up cannot make), else the largest.
const EmbeddedIcon *best_source(int size) {
  auto icons = embedded_icons();
  if (icons.empty())
    return nullptr;
  auto larger = std::find_if(icons.begin(), icons.end(),
                             [size](const EmbeddedIcon &icon) { return icon.size >= size; });
  return larger != icons.end() ? &*larger : &icons.back();
}

std::optional<Image> decode_at(std::string_view png, int size) {
  GObjectPtr<GdkPixbuf> decoded = decode_png(png);
  if (!decoded || gdk_pixbuf_get_colorspace(decoded.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded.get()) != 8)
    return std::nullopt;
  // gdk-pixbuf keeps straight alpha, so the channels need no unpremultiplying.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded.get(), FALSE, 0, 0, 0));
  if (!rgba)
    return std::nullopt;
  if (gdk_pixbuf_get_width(rgba.get()) != size || gdk_pixbuf_get_height(rgba.get()) != size) {
    rgba.reset(gdk_pixbuf_scale_simple(rgba.get(), size, size, GDK_INTERP_BILINEAR));
    if (!rgba)
      return std::nullopt;
  }
  return to_image(rgba.get());
}

} // namespace

// GTK's dialog size is its largest stock icon size, the counterpart of a desktop's "large"
// icon. The size table is built in, so this needs no display and works before gtk_init.
int large_icon_metric() {
  int width = 0;
  int height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height))
    return 0;
  return width;
}

std::optional<Image> load_embedded_icon(int size) {
  if (size <= 0)
    return std::nullopt;
  const EmbeddedIcon *source = best_source(size);
  if (source == nullptr)
    return std::nullopt;
  return decode_at(source->png, size);
}

std::optional<Image> load_default_window_icon(int metric) {
  return load_embedded_icon(metric > 0 ? metric : kFallbackIconSize);
}

std::optional<Image> load_default_window_icon() {
  return load_default_window_icon(large_icon_metric());
}

std::vector<Image> window_icon_list(const Image &icon) {
  std::vector<Image> list;
  for (const EmbeddedIcon &embedded : embedded_icons()) {
    if (auto image = decode_at(embedded.png, embedded.size))
      list.push_back(std::move(*image));
  }
  if (!fills_its_size(icon))
    return list;
  auto same_size = [&](const Image &image) {
    return image.width == icon.width && image.height == icon.height;
  };
  if (auto it = std::find_if(list.begin(), list.end(), same_size); it != list.end()) {
    *it = icon;
    return list;
  }
  auto after = std::find_if(list.begin(), list.end(),
                            [&](const Image &image) { return image.width > icon.width; });
  list.insert(after, icon);
  return list;
}

GObjectPtr<GdkPixbuf> to_pixbuf(const Image &image) {
  if (!fills_its_size(image))
    return nullptr;
  GBytes *bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

} // namespace brindlemar
