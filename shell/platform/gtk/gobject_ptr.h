#pragma once

#include <memory>

#include <glib-object.h>

namespace brindlemar {

// One owned reference to a GObject; dropping it unrefs.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a *_new() or transfer-full result).
template <class T> GObjectPtr<T> adopt(T *object) { return GObjectPtr<T>(object); }

struct GErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

} // namespace brindlemar
