#pragma once

#include "platform/app.h"

namespace brindlemar {

// The setup hook: runs once on the main thread when the event loop is ready.
Result<void> setup_app(const AppHandle &app);

} // namespace brindlemar
