#pragma once

#include "config/page_assets.h"
#include "platform/app_context.h"

namespace brindlemar {

// Builds the application context from the compiled-in data, taking the page assets over.
// Throws when a constant turns out unusable (a version that does not parse, a capability
// pattern that does not compile).
AppContext build_app_context(PageAssets assets);

} // namespace brindlemar
