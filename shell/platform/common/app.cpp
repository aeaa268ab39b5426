/*
 * Runs the application. AppBuilder gathers plugins, managed state and hooks, and its run moves
 * them into one shared AppCore, creates each plugin, starts the shell and blocks in its loop until
 * quit. AppCore is the ShellHost that the shell reports window events and stop requests to; it
 * keeps the labelled windows and the exit code under one mutex, and a count of background tasks
 * under another. AppHandle, WeakAppHandle, WindowRef and WindowBuilder all reach that core. Work
 * that must happen on the loop thread runs at once when the caller is already there, and otherwise
 * is handed to the shell's invoke.
 */
#include "platform/app.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/page_commands.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace brindlemar {

// Every AppHandle and spawned task shares ownership of this core; WindowRef and WeakAppHandle
// reach it only through a weak pointer, so they do not keep it alive.
struct AppCore final : ShellHost {
  AppContext ctx;
  std::unique_ptr<Shell> shell;
  // Points at this same object and is set in run right after creation, so handle() can make an
  // AppHandle without the core owning itself.
  std::weak_ptr<AppCore> self;

  std::vector<std::string> plugin_names;
  // Keyed by the type each plugin or state was registered under; the values are type-erased and
  // are found again by that type.
  std::map<std::type_index, std::shared_ptr<void>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  std::vector<WindowEventHook> window_hooks;
  TaskFailureHook task_failure_hook; // set before anything runs, then only read

  mutable std::mutex mutex; // guards windows and exit_code
  std::map<std::string, WindowRef, std::less<>> windows;
  int exit_code = 0;

  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  int running_tasks = 0;

  const AppContext &context() const override { return ctx; }
  AppHandle handle() const override { return AppHandle(self.lock()); }

  // Events for a label that is not in the map are ignored. The hooks run after the lock is
  // released, so a hook may call window() or windows() without blocking on the same mutex.
  void window_event(const std::string &label, const WindowEvent &event) override {
    std::optional<WindowRef> window;
    bool last = false;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(label);
      if (it == windows.end())
        return;
      window = it->second;
      // Destroyed removes the window before the hooks run, so they already find it gone from
      // windows(); last is true only when this removal emptied the map.
      if (event.kind == WindowEventKind::Destroyed) {
        windows.erase(it);
        last = windows.empty();
      }
    }
    for (const auto &hook : window_hooks)
      hook(*window, event);
    // As desktop shells do: the loop ends with the last window.
    if (last)
      handle().exit(0);
  }

  // Each window closes as its close box would close it, so the window hooks run as on a close
  // by the user and the loop ends with the last one.
  void stop_requested() override {
    // The windows are copied under the lock and closed after it is released, because a close may
    // report Destroyed back into window_event, which takes the same mutex.
    std::vector<WindowRef> open;
    {
      std::lock_guard lock(mutex);
      for (const auto &[label, window] : windows)
        open.push_back(window);
    }
    // With no windows there will be no last close to end the loop, so exit is called directly.
    if (open.empty()) {
      handle().exit(0);
      return;
    }
    for (const auto &window : open)
      window.native().close();
  }
};

const std::string &WindowRef::label() const { return m_window->label(); }

std::optional<AppHandle> WindowRef::app() const {
  auto core = m_core.lock();
  if (!core)
    return std::nullopt;
  return AppHandle(std::move(core));
}

void WindowRef::set_progress_bar(ProgressStatus status,
                                 std::optional<std::uint64_t> percent) const {
  // Without m_in_app the call goes straight to the window on the calling thread; otherwise it is
  // routed to the loop thread as below.
  if (!m_in_app) {
    m_window->set_progress_bar(status, percent);
    return;
  }
  auto core = m_core.lock();
  if (!core)
    return; // the application, and with it its shell, has ended
  // The shared pointer keeps the window's record alive until the loop gets to it.
  auto apply = [window = m_window, status, percent] { window->set_progress_bar(status, percent); };
  // On the loop thread the change is applied at once; from any other thread it is queued, and this
  // call returns before it takes effect.
  if (core->shell->on_loop_thread())
    apply();
  else
    core->shell->invoke(std::move(apply));
}

