#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/app.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_window.h"

namespace brindlemar {

// What the bridge needs of the shell that owns it. Loop thread only.
class BridgeHost {
public:
  virtual ~BridgeHost() = default;
  virtual const AppContext &context() const = 0;
  virtual AppHandle app() const = 0;
  virtual std::vector<std::shared_ptr<GtkShellWindow>> windows() const = 0;
  // A page event: to every page that listens for it, or only to the pages of the window
  // labelled `target`.
  virtual void emit_to_pages(const std::optional<std::string> &target, const std::string &event,
                             const std::string &payload_json) = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
};

// The command channel of one window's web view. Made before the view's first load; it gives
// every page of the view the global page scripts (top frame only: the relay answers the top
// window alone, so a frame would gain nothing but an interface that cannot work) and, in a
// script world of its own, the relay and the native message handler. Every call is checked
// with the permission authority by command key, window label and the page's address, which
// must be the address the view shows. Loop thread only.
class PageBridge {
public:
  PageBridge(GtkShellWindow &window, BridgeHost &host);
  ~PageBridge();
  PageBridge(const PageBridge &) = delete;
  PageBridge &operator=(const PageBridge &) = delete;

  GtkShellWindow &window() const { return m_window; }

  // The page's own listeners; a new page starts with none.
  void listen(const std::string &event, std::uint64_t handler);
  void unlisten(const std::string &event, std::uint64_t handler);
  bool listens(const std::string &event) const;
  // Sends the event to the page when it listens for it.
  void deliver(const std::string &event, const std::string &payload_json);

  // The answer to one call of the page, as the relay sends it (the JSON texts of
  // platform/page_commands.h).
  std::string answer(const std::string &request_text);

private:
  void install();
  static gboolean on_message(WebKitUserContentManager *, JSCValue *value,
                             WebKitScriptMessageReply *reply, gpointer self) noexcept;
  static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) noexcept;

  GtkShellWindow &m_window;
  BridgeHost &m_host;
  GObjectPtr<WebKitWebView> m_view; // kept so that its signals can always be disconnected
  GObjectPtr<WebKitUserContentManager> m_content;
  gulong m_message_signal = 0;
  gulong m_load_signal = 0;
  std::map<std::string, std::set<std::uint64_t>> m_listeners;
};

} // namespace brindlemar
