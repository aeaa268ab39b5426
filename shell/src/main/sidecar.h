#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/app.h"
#include "platform/process.h"
#include "platform/result.h"
#include "src/main/local_http.h"

namespace brindlemar {

// Owns the backend child process while the shell owns one. The lock is poisoned when a critical
// section is left by an exception; every later user then gets an error instead of the slot.
class Sidecar {
public:
  Sidecar() = default;
  Sidecar(const Sidecar &) = delete;
  Sidecar &operator=(const Sidecar &) = delete;

  // Puts the child in. One held before is released: its handle closes, its process runs on.
  Result<void> store(ChildProcess child);
  // Takes the child out, leaving the slot empty.
  Result<std::optional<ChildProcess>> take();

  // Runs `fn` on the slot with the lock held. An exception leaving `fn` poisons the lock and
  // ends there: the caller gets the poisoned lock's error, as every later user does.
  template <class F> Result<void> with_child(F &&fn) {
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
      return poisoned_error();
    try {
      std::forward<F>(fn)(m_child);
    } catch (...) {
      m_poisoned = true;
      return poisoned_error();
    }
    return {};
  }

private:
  static Error poisoned_error();

  std::mutex m_mutex;
  bool m_poisoned = false;
  std::optional<ChildProcess> m_child;
};

// The packaged backend executable under the resource directory, when something of that name is
// there (a folder counts); nothing means the development layout.
std::optional<std::filesystem::path> packaged_backend_path(const AppHandle &app);

// Tells the backend which process started it.
void set_parent_pid_env(Command &command);

// After stopping the backend, the overlay port is given up to about five seconds to be free.
inline constexpr PortSchedule kPortFreeWait{25, std::chrono::milliseconds(200)};

// Kills the backend child (waiting for it to end, outside the lock), then waits for the overlay
// port to be free as `port_free` says.
void stop_backend(const AppHandle &app, PortSchedule port_free = kPortFreeWait);

// Loop thread: watches the child held now. When it ends by itself it is reaped and taken out,
// and one line saying how it ended goes to the shell log; it is not started again. A child
// taken out before (killed, stopped for an update) is left to its taker.
void watch_backend(const AppHandle &app);

// The window-event hook: on a window's destruction, kills the backend child without waiting.
void on_overlay_window_event(const WindowRef &window, const WindowEvent &event);

} // namespace brindlemar
