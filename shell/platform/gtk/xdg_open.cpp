#include "platform/gtk/xdg_open.h"

#include <glib.h>

#include "platform/gtk/gobject_ptr.h"

namespace brindlemar {

namespace {
constexpr const char *kOpener = "xdg-open";
} // namespace

Result<void> spawn_xdg_open(const std::string &url) {
  char *argv[] = {const_cast<char *>(kOpener), const_cast<char *>(url.c_str()), nullptr};
  GError *raw_error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib forks through an intermediate child that it waits
  // for itself, so the opener never lingers as a zombie of ours.
  if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    &raw_error))
    return {};
  GErrorPtr error(raw_error);
  return make_error(std::string("failed to start ") + kOpener + ": " +
                    (error ? error->message : "unknown error"));
}

} // namespace brindlemar
