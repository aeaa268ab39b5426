#pragma once

#include <string>

#include "platform/result.h"

namespace brindlemar {

// Hands `url` to the desktop's opener (xdg-open) as its one argument, without a shell. The
// child is reaped; the error says why it could not be started.
Result<void> spawn_xdg_open(const std::string &url);

} // namespace brindlemar
