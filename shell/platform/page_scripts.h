#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemar {

// The page's global interface object, `window.__overlayShell`:
//   invoke(command, args) -> Promise       a shell command, e.g. "plugin:window|set_size";
//                                          rejects with an Error carrying the shell's text
//   listen(event, callback) -> Promise     resolves to a function that stops listening;
//                                          callback({event, id, payload})
//   unlisten(event, id) -> Promise
//   emit(event, payload) / emitTo(windowLabel, event, payload) -> Promise
// and, from the component scripts, `dialog`, `opener` and `updater` with their commands.
// A primary-button press on an element with the attribute data-overlay-drag, or inside one,
// starts moving the window.
//
// The calls travel by window.postMessage to the relay, a script the shell runs in a script
// world of its own that page scripts cannot reach; only the relay can talk to native code.

// Positions in the list of global scripts, which the shell installs in this order.
enum GlobalScript : std::size_t {
  kShellInterfaceScript = 0,
  kDialogScript = 1,
  kOpenerScript = 2, // the page-side link handling
  kUpdaterScript = 3,
};

// The four global scripts, in the order above.
std::vector<std::string> global_page_scripts();

// The relay, for the shell's own script world: it takes calls from the top window only, adds
// the page's address and passes them to the native message handler `handler_name` (with
// reply), and hands answers and events back. The shell delivers an event by running
// `<kRelayDeliverFunction>(EVENT_TEXT, PAYLOAD_JSON_TEXT)` in that world.
std::string bridge_relay_script(std::string_view handler_name);
inline constexpr std::string_view kRelayDeliverFunction = "__overlayShellDeliver";
// That call for one event.
std::string relay_delivery_script(const std::string &event, const std::string &payload_json);

} // namespace brindlemar
