#pragma once

#include <filesystem>
#include <optional>

#include "brindlemar/product.h"
#include "platform/app_context.h"
#include "platform/result.h"
#include "platform/updater.h"

namespace brindlemar {

// The product's facts, from config/product.json.
inline constexpr const char *kProductName = product::kProductName;
inline constexpr const char *kVersionText = product::kVersionText;
inline constexpr const char *kIdentifier = product::kIdentifier;
// The window the page runs in, and the only one granted commands.
inline constexpr const char *kOverlayWindowLabel = product::kWindowLabel;

// The content security policy of pages served from the embedded assets.
const char *embedded_csp();

// The configuration compiled into the program.
EmbeddedConfig embedded_config();

// The updater's bounds as the build sets them, and its trusted roots: none (the system's
// certificate store) unless the build names a variable for them and the environment sets it.
UpdaterLimits updater_limits();
std::optional<std::filesystem::path> updater_trusted_roots();

// The package information; fails when the version text is not a semantic version.
Result<PackageInfo> package_info();

} // namespace brindlemar
