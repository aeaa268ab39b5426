/*
 * Connects one window's web view to the shell's commands. Construction puts the relay and its
 * reply handler into a separate script world and, when the configuration allows, the global page
 * scripts into the page's own world. A page's call arrives through on_message and is checked in
 * answer against the shown address and the permission authority before it runs as a shell command.
 * Events go the other way through deliver, only for events the current page listens for, and each
 * committed load clears those listeners.
 */
#include "platform/linux/gtk_bridge.h"

#include "platform/linux/gtk_commands.h"
#include "platform/opener.h"
#include "platform/page_commands.h"
#include "platform/page_scripts.h"
#include "platform/permission_authority.h"
#include "platform/url.h"

namespace brindlemar {

namespace {

using nlohmann::json;

// The relay's world and the native handler's name; neither exists in the page's own world.
constexpr const char *kBridgeWorld = "brindlemar-bridge";
constexpr const char *kHandlerName = "overlayShell";

// Takes a reference of its own, so the pointer keeps the object alive apart from the view.
template <class T> GObjectPtr<T> share(T *object) {
  return GObjectPtr<T>(static_cast<T *>(g_object_ref(object)));
}

// A null world injects into the page's own script world; the content manager keeps the script, so
// this function's reference is dropped.
void add_script(WebKitUserContentManager *content, const std::string &source, const char *world) {
  WebKitUserScript *script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The address the relay reports against the one the view shows: a page that is no longer
// (or never was) the view's own gets nothing.
bool same_page(const std::string &reported, const char *shown) {
  if (!shown)
    return false;
  // Both sides are compared by their parsed href, so an address either side cannot parse never
  // matches.
  const auto a = Url::parse(reported);
  const auto b = Url::parse(shown);
  return a && b && a->href() == b->href();
}

// A JSON text as a script's string literal: ASCII only, so nothing in it can end the literal.
std::string script_string(const std::string &text) {
  return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

} // namespace

PageBridge::PageBridge(GtkShellWindow &window, BridgeHost &host) : m_window(window), m_host(host) {
  install();
}

PageBridge::~PageBridge() {
  // Zero ids mean install() returned before connecting, so only connections that were made are
  // undone.
  if (m_message_signal)
    g_signal_handler_disconnect(m_content.get(), m_message_signal);
  if (m_load_signal)
    g_signal_handler_disconnect(m_view.get(), m_load_signal);
}

void PageBridge::install() {
  WebKitWebView *view = m_window.web_view();
  if (!view)
    return;
  m_view = share(view);
  m_content = share(webkit_web_view_get_user_content_manager(view));
  // Connected before the handler is registered, so listeners still reset on each new page even
  // when registration fails.
  m_load_signal =
      g_signal_connect(view, "load-changed", G_CALLBACK(&PageBridge::on_load_changed), this);

  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          m_content.get(), kHandlerName, kBridgeWorld))
    return; // without its handler the relay would only answer with errors
  m_message_signal = g_signal_connect(
      m_content.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
      G_CALLBACK(&PageBridge::on_message), this);
  add_script(m_content.get(), bridge_relay_script(kHandlerName), kBridgeWorld);

  const AppContext &context = m_host.context();
  if (!context.config.app.global_page_scripts)
    return;
  const OpenerComponent *opener = m_host.app().plugin<OpenerComponent>();
  const bool link_handling = opener && opener->open_links_on_click();
  for (std::size_t i = 0; i < context.global_scripts.size(); ++i) {
    // The opener's click script is left out unless the opener component exists and handles link
    // clicks.
    if (i == kOpenerScript && !link_handling)
      continue;
    add_script(m_content.get(), context.global_scripts[i], nullptr);
  }
}

void PageBridge::listen(const std::string &event, std::uint64_t handler) {
  m_listeners[event].insert(handler);
}

void PageBridge::unlisten(const std::string &event, std::uint64_t handler) {
  const auto it = m_listeners.find(event);
  if (it == m_listeners.end())
    return;
  it->second.erase(handler);
  if (it->second.empty())
    m_listeners.erase(it);
}

bool PageBridge::listens(const std::string &event) const { return m_listeners.contains(event); }

void PageBridge::deliver(const std::string &event, const std::string &payload_json) {
  WebKitWebView *view = m_window.web_view();
  // Events the current page does not listen for are dropped, as is everything when the window has
  // no view.
  if (!view || !listens(event))
    return;
  const std::string script = std::string(kRelayDeliverFunction) + "(" + script_string(event) +
                             ", " + script_string(payload_json) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

std::string PageBridge::answer(const std::string &request_text) {
  auto request = parse_bridge_request(request_text);
  if (!request)
    return bridge_reply(request.error());
  WebKitWebView *view = m_window.web_view();
  // Checked before permissions, so a call from a page the view has since left is refused whatever
  // it would be granted.
  if (!view || !same_page(request->page_url, webkit_web_view_get_uri(view)))
    return bridge_reply(make_error("the call does not come from the page this window shows"));
  const auto &authority = m_host.context().permission_authority;
  if (!authority)
    return bridge_reply(make_error("command " + request->command + " is not granted"));
  auto permit = authority->check(request->command, m_window.label(), request->page_url);
  if (!permit)
    return bridge_reply(permit.error());
  const auto key = split_command_key(request->command);
  if (!key)
    return bridge_reply(make_error("`" + request->command + "` is not a command"));
  const CommandCall call{m_host, *this, m_window, request->args, permit.value()};
  return bridge_reply(run_shell_command(*key, call));
}

gboolean PageBridge::on_message(WebKitUserContentManager *, JSCValue *value,
                                WebKitScriptMessageReply *reply, gpointer data) noexcept {
  auto &self = *static_cast<PageBridge *>(data);
  std::string text;
  // A non-string message leaves the text empty, which goes through answer like any other request.
  if (jsc_value_is_string(value)) {
    char *raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  const std::string answer = self.answer(text);
  JSCValue *result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  // TRUE tells WebKit that the reply has been given.
  return TRUE;
}

void PageBridge::on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) noexcept {
  // A committed load is a new page, which starts with no listeners.
  if (event == WEBKIT_LOAD_COMMITTED)
    static_cast<PageBridge *>(data)->m_listeners.clear();
}

} // namespace brindlemar
