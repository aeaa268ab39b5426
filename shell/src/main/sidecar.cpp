/*
 * Holds the backend child in the Sidecar slot and ends it in three ways. stop_backend takes it
 * out, kills and waits for it, then polls until the overlay port is free. watch_backend watches
 * the child's exit notice and, when that same child ends by itself, reaps it under the lock and
 * logs how it ended. The window-destroyed hook takes and kills it without waiting. Every access
 * goes through with_child, so a poisoned lock turns each into an error: stop and watch then leave
 * the child alone, while the window hook stops the program.
 */
#include "src/main/sidecar.h"

#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "src/main/local_http.h"
#include "src/main/shell_log.h"

namespace brindlemar {

namespace {

constexpr const char *kBackendFolder = "backend";
constexpr const char *kBackendStem = "brindlemar-backend";
constexpr const char *kParentPidVar = "BRINDLEMAR_PARENT_PID";
// Returns at the first probe that finds the port free; with zero tries, as PortSchedule{} gives,
// it returns at once without probing. kPortFreeWait's 25 probes with 200 ms pauses make about five
// seconds.
void wait_for_port_free(PortSchedule schedule) {
  for (int probe = 0; probe < schedule.tries; ++probe) {
    if (!port_in_use())
      return;
    std::this_thread::sleep_for(schedule.pause);
  }
}

} // namespace

Error Sidecar::poisoned_error() { return make_error("the backend child's lock is poisoned"); }

Result<void> Sidecar::store(ChildProcess child) {
  std::optional<ChildProcess> released;
  auto stored = with_child([&](std::optional<ChildProcess> &slot) {
    released = std::move(slot);
    slot = std::move(child);
  });
  return stored; // `released` drops here, after the lock
}

Result<std::optional<ChildProcess>> Sidecar::take() {
  std::optional<ChildProcess> taken;
  auto done = with_child([&](std::optional<ChildProcess> &slot) {
    taken = std::move(slot);
    // A moved-from optional still holds a value, so the reset is what leaves the slot empty.
    slot.reset();
  });
  if (!done)
    return done.error();
  return taken;
}

std::optional<std::filesystem::path> packaged_backend_path(const AppHandle &app) {
  auto resources = app.resource_dir();
  if (!resources)
    return std::nullopt;
  auto path = *resources / kBackendFolder / executable_file_name(kBackendStem);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::nullopt;
  return path;
}

void set_parent_pid_env(Command &command) {
  command.set_env(kParentPidVar, std::to_string(current_pid()));
}

void stop_backend(const AppHandle &app, PortSchedule port_free) {
  if (Sidecar *sidecar = app.state<Sidecar>()) {
    // A poisoned lock leaves the child where it is; the port wait still runs.
    auto taken = sidecar->take();
    // taken is an error on a poisoned lock and empty when no child was held; the kill and wait run
    // after the lock is released.
    if (taken && *taken) {
      ChildProcess &child = **taken;
      (void)child.kill();
      (void)child.wait();
    }
  }
  wait_for_port_free(port_free);
}

void watch_backend(const AppHandle &app) {
  Sidecar *sidecar = app.state<Sidecar>();
  if (sidecar == nullptr)
    return;
  // Stays -1 when the slot is empty, and a negative notice means there is nothing to watch.
  int notice = -1;
  std::uint32_t pid = 0;
  auto held = sidecar->with_child([&](std::optional<ChildProcess> &slot) {
    if (slot) {
      notice = slot->exit_notice();
      pid = slot->id();
    }
  });
  if (!held || notice < 0)
    return;
  // The shell keeps the callback and the application keeps the shell: a weak handle.
  app.shell().watch_readable(notice, [weak = WeakAppHandle(app), pid] {
    auto app = weak.lock();
    Sidecar *sidecar = app ? app->state<Sidecar>() : nullptr;
    if (sidecar == nullptr)
      return;
    std::optional<ExitStatus> ended;
    // A poisoned lock leaves the child where it is, for the window's hook to report.
    (void)sidecar->with_child([&](std::optional<ChildProcess> &slot) {
      // A different pid means a later child was stored after this watch began; that child is not
      // this callback's to reap.
      if (!slot || slot->id() != pid)
        return;
      auto status = slot->try_wait();
      // try_wait gives nothing while the child runs, so only an ended child is taken out.
      if (status && *status) {
        ended = **status;
        slot.reset();
      }
    });
    if (ended)
      append_shell_log(*app, "the backend (pid " + std::to_string(pid) +
                                 ") ended: " + describe_exit(*ended));
  });
}

void on_overlay_window_event(const WindowRef &window, const WindowEvent &event) {
  if (event.kind != WindowEventKind::Destroyed)
    return;
  auto app = window.app();
  Sidecar *sidecar = app ? app->state<Sidecar>() : nullptr;
  if (sidecar == nullptr)
    return;
  // Killed under the lock and never waited for: the main thread must not stall here.
  auto killed = sidecar->with_child([](std::optional<ChildProcess> &slot) {
    std::optional<ChildProcess> child = std::move(slot);
    slot.reset();
    if (child)
      (void)child->kill();
  });
  if (!killed)
    fatal_stop(killed.error_text());
}

} // namespace brindlemar
