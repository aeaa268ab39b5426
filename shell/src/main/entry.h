#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/page_assets.h"
#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace brindlemar {

inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

using ShellFactory = std::function<std::unique_ptr<Shell>()>;

// The steps of start-up that tests replace to reach each fatal stop.
struct StartupSteps {
  std::function<Result<AppContext>(PageAssets, const Shell &)> build_context;
  std::size_t stack_bytes = kStartupStackBytes;
  ShellFactory make_shell;
  // The updater's trusted roots: the build's (none in the product: the system's store).
  std::optional<std::filesystem::path> updater_trusted_roots;
};

// The program's own steps, on the shell that `make_shell` makes (the desktop shell in the
// program, the headless double in tests).
StartupSteps default_startup_steps(ShellFactory make_shell);

// The process entry: runs main on the shell that `make_shell` makes and gives the exit code
// (main itself ends the process on every path but a plain return).
int entry_shim(int argc, char **argv, ShellFactory make_shell);

// The application as main assembles it: its components, the `Sidecar` state and its hooks.
AppBuilder assemble_app(const StartupSteps &steps);

// Assembles the application, builds its context on the start-up thread and hands this thread
// to the shell's event loop, which ends the process.
void main(const StartupSteps &steps);

// Before setup: one line in the shell log when the desktop cannot keep the window above others
// (a session with Wayland alone).
void note_desktop_limits(const AppHandle &app);

// The start-up thread's body.
Result<AppContext> context_thread_main(PageAssets assets, const Shell &shell);

} // namespace brindlemar
