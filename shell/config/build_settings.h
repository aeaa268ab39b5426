#pragma once

// Values set by the build (CMake cache), so that a test build can point them elsewhere. They
// are defined in a library of their own (cmake/build_settings.cpp.in), which such a build swaps.
#include <cstdint>

namespace brindlemar::build_settings {
extern const char *const kDownloadsHost;
extern const char *const kWebSiteHost;
extern const char *const kUpdaterPubkey;
// Bounds of the updater's two requests.
extern const std::uint64_t kUpdateManifestMaxBytes;
extern const std::uint64_t kUpdateInstallerMaxBytes;
// The environment variable that may name a file of trusted roots for the updater. Empty: none,
// the system's certificate store. Only the update e2e build names one.
extern const char *const kUpdaterTrustedRootsVariable;
} // namespace brindlemar::build_settings
