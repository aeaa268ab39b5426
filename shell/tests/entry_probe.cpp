// Runs the real start-up with one step replaced, so tests can watch each fatal stop from the
// outside: exit code and standard error.
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "platform/headless/headless_shell.h"
#include "platform/thread.h"
#include "src/main/entry.h"

int main(int argc, char **argv) {
  using namespace brindlemar;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  StartupSteps steps = default_startup_steps();
  // Never open a real display from here.
  steps.make_shell = [] {
    return std::make_unique<HeadlessShell>(
        HeadlessShell::Options{.start_error = "no display",
                               .resource_dir = std::nullopt,
                               .create_window_error = std::nullopt});
  };
  if (mode == "context-fails") {
    steps.build_context = [](PageAssets) -> AppContext {
      throw std::runtime_error("the icon table is broken");
    };
  } else if (mode == "thread-fails") {
    steps.stack_bytes = std::size_t{1} << 62; // no system grants this
  } else if (mode == "stack") {
    steps.build_context = [](PageAssets assets) {
      std::printf("stack=%zu\n", current_thread_stack_size());
      std::fflush(stdout);
      return context_thread_main(assets);
    };
  } else if (mode != "shell-fails") {
    return 2;
  }
  brindlemar::main(steps);
  return 0;
}
