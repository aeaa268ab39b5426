// Runs the real start-up with one step replaced, so tests can watch each fatal stop from the
// outside: exit code and standard error.
#include <cstdio>
#include <string_view>

#include "platform/console.h"
#include "platform/headless/headless_shell.h"
#include "platform/thread.h"
#include "src/main/entry.h"

int main(int argc, char **argv) {
  using namespace brindlemar;
  prepare_process();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // Never open a real display from here; the "headless" mode runs on a shell that starts.
  StartupSteps steps = default_startup_steps([starts = mode == "headless"] {
    HeadlessShell::Options options;
    options.start_error = starts ? std::nullopt : std::optional<std::string>("no display");
    return std::make_unique<HeadlessShell>(std::move(options));
  });
  if (mode == "context-fails") {
    steps.build_context = [](PageAssets, const Shell &) -> Result<AppContext> {
      return make_error("the icon table is broken");
    };
  } else if (mode == "thread-fails") {
    steps.stack_bytes = std::size_t{1} << 62; // no system grants this
  } else if (mode == "stack") {
    steps.build_context = [](PageAssets assets, const Shell &shell) {
      std::printf("stack=%zu\n", current_thread_stack_size());
      std::fflush(stdout);
      return context_thread_main(assets, shell);
    };
  } else if (mode != "shell-fails" && mode != "headless") {
    return 2;
  }
  brindlemar::main(steps);
  return 0;
}
