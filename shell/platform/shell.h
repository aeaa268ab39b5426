#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/dialog.h"
#include "platform/result.h"

namespace brindlemar {

// A window as the shell implementation holds it. Methods run on the event-loop thread.
class ShellWindow {
public:
  virtual ~ShellWindow() = default;
  virtual const std::string &label() const = 0;
  virtual void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) = 0;
  virtual void close() = 0;
};

// What the shell calls back into the application with.
class ShellHost {
public:
  virtual ~ShellHost() = default;
  virtual const AppContext &context() const = 0;
  virtual AppHandle handle() const = 0;
  // Every event of every window; for Destroyed, after the shell dropped the window.
  virtual void window_event(const std::string &label, const WindowEvent &event) = 0;
  // Loop thread: the process was asked to end (SIGTERM, SIGINT, SIGHUP).
  virtual void stop_requested() = 0;
};

// The desktop web-view shell underneath the application: the GTK one in the program, the
// headless double in tests.
class Shell {
public:
  virtual ~Shell() = default;

  // Creates the event loop on the calling thread; the error says why it cannot be created.
  virtual Result<void> start(ShellHost &host) = 0;
  // Runs the loop: `on_ready` once when the loop is ready, then until quit() is asked.
  virtual void run(const std::function<void()> &on_ready) = 0;
  // Any thread; returns at once. A quit asked before run() makes run() return after on_ready.
  virtual void quit() = 0;
  // Any thread; runs `fn` on the loop thread. Dropped once the loop has ended.
  virtual void invoke(std::function<void()> fn) = 0;
  virtual bool on_loop_thread() const = 0;
  // Loop thread; takes `fd`. Once it becomes readable or hangs up, closes it and runs
  // `on_ready` on the loop thread, once. When the loop ends first, `fd` is closed unwatched.
  virtual void watch_readable(int fd, std::function<void()> on_ready) = 0;

  // Loop thread; starts what the first window's web view needs (its engine and processes) so
  // that it starts alongside what the caller waits for. Shows nothing; a shell with nothing to
  // start ahead does nothing.
  virtual void prepare_views() {}
  // Loop thread.
  virtual Result<std::shared_ptr<ShellWindow>> create_window(const WindowOptions &options) = 0;
  // Loop thread; the dialog stays open while the loop runs, `done` gets the chosen role or
  // nothing when dismissed.
  virtual void show_dialog(const DialogRequest &request,
                           std::function<void(std::optional<ButtonRole>)> done) = 0;
  // Loop thread; modal: runs the loop nested until the dialog is answered.
  virtual std::optional<ButtonRole> run_dialog(const DialogRequest &request) = 0;
  // Loop thread; delivers to every page that listens for `event` (a valid event name).
  virtual void emit(const std::string &event, const std::string &payload_json) = 0;

  // Any thread.
  virtual Result<void> open_with_system(const std::string &url) = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The program anew: the desktop shell replaces this process with the program run again and
  // never returns; the headless double records the request and ends its loop.
  virtual void restart() = 0;
  // After start(): whether the desktop keeps a window above others when asked to.
  virtual bool keeps_windows_above() const = 0;
  // The icon operation: the program's icon at the desktop's large-icon size. Any thread, before
  // start() too; nothing when it cannot be loaded.
  virtual std::optional<Image> default_window_icon() const = 0;
};

// The desktop shell of this platform (GTK on Linux), in the shell's own library.
std::unique_ptr<Shell> make_desktop_shell();

// The program's own command line, handed over once by the process entry before any thread
// starts, so that a restart can run the program again with it.
void set_process_args(int argc, const char *const *argv);
const std::vector<std::string> &process_args();

} // namespace brindlemar
