#include "src/main/entry.h"

#include <exception>
#include <optional>

#include "config/app_context_builder.h"
#include "config/embedded_config.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/thread.h"
#include "platform/updater.h"
#include "src/main/setup.h"
#include "src/main/shell_log.h"
#include "src/main/sidecar.h"

namespace brindlemar {

namespace {

constexpr const char *kStartupThreadName = "app-context";
constexpr const char *kContextFailedLine =
    "creating the generated application context failed; the overlay cannot start\n";

constexpr const char *kNotKeptAboveLine =
    "this desktop session has only Wayland: the overlay window cannot be kept above other windows";

// The setup hook with what surrounds it: the note on the desktop before it, and once it has
// stored a backend child, the watch that notices when that child ends.
Result<void> setup_and_watch(const AppHandle &app) {
  note_desktop_limits(app);
  auto done = setup_app(app);
  watch_backend(app);
  return done;
}

// Nothing the build calls throws; an exception all the same (out of memory) fails it too, with
// no reason to give when it is of no known type.
Result<AppContext> build_guarded(const StartupSteps &steps, PageAssets assets, const Shell &shell) {
  try {
    return steps.build_context(assets, shell);
  } catch (const std::exception &e) {
    return make_error(e.what());
  } catch (...) {
    return make_error("");
  }
}

std::string thread_failed_line(const std::string &why) {
  return std::string("thread '") + kStartupThreadName + "' failed" +
         (why.empty() ? "" : ": " + why) + "\n";
}

// Runs the context build on the start-up thread and carries its result or failure back.
std::optional<AppContext> build_context_on_startup_thread(const StartupSteps &steps,
                                                          const Shell &shell) {
  std::optional<AppContext> context;
  PageAssets assets = embedded_page_assets();
  auto run = run_thread_and_join(kStartupThreadName, steps.stack_bytes, [&] {
    auto built = build_guarded(steps, assets, shell);
    if (built)
      context = std::move(built.value());
    else
      write_stderr(thread_failed_line(built.error_text()));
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
  if (!context) {
    write_stderr(kContextFailedLine);
    exit_process(kFatalExitCode);
  }
  return context;
}

} // namespace

StartupSteps default_startup_steps(ShellFactory make_shell) {
  return StartupSteps{
      .build_context = context_thread_main,
      .stack_bytes = kStartupStackBytes,
      .make_shell = std::move(make_shell),
      .updater_trusted_roots = updater_trusted_roots(),
  };
}

void note_desktop_limits(const AppHandle &app) {
  if (!app.shell().keeps_windows_above())
    append_shell_log(app, kNotKeptAboveLine);
}

Result<AppContext> context_thread_main(PageAssets assets, const Shell &shell) {
  return build_app_context(assets, shell);
}

AppBuilder assemble_app(const StartupSteps &steps) {
  AppBuilder builder;
  builder.plugin(UpdaterComponent::plugin(updater_limits(), steps.updater_trusted_roots))
      .plugin(DialogComponent::plugin())
      .plugin(OpenerComponent::plugin(/*open_links_on_click=*/true))
      .manage<Sidecar>()
      .setup(setup_and_watch)
      .on_window_event(on_overlay_window_event)
      // The update task's every end leaves a line in the log; one by an exception too.
      .on_task_failure(append_shell_log);
  return builder;
}

void main(const StartupSteps &steps) {
  AppBuilder builder = assemble_app(steps);

  // Made first, as the context takes its default window icon from the shell; it starts only
  // when the application runs.
  std::unique_ptr<Shell> shell = steps.make_shell();
  std::optional<AppContext> context = build_context_on_startup_thread(steps, *shell);

  auto ran = std::move(builder).run(std::move(*context), std::move(shell));
  if (!ran)
    fatal_stop("error while running the Brindlemar overlay: " + ran.error_text());
  exit_process(ran.value());
}

int entry_shim(int argc, char **argv, ShellFactory make_shell) {
  prepare_process();
  set_process_args(argc, argv); // kept for a restart
  main(default_startup_steps(std::move(make_shell)));
  return 0;
}

} // namespace brindlemar
