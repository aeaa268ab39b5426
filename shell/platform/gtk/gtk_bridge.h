#pragma once

#include <webkit2/webkit2.h>

#include "platform/common/page_bridge.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_window.h"

namespace brindlemar {

// Wires one window's web view to the page bridge, for as long as it lives. Made before the
// view's first load; it gives every page of the view the bridge's page scripts and, in the
// relay's own script world, the relay and the native message handler, whose messages the bridge
// answers. Loop thread only.
class GtkBridgeWiring {
public:
  GtkBridgeWiring(GtkShellWindow &window, PageBridge &bridge);
  ~GtkBridgeWiring();
  GtkBridgeWiring(const GtkBridgeWiring &) = delete;
  GtkBridgeWiring &operator=(const GtkBridgeWiring &) = delete;

  GtkShellWindow &window() const { return m_window; }

private:
  void install();
  static gboolean on_message(WebKitUserContentManager *, JSCValue *value,
                             WebKitScriptMessageReply *reply, gpointer self) noexcept;
  static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) noexcept;

  GtkShellWindow &m_window;
  PageBridge &m_bridge;
  GObjectPtr<WebKitWebView> m_view; // kept so that its signals can always be disconnected
  GObjectPtr<WebKitUserContentManager> m_content;
  gulong m_message_signal = 0;
  gulong m_load_signal = 0;
};

} // namespace brindlemar
