#pragma once

#include <nlohmann/json.hpp>

#include "platform/common/page_bridge.h"
#include "platform/page_commands.h"
#include "platform/permission_authority.h"
#include "platform/result.h"

namespace brindlemar {

// One permitted call of a page, with everything its command may act on.
struct CommandCall {
  BridgeHost &host;
  PageBridge &bridge;
  BridgeWindow &window; // the calling window
  const nlohmann::json &args;
  const PermittedCall &permit;
};

// Runs the command that the authority let through: the window, webview, event, app and path
// groups and the opener's open_url (argument and result shapes in platform/page_commands.h
// and platform/path_commands.h). The menu, tray, image and resources groups need desktop
// features no shell here offers and answer so. Loop thread.
Result<nlohmann::json> run_shell_command(const CommandKey &key, const CommandCall &call);

} // namespace brindlemar
