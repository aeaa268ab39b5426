#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace brindlemar {

// The shell without a screen, for tests: a real event loop on the thread that runs it, windows
// that are only records, dialogs answered from a script, and every event and progress change
// kept for inspection.
class HeadlessShell final : public Shell {
public:
  struct Window;

  // `order` places progress changes and events in one sequence, counting from 0, so that tests
  // can tell which of the two came first.
  struct ProgressChange {
    std::string label;
    ProgressStatus status;
    std::optional<std::uint64_t> percent;
    std::uint64_t order = 0;
  };
  struct Emitted {
    std::string event;
    std::string payload_json;
    std::uint64_t order = 0;
  };
  // One scripted answer: the role to choose, or nothing to dismiss the dialog.
  using DialogScript = std::optional<ButtonRole>;

  struct Options {
    std::optional<std::string> start_error; // start() fails with this text
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::string> create_window_error;
  };

  HeadlessShell() = default;
  explicit HeadlessShell(Options options) : m_options(std::move(options)) {}

  // Everything below may be read from any thread while the loop runs.
  struct Record {
    std::vector<WindowOptions> windows_created;
    std::vector<DialogRequest> dialogs;
    std::vector<ProgressChange> progress;
    std::vector<Emitted> emitted;
    std::vector<std::string> opened_urls;
    int restarts = 0;
  };
  Record record() const;

  // Answers for the coming dialogs, in order; a dialog without a scripted answer waits until
  // one is added (or the loop ends).
  void script_dialog(DialogScript answer);
  // Simulates the user closing the window: the shell destroys it and reports the events.
  void destroy_window(const std::string &label);
  // Fails open_with_system with this text from now on.
  void fail_open_with(std::optional<std::string> error);

  Result<void> start(ShellHost &host) override;
  void run(const std::function<void()> &on_ready) override;
  void quit() override;
  void invoke(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  Result<std::shared_ptr<ShellWindow>> create_window(const WindowOptions &options) override;
  void show_dialog(const DialogRequest &request,
                   std::function<void(std::optional<ButtonRole>)> done) override;
  std::optional<ButtonRole> run_dialog(const DialogRequest &request) override;
  void emit(const std::string &event, const std::string &payload_json) override;
  Result<void> open_with_system(const std::string &url) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  [[noreturn]] void restart() override;

private:
  void answer_pending_dialogs(); // loop thread
  void run_until(const std::function<bool()> &done);

  Options m_options;
  ShellHost *m_host = nullptr;
  std::thread::id m_loop_thread;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_quit = false;
  bool m_ended = false;
  Record m_record;
  std::uint64_t m_next_order = 0;
  std::deque<DialogScript> m_dialog_script;
  std::deque<std::function<void(std::optional<ButtonRole>)>> m_waiting_dialogs;
  std::vector<std::shared_ptr<Window>> m_windows;
  std::optional<std::string> m_open_error;
};

} // namespace brindlemar
