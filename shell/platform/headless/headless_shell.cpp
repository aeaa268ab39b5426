#include "platform/headless/headless_shell.h"

#include <algorithm>
#include <stdexcept>

namespace brindlemar {

struct HeadlessShell::Window final : ShellWindow {
  Window(HeadlessShell &shell, WindowOptions options) : shell(shell), options(std::move(options)) {}
  const std::string &label() const override { return options.label; }
  // On the loop thread (WindowRef queues it there); a destroyed window shows nothing.
  void set_progress_bar(ProgressStatus status, std::optional<std::uint64_t> percent) override {
    if (!alive)
      return;
    std::lock_guard lock(shell.m_mutex);
    shell.m_record.progress.push_back({options.label, status, percent, shell.m_next_order++});
  }
  void close() override { shell.destroy_window(options.label); }

  HeadlessShell &shell;
  WindowOptions options;
  bool alive = true; // loop thread
};

HeadlessShell::Record HeadlessShell::record() const {
  std::lock_guard lock(m_mutex);
  return m_record;
}

void HeadlessShell::script_dialog(DialogScript answer) {
  {
    std::lock_guard lock(m_mutex);
    m_dialog_script.push_back(answer);
  }
  invoke([this] { answer_pending_dialogs(); });
}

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
    m_host->window_event(label, {WindowEventKind::Destroyed});
  });
}

void HeadlessShell::fail_open_with(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_open_error = std::move(error);
}

Result<void> HeadlessShell::start(ShellHost &host) {
  if (m_options.start_error)
    return make_error(*m_options.start_error);
  m_host = &host;
  m_loop_thread = std::this_thread::get_id();
  return {};
}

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
  std::deque<std::function<void(std::optional<ButtonRole>)>> orphaned;
  {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_queue.clear();
    orphaned.swap(m_waiting_dialogs);
  }
}

void HeadlessShell::quit() {
  std::lock_guard lock(m_mutex);
  m_quit = true;
  m_wake.notify_all();
}

void HeadlessShell::invoke(std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  if (m_ended)
    return;
  m_queue.push_back(std::move(fn));
  m_wake.notify_all();
}

bool HeadlessShell::on_loop_thread() const { return std::this_thread::get_id() == m_loop_thread; }

Result<std::shared_ptr<ShellWindow>> HeadlessShell::create_window(const WindowOptions &options) {
  if (m_options.create_window_error)
    return make_error(*m_options.create_window_error);
  auto window = std::make_shared<Window>(*this, options);
  std::lock_guard lock(m_mutex);
  m_record.windows_created.push_back(options);
  m_windows.push_back(window);
  return std::shared_ptr<ShellWindow>(window);
}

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
  return chosen.value_or(std::nullopt);
}

void HeadlessShell::emit(const std::string &event, const std::string &payload_json) {
  std::lock_guard lock(m_mutex);
  m_record.emitted.push_back({event, payload_json, m_next_order++});
}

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

void HeadlessShell::restart() {
  {
    std::lock_guard lock(m_mutex);
    ++m_record.restarts;
  }
  throw std::runtime_error("restart requested");
}

} // namespace brindlemar
