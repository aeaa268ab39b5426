/*
 * Implements the shell without a display: each window is a record of what it was told, and every
 * operation a test can watch is appended to a Record under m_mutex with a running order number.
 * The loop is a job queue: invoke pushes onto m_queue and wakes run_until, which runs jobs on the
 * loop thread until the queue is empty and its predicate holds. After quit, run drops what is left
 * and marks the shell ended, so later invokes are discarded. Dialogs are matched with scripted
 * answers in arrival order, and watch_readable polls descriptors on helper threads that post back
 * through invoke.
 */
#include "platform/headless/headless_shell.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace brindlemar {

namespace {

// Rounds a logical size to whole pixels, never below 1: 0.4 gives 1 and 2.5 gives 3.
int logical_pixels(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

} // namespace

// A window as a record of what it was told. Loop thread only, but for what the record keeps.
struct HeadlessShell::Window final : ShellWindow, BridgeWindow {
  // The size starts as the requested inner size rounded, so 799.6 × 600 becomes 800 × 600; the
  // minimum size is applied only in resize_to.
  Window(HeadlessShell &shell, WindowOptions options)
      : shell(shell), options(std::move(options)),
        address(this->options.url), size{logical_pixels(this->options.inner_size.width),
                                         logical_pixels(this->options.inner_size.height)},
        keep_above(this->options.always_on_top), user_resizable(this->options.resizable) {}

  const std::string &label() const override { return options.label; }
  // A destroyed window shows nothing.
  void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) override {
    if (!alive)
      return;
    std::lock_guard lock(shell.m_mutex);
    // Each record entry takes the next order number, so progress, deliveries and emits can be
    // placed in one sequence.
    shell.m_record.progress.push_back({options.label, status, percent, shell.m_next_order++});
  }
  // Closing goes through the loop queue, so the window stays alive until that job runs.
  void close() override { shell.destroy_window(options.label); }

  bool is_open() const override { return alive; }
  std::optional<std::string> shown_address() const override {
    return alive ? std::optional<std::string>(address) : std::nullopt;
  }
  void deliver(const std::string &event, const std::string &payload_json) override {
    std::lock_guard lock(shell.m_mutex);
    shell.m_record.delivered.push_back({options.label, event, payload_json, shell.m_next_order++});
  }
  // A configured scale below 1 is reported as 1.
  int scale_factor() const override { return std::max(1, shell.m_options.monitor.scale); }
  WindowExtent inner_size() const override { return size; }
  // There is no frame: outer and inner sizes and positions are the same, and the view fills the
  // window from (0, 0).
  WindowExtent outer_size() const override { return size; }
  WindowPoint inner_position() const override { return position; }
  WindowPoint outer_position() const override { return position; }
  WindowArea view_area() const override { return {{0, 0}, size}; }
  std::vector<MonitorInfo> monitors() const override { return {shell.m_options.monitor}; }
  std::optional<MonitorInfo> current_monitor() const override { return shell.m_options.monitor; }
  std::optional<MonitorInfo> primary_monitor() const override { return shell.m_options.monitor; }
  std::optional<WindowPoint> cursor_position() const override { return WindowPoint{}; }
  std::string title() const override { return options.title; }
  bool dark_theme() const override { return false; }
  // Closable, enabled and visible always hold; fullscreen and minimized never do.
  bool state(WindowState state) const override {
    switch (state) {
    case WindowState::Closable:
    case WindowState::Enabled:
    case WindowState::Visible:
      return true;
    case WindowState::Decorated:
      return options.decorations;
    case WindowState::Focused:
      return focused;
    case WindowState::Maximized:
      return maximized;
    case WindowState::Fullscreen:
    case WindowState::Minimized:
      return false;
    }
    // Reached only by a value outside the enumerators.
    return false;
  }
  bool always_on_top() const override { return keep_above; }
  bool resizable() const override { return user_resizable; }

