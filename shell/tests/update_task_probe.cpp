// The real start-up on the headless shell, with the updater pointed at a test server, so that
// update_task_test can watch from the outside how a successful install ends the process.
//
//   brindlemar_update_task_probe ENDPOINT PUBKEY RESOURCE_DIR TRUSTED_ROOTS
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/headless/headless_shell.h"
#include "src/main/entry.h"

#if defined(__SANITIZE_THREAD__)
// A successful install ends the process from the update task while the headless shell still
// holds its helper threads (a descriptor watch that has just seen the backend go), as the real
// program ends with its loop's: a finished helper not yet joined at that exit is by design, so
// ThreadSanitizer's thread-leak report is off for this probe alone. Races are still reported.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char **argv) {
  using namespace brindlemar;
  if (argc != 5)
    return 2;
  prepare_process();
  const std::string endpoint = argv[1];
  const std::string pubkey = argv[2];
  const std::filesystem::path resources = argv[3];

  StartupSteps steps = default_startup_steps([resources] {
    HeadlessShell::Options options;
    options.resource_dir = resources; // holds the backend it launches
    return std::make_unique<HeadlessShell>(std::move(options));
  });
  steps.updater_trusted_roots = std::filesystem::path(argv[4]);
  steps.build_context = [endpoint, pubkey](PageAssets assets,
                                           const Shell &shell) -> Result<AppContext> {
    auto context = context_thread_main(std::move(assets), shell);
    if (context)
      context->config.plugins["updater"] = {
          {"endpoints", {endpoint}}, {"pubkey", pubkey}, {"windows", {{"installMode", "passive"}}}};
    return context;
  };
  brindlemar::main(steps);
  return 0;
}
