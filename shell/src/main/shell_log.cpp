#include "src/main/shell_log.h"

#include <system_error>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "src/main/backend_launch.h"
#include "src/main/sidecar.h"

namespace brindlemar {

namespace {

constexpr const char *kRuntimeDirVar = "BRINDLEMAR_RUNTIME_DIR";
constexpr const char *kStateFolder = "state";
constexpr const char *kProductFolder = "Brindlemar";
constexpr const char *kLogFileName = "overlay-shell.log";
constexpr std::string_view kLinePrefix = "[overlay-shell] ";

} // namespace

std::filesystem::path state_dir(const AppHandle &app) {
  // Raw bytes: a folder name need not be valid text.
  if (auto runtime = env_bytes(kRuntimeDirVar); runtime && !runtime->empty())
    return std::filesystem::path(*runtime) / kStateFolder;
  if (!packaged_backend_path(app)) {
    auto root = project_root();
    return root ? *root / kStateFolder : temp_dir();
  }
  return local_data_dir().value_or(temp_dir()) / kProductFolder / kStateFolder;
}

std::filesystem::path shell_log_path(const AppHandle &app) { return state_dir(app) / kLogFileName; }

void append_shell_log(const AppHandle &app, std::string_view message) noexcept {
  try {
    const auto path = shell_log_path(app);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec); // the open reports the rest
    (void)append_to_file(path, {kLinePrefix, message, "\n"});
  } catch (...) {
    // Out of memory while forming the path: the line is lost, as the log promises.
  }
}

} // namespace brindlemar
