// What this build tells update endpoints about itself on Linux.

#include "platform/installer.h"

namespace brindlemar {

namespace {

// The packaging records no installer kind for this system's builds: an update here is a
// program of its own, so endpoints are asked by system and processor only.
constexpr std::optional<std::string_view> kRecordedInstallerKind = std::nullopt;

} // namespace

std::optional<std::string_view> build_target() { return "linux"; }

std::optional<std::string_view> recorded_installer_kind() { return kRecordedInstallerKind; }

} // namespace brindlemar