WindowBuilder::WindowBuilder(std::shared_ptr<AppCore> core, WindowOptions options)
    : m_core(std::move(core)), m_options(std::move(options)) {}

WindowBuilder &WindowBuilder::title(std::string title) {
  m_options.title = std::move(title);
  return *this;
}
WindowBuilder &WindowBuilder::inner_size(double width, double height) {
  m_options.inner_size = {width, height};
  return *this;
}
WindowBuilder &WindowBuilder::min_inner_size(double width, double height) {
  m_options.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder &WindowBuilder::resizable(bool on) {
  m_options.resizable = on;
  return *this;
}
WindowBuilder &WindowBuilder::transparent(bool on) {
  m_options.transparent = on;
  return *this;
}
WindowBuilder &WindowBuilder::decorations(bool on) {
  m_options.decorations = on;
  return *this;
}
WindowBuilder &WindowBuilder::always_on_top(bool on) {
  m_options.always_on_top = on;
  return *this;
}
WindowBuilder &WindowBuilder::always_on_bottom(bool on) {
  m_options.always_on_bottom = on;
  return *this;
}
WindowBuilder &WindowBuilder::shadow(bool on) {
  m_options.shadow = on;
  return *this;
}
WindowBuilder &WindowBuilder::skip_taskbar(bool on) {
  m_options.skip_taskbar = on;
  return *this;
}
WindowBuilder &WindowBuilder::on_download(DownloadHandler handler) {
  m_options.on_download = std::move(handler);
  return *this;
}

WindowBuilder &WindowBuilder::on_load_failed(LoadFailureHandler handler) {
  m_options.on_load_failed = std::move(handler);
  return *this;
}

// Creation always happens on the loop thread. The closure holds copies of the core and the
// options, so it still works if this builder is gone by the time the loop runs it.
Result<WindowRef> WindowBuilder::build() {
  auto create = [core = m_core, options = m_options]() -> Result<WindowRef> {
    {
      std::lock_guard lock(core->mutex);
      // A label is unique among the open windows, so a second build with the same label fails here
      // before the shell creates anything. The lock is dropped while the shell creates the window
      // and taken again to record it.
      if (core->windows.contains(options.label))
        return make_error("a window with the label `" + options.label + "` already exists");
    }
    auto window = core->shell->create_window(options);
    if (!window)
      return window.error();
    WindowRef ref(std::move(window.value()), core);
    std::lock_guard lock(core->mutex);
    core->windows.emplace(options.label, ref);
    return ref;
  };
  if (m_core->shell->on_loop_thread())
    return create();
  // From another thread the result comes back through the promise, which the queued closure shares
  // so that it outlives this call.
  auto promise = std::make_shared<std::promise<Result<WindowRef>>>();
  auto future = promise->get_future();
  m_core->shell->invoke([promise, create] { promise->set_value(create()); });
  // This waits at most 30 seconds and then answers with an error; the closure stays queued either
  // way.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return make_error("the event loop did not create the window");
  return future.get();
}

WeakAppHandle::WeakAppHandle(const AppHandle &app) : m_core(app.m_core) {}

std::optional<AppHandle> WeakAppHandle::lock() const {
  if (auto core = m_core.lock())
    return AppHandle(std::move(core));
  return std::nullopt;
}

const EmbeddedConfig &AppHandle::config() const { return m_core->ctx.config; }
const PackageInfo &AppHandle::package_info() const { return m_core->ctx.package_info; }
const AppContext &AppHandle::context() const { return m_core->ctx; }

// Null when nothing was managed under that type.
void *AppHandle::state_by_type(std::type_index type) const {
  auto it = m_core->states.find(type);
  return it == m_core->states.end() ? nullptr : it->second.get();
}

void *AppHandle::plugin_by_type(std::type_index type) const {
  auto it = m_core->plugins.find(type);
  return it == m_core->plugins.end() ? nullptr : it->second.get();
}

std::vector<std::string> AppHandle::plugin_names() const { return m_core->plugin_names; }

namespace {
// An absent component is not a recoverable error here: fatal_stop is called with its name instead
// of returning.
template <class T> T &required_plugin(const AppHandle &app, const char *name) {
  if (T *plugin = app.plugin<T>())
    return *plugin;
  fatal_stop(std::string("the component `") + name + "` is not registered");
}
} // namespace

DialogComponent &AppHandle::dialog() const {
  return required_plugin<DialogComponent>(*this, DialogComponent::kName);
}
OpenerComponent &AppHandle::opener() const {
  return required_plugin<OpenerComponent>(*this, OpenerComponent::kName);
}
UpdaterComponent &AppHandle::updater() const {
  return required_plugin<UpdaterComponent>(*this, UpdaterComponent::kName);
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const {
  return m_core->shell->resource_dir();
}

// The code is stored before the loop is asked to quit, so run reads it once the loop has ended;
// with several calls, the last one stored wins.
void AppHandle::exit(int code) const {
  {
    std::lock_guard lock(m_core->mutex);
    m_core->exit_code = code;
  }
  m_core->shell->quit();
}

void AppHandle::restart() const { m_core->shell->restart(); }

std::optional<WindowRef> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(m_core->mutex);
  auto it = m_core->windows.find(label);
  if (it == m_core->windows.end())
    return std::nullopt;
  return it->second;
}

std::vector<WindowRef> AppHandle::windows() const {
  std::lock_guard lock(m_core->mutex);
  std::vector<WindowRef> all;
  for (const auto &[label, window] : m_core->windows)
    all.push_back(window);
  return all;
}

// A name that is_valid_event_name rejects is dropped silently. The payload becomes text on the
// calling thread, and only that text is sent to the loop thread for the shell to deliver.
void AppHandle::emit(std::string_view event, const nlohmann::json &payload) const {
  if (!is_valid_event_name(event))
    return;
  // Text from the system (a path, an error) need not be UTF-8: such bytes become U+FFFD. An
  // event that still cannot be written is dropped, as one that nobody listens for.
  std::string text;
  try {
    text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception &) {
    return;
  }
  run_on_main([core = m_core, event = std::string(event), text = std::move(text)] {
    core->shell->emit(event, text);
  });
}

WindowBuilder AppHandle::build_window(std::string label, const Url &url) const {
  WindowOptions options;
  options.label = std::move(label);
  options.url = url.href();
  return WindowBuilder(m_core, std::move(options));
}

namespace {
constexpr const char *kTaskFailed = "a background task failed";
} // namespace

// The count rises before the thread starts, so a wait_for_tasks called right after spawn already
// counts this task. The detached thread holds the core, which keeps the application state alive
// until the task ends.
void AppHandle::spawn(std::function<void()> task) const {
  {
    std::lock_guard lock(m_core->tasks_mutex);
    ++m_core->running_tasks;
  }
  std::thread([core = m_core, task = std::move(task)] {
    // An exception would end the process from a detached thread; the task ends with one line.
    std::optional<std::string> failed;
    try {
      task();
    } catch (const std::exception &e) {
      failed = std::string(kTaskFailed) + ": " + e.what();
    } catch (...) {
      failed = kTaskFailed;
    }
    // A failure is written to standard error first and then passed to the task failure hook, if
    // one was set.
    if (failed) {
      write_stderr("Brindlemar: " + *failed + "\n");
      try {
        if (core->task_failure_hook)
          core->task_failure_hook(AppHandle(core), *failed);
      } catch (...) {
        // The line is on standard error already; the hook's own failure has nowhere to go.
      }
    }
    // The count drops only after the hook has run, so a waiter sees the task as done only once its
    // failure has been reported.
    std::lock_guard lock(core->tasks_mutex);
    --core->running_tasks;
    core->tasks_done.notify_all();
  }).detach();
}

// True once no task is running; false when the timeout passes first. A task spawned during the
// wait keeps it waiting.
bool AppHandle::wait_for_tasks(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_core->tasks_mutex);
  return m_core->tasks_done.wait_for(lock, timeout, [&] { return m_core->running_tasks == 0; });
}

