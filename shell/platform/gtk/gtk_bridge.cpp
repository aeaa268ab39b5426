/*
 * Connects one window's WebKit view to the page bridge. The constructor attaches the window and
 * then installs a native message handler in the relay's world, followed by the relay and the
 * bridge's page scripts, all injected at top-frame document start. Each message goes to the
 * bridge's answer, and its text comes back as the script reply. A committed load is reported as a
 * page change. The destructor disconnects both signals and then detaches, undoing the constructor.
 */
#include "platform/gtk/gtk_bridge.h"

#include <string>

#include "platform/page_scripts.h"

namespace brindlemar {

namespace {

// The native handler's name; it exists only in the relay's world.
constexpr const char *kHandlerName = "overlayShell";

// Unlike adopt, this takes a reference of its own, so the object stays alive while this wiring
// holds it.
template <class T> GObjectPtr<T> share(T *object) {
  return GObjectPtr<T>(static_cast<T *>(g_object_ref(object)));
}

void add_script(WebKitUserContentManager *content, const std::string &source, const char *world) {
  // A null world injects into the page's own script world.
  WebKitUserScript *script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference, so this one is given back.
  webkit_user_script_unref(script);
}

} // namespace

GtkBridgeWiring::GtkBridgeWiring(GtkShellWindow &window, PageBridge &bridge)
    : m_window(window), m_bridge(bridge) {
  m_bridge.attach(m_window);
  install();
}

GtkBridgeWiring::~GtkBridgeWiring() {
  // A zero id means install never connected that signal, for example when there was no view or the
  // handler could not be registered.
  if (m_message_signal)
    g_signal_handler_disconnect(m_content.get(), m_message_signal);
  if (m_load_signal)
    g_signal_handler_disconnect(m_view.get(), m_load_signal);
  m_bridge.detach(m_window);
}

void GtkBridgeWiring::install() {
  WebKitWebView *view = m_window.web_view();
  // Without a view nothing is wired, but the destructor still detaches the window.
  if (!view)
    return;
  m_view = share(view);
  m_content = share(webkit_web_view_get_user_content_manager(view));
  m_load_signal =
      g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBridgeWiring::on_load_changed), this);

  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          m_content.get(), kHandlerName, kBridgeWorld))
    return; // without its handler the relay would only answer with errors
  // The detail after "::" limits the signal to messages for this handler's name.
  m_message_signal = g_signal_connect(
      m_content.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
      G_CALLBACK(&GtkBridgeWiring::on_message), this);
  add_script(m_content.get(), bridge_relay_script(kHandlerName), kBridgeWorld);
  for (const std::string &script : m_bridge.page_scripts())
    add_script(m_content.get(), script, nullptr);
}

gboolean GtkBridgeWiring::on_message(WebKitUserContentManager *, JSCValue *value,
                                     WebKitScriptMessageReply *reply, gpointer data) noexcept {
  auto &self = *static_cast<GtkBridgeWiring *>(data);
  std::string text;
  // A message that is not a string reaches the bridge as empty text.
  if (jsc_value_is_string(value)) {
    char *raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  const std::string answer = self.m_bridge.answer(self.m_window, text);
  JSCValue *result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  // TRUE tells WebKit the reply has been handled.
  return TRUE;
}

void GtkBridgeWiring::on_load_changed(WebKitWebView *, WebKitLoadEvent event,
                                      gpointer data) noexcept {
  auto &self = *static_cast<GtkBridgeWiring *>(data);
  // Committed is the point at which the view's new document replaces the old one.
  if (event == WEBKIT_LOAD_COMMITTED)
    self.m_bridge.page_changed(self.m_window);
}

} // namespace brindlemar
