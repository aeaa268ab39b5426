/*
 * Tracks the attached windows in attach order, each with the event listeners of the page it shows
 * now. The shell hands each page call to answer(), which parses it and checks that it comes from
 * the page the window shows. It then asks the permission authority, splits the command key and
 * runs the shell command with the permit. Listeners are kept per page and cleared by
 * page_changed(). emit() delivers only to pages that listen.
 */
#include "platform/common/page_bridge.h"

#include <algorithm>

#include "platform/app_context.h"
#include "platform/common/bridge_commands.h"
#include "platform/opener.h"
#include "platform/page_commands.h"
#include "platform/page_scripts.h"
#include "platform/permission_authority.h"

namespace brindlemar {

const bool PageBridge::kDeveloperToolsBuilt = BRINDLEMAR_DEVELOPER_TOOLS;

void PageBridge::attach(BridgeWindow &window) {
  // Attaching twice is harmless: a window already attached keeps its page and listeners.
  if (!page_of(window))
    m_pages.push_back({&window, {}});
}

void PageBridge::detach(const BridgeWindow &window) {
  // Windows are matched by address, so detaching one that was never attached changes nothing.
  std::erase_if(m_pages, [&](const Page &page) { return page.window == &window; });
}

void PageBridge::detach_all() { m_pages.clear(); }

std::vector<BridgeWindow *> PageBridge::windows() const {
  std::vector<BridgeWindow *> all;
  for (const Page &page : m_pages)
    all.push_back(page.window);
  return all;
}

std::vector<std::string> PageBridge::page_scripts() const {
  const AppContext &context = m_host.context();
  // With global page scripts turned off, no page gets any, not even the shell interface.
  if (!context.config.app.global_page_scripts)
    return {};
  const OpenerComponent *opener = m_host.app().plugin<OpenerComponent>();
  const bool link_handling = opener && opener->open_links_on_click();
  std::vector<std::string> scripts;
  for (std::size_t i = 0; i < context.global_scripts.size(); ++i) {
    // The opener script is dropped unless the opener plugin exists and opens links on click; the
    // rest keep their order, so four scripts without the plugin give three.
    if (i == kOpenerScript && !link_handling)
      continue;
    scripts.push_back(context.global_scripts[i]);
  }
  return scripts;
}

void PageBridge::page_changed(const BridgeWindow &window) {
  if (Page *page = page_of(window))
    page->listeners.clear();
}

std::string PageBridge::answer(BridgeWindow &window, std::string_view request_text) {
  auto request = parse_bridge_request(request_text);
  if (!request)
    return bridge_reply(request.error());
  const auto shown = window.shown_address();
  // An unattached window, or one whose view shows nothing, is refused before any permission is
  // asked.
  if (!page_of(window) || !shown || !is_same_page(request->page_url, *shown))
    return bridge_reply(make_error("the call does not come from the page this window shows"));
  const auto &authority = m_host.context().permission_authority;
  // With no authority configured, every command is refused.
  if (!authority)
    return bridge_reply(make_error("command " + request->command + " is not granted"));
  auto permit = authority->check(request->command, window.label(), request->page_url);
  if (!permit)
    return bridge_reply(permit.error());
  // The key is split only after the permission check, which sees the full command text.
  const auto key = split_command_key(request->command);
  if (!key)
    return bridge_reply(make_error("`" + request->command + "` is not a command"));
  const CommandCall call{m_host, *this, window, request->args, permit.value()};
  return bridge_reply(run_shell_command(*key, call));
}

void PageBridge::listen(const BridgeWindow &window, const std::string &event,
                        std::uint64_t handler) {
  if (Page *page = page_of(window))
    page->listeners[event].insert(handler);
}

void PageBridge::unlisten(const BridgeWindow &window, const std::string &event,
                          std::uint64_t handler) {
  Page *page = page_of(window);
  if (!page)
    return;
  const auto it = page->listeners.find(event);
  if (it == page->listeners.end())
    return;
  it->second.erase(handler);
  // An emptied set is removed so that listens(), which tests only for the event's key, turns false
  // with the last handler.
  if (it->second.empty())
    page->listeners.erase(it);
}

bool PageBridge::listens(const BridgeWindow &window, const std::string &event) const {
  const Page *page = page_of(window);
  return page && page->listeners.contains(event);
}

void PageBridge::emit(const std::optional<std::string> &target, const std::string &event,
                      const std::string &payload_json) {
  // A delivery may run page code that calls back in; the list of pages is taken first.
  for (BridgeWindow *window : windows()) {
    // With no target every listening page gets the event; a target that matches no label reaches
    // nobody. listens() is asked at delivery time, so a page that stopped listening during an
    // earlier delivery is skipped.
    if ((!target || window->label() == *target) && listens(*window, event))
      window->deliver(event, payload_json);
  }
}

PageBridge::Page *PageBridge::page_of(const BridgeWindow &window) {
  auto it = std::find_if(m_pages.begin(), m_pages.end(),
                         [&](const Page &page) { return page.window == &window; });
  return it == m_pages.end() ? nullptr : &*it;
}

const PageBridge::Page *PageBridge::page_of(const BridgeWindow &window) const {
  // Reuses the non-const search; the page found is handed back as const.
  return const_cast<PageBridge *>(this)->page_of(window);
}

} // namespace brindlemar
