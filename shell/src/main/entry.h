#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "config/page_assets.h"
#include "platform/app_context.h"
#include "platform/shell.h"

namespace brindlemar {

inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
inline constexpr int kFatalExitCode = 101;

// The steps of start-up that tests replace to reach each fatal stop.
struct StartupSteps {
  std::function<AppContext(PageAssets)> build_context;
  std::size_t stack_bytes = kStartupStackBytes;
  std::function<std::unique_ptr<Shell>()> make_shell;
};

StartupSteps default_startup_steps();

// The process entry: runs main and gives the exit code (main itself ends the process on every
// path but a plain return).
int entry_shim(int argc, char **argv);

// Assembles the application, builds its context on the start-up thread and hands this thread
// to the shell's event loop, which ends the process.
void main();
void main(const StartupSteps &steps);

// The start-up thread's body.
AppContext context_thread_main(PageAssets assets);

} // namespace brindlemar