  void move_to(WindowPoint to) override { position = to; }
  // As the desktop shell does: never below the minimum size, nor below 1 × 1.
  void resize_to(WindowExtent to) override {
    // With a minimum of 300 × 200, a request for 100 × 500 becomes 300 × 500; without a minimum, 0
    // × -5 becomes 1 × 1.
    if (options.min_inner_size) {
      to.width = std::max(to.width, logical_pixels(options.min_inner_size->width));
      to.height = std::max(to.height, logical_pixels(options.min_inner_size->height));
    }
    size = {std::max(to.width, 1), std::max(to.height, 1)};
  }
  void set_always_on_top(bool on) override { keep_above = on; }
  void set_resizable(bool on) override { user_resizable = on; }
  void set_ignore_cursor_events(bool on) override { ignoring_cursor = on; }
  void set_maximized(bool on) override { maximized = on; }
  void focus() override { focused = true; }
  // The destruction is queued behind the call being answered.
  void close_after_answer() override { shell.destroy_window(options.label); }
  Result<void> start_dragging() override {
    std::lock_guard lock(shell.m_mutex);
    // Drags are only counted, and the call always succeeds.
    ++shell.m_record.drags;
    return {};
  }
  void toggle_devtools() override {
    std::lock_guard lock(shell.m_mutex);
    ++shell.m_record.devtools_toggles;
  }

  HeadlessShell &shell;
  WindowOptions options;
  bool alive = true;
  std::string address;
  WindowPoint position;
  WindowExtent size;
  bool keep_above;
  bool user_resizable;
  bool maximized = false;
  bool focused = false;
  bool ignoring_cursor = false;
};

// The watcher threads are joined before the pipe ends are closed, so no watcher is left polling a
// closed descriptor.
HeadlessShell::~HeadlessShell() {
  end_watches();
  for (int fd : {m_watches_end_read, m_watches_end_write})
    if (fd >= 0)
      ::close(fd);
}

// One byte wakes every watcher at once, because none of them reads it. The threads are taken out
// under the lock but joined outside it, since a finishing watcher calls invoke, which takes the
// same lock.
void HeadlessShell::end_watches() {
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    if (m_watches_end_write >= 0)
      (void)!::write(m_watches_end_write, "x", 1);
    watchers.swap(m_watchers);
  }
  for (auto &watcher : watchers)
    watcher.join();
}

void HeadlessShell::watch_readable(int fd, std::function<void()> on_ready) {
  std::lock_guard lock(m_mutex);
  // The shell owns each descriptor it is given: after the end, a new one is closed at once and
  // never watched.
  if (m_ended) {
    ::close(fd);
    return;
  }
  // The end pipe is made on the first watch and shared by every watcher after it.
  if (m_watches_end_read < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ::close(fd); // nothing to end a watch with: the descriptor goes unwatched
      return;
    }
    m_watches_end_read = ends[0];
    m_watches_end_write = ends[1];
  }
  m_watchers.emplace_back([this, fd, end = m_watches_end_read, on_ready = std::move(on_ready)] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {end, POLLIN, 0}};
    // Waits until either descriptor has an event, retrying only on EINTR.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // on_ready is queued only when the watched descriptor has an event (readable, hung up or
    // errored) and the end pipe has none; if both have one, ending wins.
    if (fds[0].revents != 0 && fds[1].revents == 0)
      invoke(on_ready);
  });
}

// The host hears the stop request on the loop thread, not on the caller's.
void HeadlessShell::raise_stop_signal() {
  invoke([this] { m_host->stop_requested(); });
}

// Returns a copy, so the caller can read it while the loop keeps recording.
HeadlessShell::Record HeadlessShell::record() const {
  std::lock_guard lock(m_mutex);
  return m_record;
}

// The answer is queued under the lock; matching it to a waiting dialog happens on the loop.
void HeadlessShell::script_dialog(DialogScript answer) {
  {
    std::lock_guard lock(m_mutex);
    m_dialog_script.push_back(answer);
  }
  invoke([this] { answer_pending_dialogs(); });
}

