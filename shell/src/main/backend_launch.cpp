/*
 * Builds and spawns the command that starts the backend server. backend_command prefers the
 * packaged executable that packaged_backend_path finds; otherwise it runs the development layout's
 * virtual-environment interpreter from the parent of the build-time project folder. Both forms
 * carry the overlay port in an environment variable, open no console window, end with this process
 * and get the parent-process variable.
 */
#include "src/main/backend_launch.h"

#include <string>

#include "platform/console.h"
#include "platform/paths.h"
#include "src/main/local_http.h"
#include "src/main/sidecar.h"

namespace brindlemar {

namespace {

constexpr const char *kServerPortVar = "BRINDLEMAR_SERVER_PORT";
constexpr const char *kResourceDirVar = "BRINDLEMAR_RESOURCE_DIR";
constexpr const char *kWeightsFolder = "weights";
constexpr const char *kVenvFolder = ".venv";
constexpr const char *kServerModule = "server.run";

} // namespace

// A trailing separator is dropped first, so "/a/b/shell/" and "/a/b/shell" both give "/a/b". A
// bare name such as "shell", or the root "/", has no distinct parent and gives nothing.
std::optional<std::filesystem::path> project_root_of(const std::filesystem::path &project_dir) {
  std::filesystem::path dir = project_dir;
  if (!dir.has_filename() && dir.has_relative_path())
    dir = dir.parent_path(); // a trailing separator names the same folder
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir)
    return std::nullopt;
  return parent;
}

std::optional<std::filesystem::path> project_root() {
  return project_root_of(BRINDLEMAR_PROJECT_DIR);
}

Command development_backend_command(const std::filesystem::path &project_root,
                                    std::string_view port) {
  Command command(venv_python(project_root / kVenvFolder));
  command.args = {"-m", kServerModule};
  command.working_dir = project_root;
  command.no_console_window = true;
  command.end_with_parent = true; // started on the main thread, which lives as long as the shell
  command.set_env(kServerPortVar, std::string(port));
  set_parent_pid_env(command);
  return command;
}

Command packaged_backend_command(const std::filesystem::path &executable,
                                 const std::optional<std::filesystem::path> &resource_dir,
                                 std::string_view port) {
  // With no parent path there is no folder to run the executable from, so start-up stops here.
  if (!executable.has_parent_path())
    fatal_stop("backend exe has a parent dir");
  Command command(executable);
  command.working_dir = executable.parent_path();
  command.no_console_window = true;
  command.end_with_parent = true;
  command.set_env(kServerPortVar, std::string(port));
  // The backend learns where the weights lie only when the resource directory is known.
  if (resource_dir)
    command.set_env(kResourceDirVar, (*resource_dir / kWeightsFolder).string());
  set_parent_pid_env(command);
  return command;
}

Command backend_command(const AppHandle &app) {
  const std::string port = overlay_port();
  if (auto executable = packaged_backend_path(app))
    return packaged_backend_command(*executable, app.resource_dir(), port);
  auto root = project_root();
  if (!root)
    fatal_stop("the build-time project folder has no parent folder");
  return development_backend_command(*root, port);
}

Result<ChildProcess> launch_backend(const AppHandle &app) { return spawn(backend_command(app)); }

} // namespace brindlemar
