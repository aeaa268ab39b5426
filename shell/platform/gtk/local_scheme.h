#pragma once

#include "platform/app_context.h"

namespace brindlemar {

// Serves the context's embedded pages under kLocalAssetScheme ("brindlemar://localhost/…") on
// the default web context, registered as a secure scheme, with the configuration's content
// security policy (plus the page's script hashes) as a response header. `context` must outlive
// every load; the shell registers it once, before its first web view. Loop thread.
void register_local_asset_scheme(const AppContext &context);

} // namespace brindlemar