// Runs fn synchronously on the loop thread, or queues it from any other thread, in which case this
// returns before fn runs.
void AppHandle::run_on_main(std::function<void()> fn) const {
  if (m_core->shell->on_loop_thread())
    fn();
  else
    m_core->shell->invoke(std::move(fn));
}

bool AppHandle::on_main_thread() const { return m_core->shell->on_loop_thread(); }
Shell &AppHandle::shell() const { return *m_core->shell; }

struct AppBuilder::Parts {
  std::vector<PluginEntry> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  // Without a setup hook, setup succeeds and does nothing.
  SetupHook setup = [](const AppHandle &) -> Result<void> { return {}; };
  std::vector<WindowEventHook> window_hooks;
  TaskFailureHook task_failure_hook;
};

AppBuilder::AppBuilder() : m_parts(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder &&) noexcept = default;
AppBuilder &AppBuilder::operator=(AppBuilder &&) noexcept = default;

AppBuilder &AppBuilder::plugin(PluginEntry options) {
  m_parts->plugins.push_back(std::move(options));
  return *this;
}

// emplace keeps the first value for a type, so a second value managed under the same type is
// dropped.
AppBuilder &AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  m_parts->states.emplace(type, std::move(value));
  return *this;
}

AppBuilder &AppBuilder::setup(SetupHook hook) {
  m_parts->setup = std::move(hook);
  return *this;
}

