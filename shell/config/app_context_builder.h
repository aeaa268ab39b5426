#pragma once

#include "config/page_assets.h"
#include "platform/app_context.h"
#include "platform/result.h"

namespace brindlemar {

class Shell;

// Builds the application context from the compiled-in data, taking the page assets over, with
// the default window icon from `shell`'s icon operation. Fails when a constant turns out
// unusable (a version that does not parse, a capability pattern that does not compile).
Result<AppContext> build_app_context(PageAssets assets, const Shell &shell);

} // namespace brindlemar
