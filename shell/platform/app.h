#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"
#include "platform/url.h"

namespace brindlemar {

// platform/app_context.h
struct AppContext;
struct EmbeddedConfig;
struct PackageInfo;

class Shell;
class ShellWindow;
class AppHandle;
class DialogComponent;
class OpenerComponent;
class UpdaterComponent;
struct AppCore;

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  ScaleFactorChanged,
};

struct WindowEvent {
  WindowEventKind kind;
};

// Task-bar progress states, in the order the shell numbers them.
enum class ProgressStatus { None = 0, Normal = 1, Indeterminate = 2, Paused = 3, Error = 4 };

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;      // the requested URL, or the finished download's
  bool success = false; // finished events only
};

// Returns true to let the download go on.
using DownloadHandler = std::function<bool(const DownloadEvent &)>;

// A window's page that did not load: the engine gave up on it, or its server answered with an
// error status.
struct PageLoadFailure {
  std::string url;
  std::string reason; // "HTTP 404", or the engine's own words
};
// Called on the event loop, once for a failed load (a retry that fails the same way adds
// nothing until a page has loaded).
using LoadFailureHandler = std::function<void(const PageLoadFailure &)>;

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowOptions {
  std::string label;
  std::string url; // external content, already parsed and serialised
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool shadow = true;
  bool skip_taskbar = false;
  DownloadHandler on_download;
  LoadFailureHandler on_load_failed;
};

// A live window of the shell; cheap to copy.
class WindowRef {
public:
  // Without an application the calls go straight to the window, on the caller's thread.
  explicit WindowRef(std::shared_ptr<ShellWindow> window) : m_window(std::move(window)) {}
  const std::string &label() const;
  // The application that made the window; nothing once it has ended, or for a window no
  // application made.
  std::optional<AppHandle> app() const;
  // Applied on the event loop; queued when called from another thread, never awaited.
  void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) const;
  ShellWindow &native() const { return *m_window; }

private:
  friend class WindowBuilder;
  WindowRef(std::shared_ptr<ShellWindow> window, std::weak_ptr<AppCore> core)
      : m_window(std::move(window)), m_core(std::move(core)), m_in_app(true) {}
  std::shared_ptr<ShellWindow> m_window;
  std::weak_ptr<AppCore> m_core; // its shell runs the window's loop
  bool m_in_app = false;
};

class WindowBuilder {
public:
  WindowBuilder &title(std::string title);
  WindowBuilder &inner_size(double width, double height);
  WindowBuilder &min_inner_size(double width, double height);
  WindowBuilder &resizable(bool on);
  WindowBuilder &transparent(bool on);
  WindowBuilder &decorations(bool on);
  WindowBuilder &always_on_top(bool on);
  WindowBuilder &always_on_bottom(bool on);
  WindowBuilder &shadow(bool on);
  WindowBuilder &skip_taskbar(bool on);
  WindowBuilder &on_download(DownloadHandler handler);
  WindowBuilder &on_load_failed(LoadFailureHandler handler);
  // Creates the window on the event loop (at once when called there).
  Result<WindowRef> build();

  const WindowOptions &options() const { return m_options; }

private:
  friend class AppHandle;
  WindowBuilder(std::shared_ptr<AppCore> core, WindowOptions options);
  std::shared_ptr<AppCore> m_core;
  WindowOptions m_options;
};

// A component of the shell, registered by name and reached by type.
struct PluginEntry {
  std::string name;
  std::type_index type;
  std::function<Result<std::shared_ptr<void>>(const AppHandle &)> create;
};

// The running application, seen from any thread. Copies share one application.
class AppHandle {
public:
  const EmbeddedConfig &config() const;
  const PackageInfo &package_info() const;
  const AppContext &context() const;

  // Managed state by type; nullptr when none of that type is registered.
  template <class T> T *state() const { return static_cast<T *>(state_by_type(typeid(T))); }
  // Components by type; nullptr when not registered.
  template <class T> T *plugin() const { return static_cast<T *>(plugin_by_type(typeid(T))); }
  std::vector<std::string> plugin_names() const;

  // The three components main registers; a missing one is a broken start-up invariant.
  DialogComponent &dialog() const;
  OpenerComponent &opener() const;
  UpdaterComponent &updater() const;

  std::optional<std::filesystem::path> resource_dir() const;

  // Asks the event loop to end with `code`; returns at once.
  void exit(int code) const;
  // Starts the program anew: on the desktop this process is replaced by the program run again
  // and the call never returns; on the headless double it asks the loop to end and returns.
  void restart() const;

  std::optional<WindowRef> window(std::string_view label) const;
  std::vector<WindowRef> windows() const;
  // Sends the event to every page that listens for it; queued to the loop, never awaited. An
  // invalid event name (platform/page_commands.h) reaches no page. Bytes of the payload's texts
  // that are not UTF-8 are sent as U+FFFD; a payload that cannot be written is dropped.
  void emit(std::string_view event, const nlohmann::json &payload) const;

  WindowBuilder build_window(std::string label, const Url &url) const;

  // The async run time: a task runs detached on a thread of its own. An exception that leaves
  // the task ends it, not the process, with one line on standard error that the application's
  // task-failure hook gets too.
  void spawn(std::function<void()> task) const;
  // Waits until every spawned task has ended, at most `timeout`; true when none is left. The
  // program never waits (it ends its process); tests do, before they tear down what tasks use.
  bool wait_for_tasks(std::chrono::milliseconds timeout) const;
  // The blocking pool: the job's value, or the exception it ended with.
  template <class F> auto spawn_blocking(F job) const -> std::future<decltype(job())> {
    return std::async(std::launch::async, std::move(job));
  }

  // Runs `fn` on the event-loop thread: at once when called there, else queued.
  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;
  Shell &shell() const;

private:
  friend struct AppCore;
  friend class WeakAppHandle;
  friend class AppBuilder;
  friend class WindowBuilder;
  friend class WindowRef;
  explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
  void *state_by_type(std::type_index type) const;
  void *plugin_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> m_core;
};

// A handle that does not keep the application alive: components hold one, since the
// application holds them.
class WeakAppHandle {
public:
  explicit WeakAppHandle(const AppHandle &app);
  // The application while it still exists.
  std::optional<AppHandle> lock() const;

private:
  std::weak_ptr<AppCore> m_core;
};

using SetupHook = std::function<Result<void>(const AppHandle &)>;
using WindowEventHook = std::function<void(const WindowRef &, const WindowEvent &)>;
// Gets the line of a spawned task that ended by an exception ("a background task failed: " and
// what it says), on that task's thread.
using TaskFailureHook = std::function<void(const AppHandle &, std::string_view line)>;

class AppBuilder {
public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder &&) noexcept;
  AppBuilder &operator=(AppBuilder &&) noexcept;

  AppBuilder &plugin(PluginEntry options);
  // One value per type; a second of the same type is ignored, as the shell keeps the first.
  template <class T, class... Args> AppBuilder &manage(Args &&...args) {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  AppBuilder &setup(SetupHook hook);
  AppBuilder &on_window_event(WindowEventHook hook);
  AppBuilder &on_task_failure(TaskFailureHook hook);

  // Builds the application (starting its components), creates the event loop on the calling
  // thread and runs it. Gives the exit code the loop ended with, or why the application could
  // not be built or run.
  Result<int> run(AppContext context, std::unique_ptr<Shell> shell) &&;

private:
  AppBuilder &manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> m_parts;
};

} // namespace brindlemar