// An unknown label, such as one already destroyed, does nothing. The window leaves the list under
// the lock, but the host is told with the lock released: CloseRequested, then alive cleared and
// the bridge detached, then Destroyed.
void HeadlessShell::destroy_window(const std::string &label) {
  invoke([this, label] {
    std::shared_ptr<Window> window;
    {
      std::lock_guard lock(m_mutex);
      auto it = std::find_if(m_windows.begin(), m_windows.end(),
                             [&](const auto &w) { return w->options.label == label; });
      if (it == m_windows.end())
        return;
      window = *it;
      m_windows.erase(it);
    }
    m_host->window_event(label, {WindowEventKind::CloseRequested});
    window->alive = false;
    m_bridge.detach(*window);
    m_host->window_event(label, {WindowEventKind::Destroyed});
  });
}

void HeadlessShell::fail_open_with(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_open_error = std::move(error);
}

// On the loop thread fn runs directly. From any other thread it is queued, and the caller blocks
// until the job has run or has been dropped unrun, which leaves the result empty.
template <class T> std::optional<T> HeadlessShell::on_loop(std::function<T()> fn) {
  if (on_loop_thread())
    return fn();
  struct Call {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
    bool finished = false;
  };
  // Reports back when the job has run, and equally when it is dropped unrun (the loop ended).
  struct Reply {
    explicit Reply(std::shared_ptr<Call> c) : call(std::move(c)) {}
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    std::shared_ptr<Call> call;
    ~Reply() {
      std::lock_guard lock(call->mutex);
      call->finished = true;
      call->done.notify_all();
    }
  };
  auto call = std::make_shared<Call>();
  auto reply = std::make_shared<Reply>(call);
  invoke([reply, fn = std::move(fn)] {
    auto value = fn();
    std::lock_guard lock(reply->call->mutex);
    reply->call->result = std::move(value);
  });
  // Dropping this reference leaves the queued job holding the last one, so Reply's destructor
  // signals the caller whether the job runs or is discarded by invoke or run.
  reply.reset();
  std::unique_lock lock(call->mutex);
  call->done.wait(lock, [&] { return call->finished; });
  return std::move(call->result);
}

std::shared_ptr<HeadlessShell::Window> HeadlessShell::find_window(const std::string &label) const {
  std::lock_guard lock(m_mutex);
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const auto &w) { return w->options.label == label; });
  return it == m_windows.end() ? nullptr : *it;
}

// Nothing when the window is gone or the loop ended before answering; the nested optionals
// collapse into one.
std::optional<std::string> HeadlessShell::page_call(const std::string &label,
                                                    const std::string &request) {
  auto answer = on_loop<std::optional<std::string>>([this, label, request] {
    auto window = find_window(label);
    return window ? std::optional<std::string>(m_bridge.answer(*window, request)) : std::nullopt;
  });
  return answer ? *answer : std::nullopt;
}

// Unknown labels are ignored; the bridge hears of the page change after the address is set.
void HeadlessShell::load_page(const std::string &label, const std::string &address) {
  invoke([this, label, address] {
    if (auto window = find_window(label)) {
      window->address = address;
      m_bridge.page_changed(*window);
    }
  });
}

// The loop thread becomes the caller's thread, which on_loop_thread compares against from then on.
Result<void> HeadlessShell::start(ShellHost &host) {
  if (m_options.start_error)
    return make_error(*m_options.start_error);
  m_host = &host;
  m_loop_thread = std::this_thread::get_id();
  return {};
}

// done() is checked under m_mutex, and each job runs with the lock released so that it can invoke
// more.
void HeadlessShell::run_until(const std::function<bool()> &done) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return !m_queue.empty() || done(); });
      if (m_queue.empty())
        return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    job();
  }
}

void HeadlessShell::run(const std::function<void()> &on_ready) {
  on_ready();
  run_until([this] { return m_quit; });
  // As the desktop shell's: what is left goes without a word, windows and dialogs included.
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void(std::optional<ButtonRole>)>> orphaned;
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(m_mutex);
    // m_ended is set before the queue is taken, so no invoke can add a job afterwards; the taken
    // jobs and dialog callbacks are destroyed unrun with these locals, which releases any caller
    // blocked in on_loop.
    m_ended = true;
    dropped.swap(m_queue);
    orphaned.swap(m_waiting_dialogs);
    windows.swap(m_windows);
  }
  m_bridge.detach_all();
  for (const auto &window : windows)
    window->alive = false;
  end_watches();
}