AppBuilder &AppBuilder::on_window_event(WindowEventHook hook) {
  m_parts->window_hooks.push_back(std::move(hook));
  return *this;
}

AppBuilder &AppBuilder::on_task_failure(TaskFailureHook hook) {
  m_parts->task_failure_hook = std::move(hook);
  return *this;
}

// Order matters. Plugins are created before the shell starts, and the first one that fails ends
// run with its error before any window exists. A failing setup quits the loop, and its error
// becomes the result in place of the exit code.
Result<int> AppBuilder::run(AppContext context, std::unique_ptr<Shell> shell) && {
  auto core = std::make_shared<AppCore>();
  core->self = core;
  core->ctx = std::move(context);
  core->shell = std::move(shell);
  core->states = std::move(m_parts->states);
  core->setup = std::move(m_parts->setup);
  core->window_hooks = std::move(m_parts->window_hooks);
  core->task_failure_hook = std::move(m_parts->task_failure_hook);

  AppHandle app(core);
  // Plugins are created in the order they were added, each given the handle, so one can look up
  // any plugin created before it. A second plugin of an already registered type is listed in
  // plugin_names while the map keeps the first.
  for (auto &options : m_parts->plugins) {
    auto plugin = options.create(app);
    if (!plugin)
      return make_error("failed to initialize plugin `" + options.name +
                        "`: " + plugin.error_text());
    core->plugin_names.push_back(options.name);
    core->plugins.emplace(options.type, std::move(plugin.value()));
  }

  if (auto started = core->shell->start(*core); !started)
    return started.error();

  std::optional<Error> setup_error;
  // This blocks until the loop ends; the setup hook runs through the callback given to the shell's
  // run.
  core->shell->run([&] {
    auto done = core->setup(app);
    if (!done) {
      setup_error = done.error();
      core->shell->quit();
    }
  });

  // Keep windows and plugins from outliving the shell that made them.
  int code;
  {
    // The exit code is whatever exit stored last, or 0 when nothing called it.
    std::lock_guard lock(core->mutex);
    core->windows.clear();
    code = core->exit_code;
  }
  if (setup_error)
    return *setup_error;
  return code;
}

} // namespace brindlemar
