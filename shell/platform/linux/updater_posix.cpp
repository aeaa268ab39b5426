// What this build tells update endpoints about itself on Linux.

#include <system_error>

#include "platform/common/updater_internal.h"

namespace brindlemar::updater_internal {

namespace {

// The packaging records no installer kind for this system's builds: an update here is a
// program of its own, so endpoints are asked by system and processor only.
constexpr std::optional<std::string_view> kRecordedInstallerKind = std::nullopt;

} // namespace

std::optional<std::string_view> build_target() { return "linux"; }

std::optional<std::string_view> recorded_installer_kind() { return kRecordedInstallerKind; }

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty())
    return std::nullopt;
  return path;
}

} // namespace brindlemar::updater_internal
