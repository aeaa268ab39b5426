#pragma once

// Values set by the build (CMake cache), so that a test build can point them elsewhere. They
// are defined in a library of their own (cmake/build_settings.cpp.in), which such a build swaps.
namespace brindlemar::build_settings {
extern const char *const kDownloadsHost;
extern const char *const kWebSiteHost;
extern const char *const kUpdaterPubkey;
} // namespace brindlemar::build_settings
