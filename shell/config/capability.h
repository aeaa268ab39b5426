#pragma once

#include "platform/permissions.h"
#include "platform/result.h"

namespace brindlemar {

// The program's grant of shell commands to its page (to the overlay window only), expanded
// against `catalogue`. Fails when a pattern does not compile or a reference is missing from the
// catalogue: the capability is constant, so either means the build itself is broken.
Result<ResolvedCapability> build_resolved_capability(const PermissionCatalogue &catalogue);

} // namespace brindlemar
