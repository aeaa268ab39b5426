#pragma once

#include "platform/permissions.h"

namespace brindlemar {

// The window the page runs in, and the only one granted commands.
inline constexpr const char *kGrantedWindowLabel = "overlay";

// The program's grant of shell commands to its page, expanded against `catalogue`. Throws when
// a pattern does not compile or a reference is missing from the catalogue: the capability is
// constant, so either means the build itself is broken.
ResolvedCapability build_resolved_capability(const PermissionCatalogue &catalogue);

} // namespace brindlemar