// Only sets the flag and wakes the loop; jobs already queued still run before run_until returns.
void HeadlessShell::quit() {
  std::lock_guard lock(m_mutex);
  m_quit = true;
  m_wake.notify_all();
}

void HeadlessShell::invoke(std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  // Once ended, the job is discarded here, which destroys fn at once.
  if (m_ended)
    return;
  m_queue.push_back(std::move(fn));
  m_wake.notify_all();
}

bool HeadlessShell::on_loop_thread() const { return std::this_thread::get_id() == m_loop_thread; }

// The window is listed and its options are recorded before the bridge attaches it.
Result<std::shared_ptr<ShellWindow>> HeadlessShell::create_window(const WindowOptions &options) {
  if (m_options.create_window_error)
    return make_error(*m_options.create_window_error);
  auto window = std::make_shared<Window>(*this, options);
  {
    std::lock_guard lock(m_mutex);
    m_record.windows_created.push_back(options);
    m_windows.push_back(window);
  }
  m_bridge.attach(*window);
  return std::shared_ptr<ShellWindow>(window);
}

// Pairs the oldest waiting dialog with the oldest scripted answer until either queue runs out;
// each callback runs outside the lock, so it may show another dialog.
void HeadlessShell::answer_pending_dialogs() {
  for (;;) {
    std::function<void(std::optional<ButtonRole>)> done;
    DialogScript answer;
    {
      std::lock_guard lock(m_mutex);
      if (m_waiting_dialogs.empty() || m_dialog_script.empty())
        return;
      done = std::move(m_waiting_dialogs.front());
      m_waiting_dialogs.pop_front();
      answer = m_dialog_script.front();
      m_dialog_script.pop_front();
    }
    done(answer);
  }
}

void HeadlessShell::show_dialog(const DialogRequest &request,
                                std::function<void(std::optional<ButtonRole>)> done) {
  {
    std::lock_guard lock(m_mutex);
    m_record.dialogs.push_back(request);
    m_waiting_dialogs.push_back(std::move(done));
  }
  answer_pending_dialogs();
}

std::optional<ButtonRole> HeadlessShell::run_dialog(const DialogRequest &request) {
  std::optional<std::optional<ButtonRole>> chosen;
  show_dialog(request, [&](std::optional<ButtonRole> role) { chosen = role; });
  // Nested loop, as a modal dialog runs one.
  run_until([&] { return chosen.has_value() || m_quit; });
  // A quit with no answer yet yields no role.
  return chosen.value_or(std::nullopt);
}

// Records the emit with its order number, then passes it to the bridge with no window named.
void HeadlessShell::emit(const std::string &event, const std::string &payload_json) {
  {
    std::lock_guard lock(m_mutex);
    m_record.emitted.push_back({event, payload_json, m_next_order++});
  }
  m_bridge.emit(std::nullopt, event, payload_json);
}

// A configured open error fails every call and records nothing.
Result<void> HeadlessShell::open_with_system(const std::string &url) {
  std::lock_guard lock(m_mutex);
  if (m_open_error)
    return make_error(*m_open_error);
  m_record.opened_urls.push_back(url);
  return {};
}

std::optional<std::filesystem::path> HeadlessShell::resource_dir() const {
  return m_options.resource_dir;
}

// A restart is only counted, then the loop quits as in quit().
void HeadlessShell::restart() {
  {
    std::lock_guard lock(m_mutex);
    ++m_record.restarts;
  }
  quit();
}

// Nothing when the name has no configured directory.
std::optional<std::string> HeadlessShell::system_dir(std::string_view name) const {
  const auto it = m_options.system_dirs.find(name);
  return it == m_options.system_dirs.end() ? std::nullopt : std::optional<std::string>(it->second);
}

} // namespace brindlemar
