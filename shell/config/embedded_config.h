#pragma once

#include "platform/app_context.h"

namespace brindlemar {

inline constexpr const char *kProductName = "Brindlemar Qel";
inline constexpr const char *kVersionText = "0.5.2";
inline constexpr const char *kIdentifier = "com.brindlemar.qel";

// The content security policy of pages served from the embedded assets.
const char *embedded_csp();

// The configuration compiled into the program.
EmbeddedConfig embedded_config();

// The package information; throws when the version text is not a semantic version.
PackageInfo package_info();

} // namespace brindlemar
