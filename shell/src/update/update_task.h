#pragma once

#include "platform/app.h"

namespace brindlemar {

// The background self-update: runs once per process on the async run time.
void update_task(AppHandle app);

} // namespace brindlemar
