#include "src/main/entry.h"

#include <csignal>
#include <exception>
#include <optional>

#include "config/app_context_builder.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/thread.h"
#include "platform/updater.h"
#include "src/main/setup.h"
#include "src/main/sidecar.h"

namespace brindlemar {

namespace {

constexpr const char *kStartupThreadName = "app-context";
constexpr const char *kContextFailedLine =
    "creating the generated application context failed; the overlay cannot start\n";

// Runs the context build on the start-up thread and carries its result or failure back.
std::optional<AppContext> build_context_on_startup_thread(const StartupSteps &steps) {
  std::optional<AppContext> context;
  bool failed = false;
  PageAssets assets = embedded_page_assets();
  auto run = run_thread_and_join(kStartupThreadName, steps.stack_bytes, [&] {
    try {
      context = steps.build_context(assets);
    } catch (const std::exception &e) {
      write_stderr(std::string("thread '") + kStartupThreadName + "' failed: " + e.what() + "\n");
      failed = true;
    } catch (...) {
      write_stderr(std::string("thread '") + kStartupThreadName + "' failed\n");
      failed = true;
    }
  });
  switch (run.failure) {
  case ThreadFailure::CreateFailed:
    fatal_stop("unable to create thread with 8MiB stack: " + run.system_error);
  case ThreadFailure::JoinFailed:
    fatal_stop("failed to join the thread that creates the application context: " +
               run.system_error);
  case ThreadFailure::None:
    break;
  }
  if (failed || !context) {
    write_stderr(kContextFailedLine);
    exit_process(kFatalExitCode);
  }
  return context;
}

} // namespace

StartupSteps default_startup_steps() {
  return StartupSteps{
      .build_context = context_thread_main,
      .stack_bytes = kStartupStackBytes,
      .make_shell = make_desktop_shell,
  };
}

AppContext context_thread_main(PageAssets assets) { return build_app_context(assets); }

void main() { main(default_startup_steps()); }

void main(const StartupSteps &steps) {
  AppBuilder builder;
  builder.plugin(UpdaterComponent::plugin())
      .plugin(DialogComponent::plugin())
      .plugin(OpenerComponent::plugin(/*open_links_on_click=*/true))
      .manage<Sidecar>()
      .setup([](const AppHandle &app) { return setup_app(app); })
      .on_window_event(on_overlay_window_event);

  std::optional<AppContext> context = build_context_on_startup_thread(steps);

  auto ran = std::move(builder).run(std::move(*context), steps.make_shell());
  if (!ran)
    fatal_stop("error while running the Brindlemar overlay: " + ran.error_text());
  exit_process(ran.value());
}

int entry_shim(int argc, char **argv) {
  set_process_args(argc, argv); // kept for a restart
  // Sockets and a closed standard error report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  main();
  return 0;
}

} // namespace brindlemar
