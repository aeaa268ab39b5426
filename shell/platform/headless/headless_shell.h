#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/page_bridge.h"
#include "platform/shell.h"

namespace brindlemar {

// The shell without a screen, for tests: a real event loop on the thread that runs it, windows
// that are only records of what they are told, pages that tests speak for through the same page
// bridge as the desktop shell's, dialogs answered from a script, and every event, delivery and
// progress change kept for inspection.
class HeadlessShell final : public Shell, private BridgeHost {
public:
  struct Window;

  // `order` places progress changes, events and deliveries in one sequence, counting from 0, so
  // that tests can tell which came first.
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
  // An event the bridge handed to the page of the window labelled `label`.
  struct Delivered {
    std::string label;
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
    std::optional<Image> window_icon;
    // The folders the system knows, by the names of platform/path_commands.h.
    std::map<std::string, std::string, std::less<>> system_dirs;
    std::string working_dir = "/";
    // Every window is on this one monitor.
    MonitorInfo monitor{"headless", {{0, 0}, {1280, 800}}, {{0, 0}, {1280, 800}}, 1};
    bool keeps_windows_above = true;
    // Whether the bridge is made with developer tools, as the build's setting has it.
    bool developer_tools = PageBridge::kDeveloperToolsBuilt;
  };

  HeadlessShell() = default;
  explicit HeadlessShell(Options options) : m_options(std::move(options)) {}
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell &) = delete;
  HeadlessShell &operator=(const HeadlessShell &) = delete;

  // Everything below may be read from any thread while the loop runs.
  struct Record {
    std::vector<WindowOptions> windows_created;
    std::vector<DialogRequest> dialogs;
    std::vector<ProgressChange> progress;
    std::vector<Emitted> emitted;
    std::vector<Delivered> delivered;
    std::vector<std::string> opened_urls;
    int restarts = 0;
    int drags = 0;
    int devtools_toggles = 0; // the times a window was asked to toggle the web inspector
  };
  Record record() const;

  // Answers for the coming dialogs, in order; a dialog without a scripted answer waits until
  // one is added (or the loop ends).
  void script_dialog(DialogScript answer);
  // Simulates the user closing the window: the shell destroys it and reports the events.
  void destroy_window(const std::string &label);
  // What the desktop shell does on SIGTERM, SIGINT or SIGHUP: asks the application to stop, on
  // the loop.
  void raise_stop_signal();
  // Fails open_with_system with this text from now on.
  void fail_open_with(std::optional<std::string> error);

  // A call of the page in the window labelled `label`, as its relay would pass it on (the JSON
  // text of platform/page_commands.h), and the bridge's answer. Any thread: from another one it
  // waits for the loop. Nothing when there is no such window or the loop has ended.
  std::optional<std::string> page_call(const std::string &label, const std::string &request);
  // The window's view commits to a page at `address` (its first one is its window's URL).
  void load_page(const std::string &label, const std::string &address);

  Result<void> start(ShellHost &host) override;
  void run(const std::function<void()> &on_ready) override;
  void quit() override;
  void invoke(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  // A thread per descriptor waits for it, until it is ready or the loop ends; any thread.
  void watch_readable(int fd, std::function<void()> on_ready) override;
  bool keeps_windows_above() const override { return m_options.keeps_windows_above; }
  Result<std::shared_ptr<ShellWindow>> create_window(const WindowOptions &options) override;
  void show_dialog(const DialogRequest &request,
                   std::function<void(std::optional<ButtonRole>)> done) override;
  std::optional<ButtonRole> run_dialog(const DialogRequest &request) override;
  void emit(const std::string &event, const std::string &payload_json) override;
  Result<void> open_with_system(const std::string &url) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  // Records the request and ends the loop, as the program's end would.
  void restart() override;
  std::optional<Image> default_window_icon() const override { return m_options.window_icon; }

private:
  // BridgeHost
  const AppContext &context() const override { return m_host->context(); }
  AppHandle app() const override { return m_host->handle(); }
  std::optional<std::string> system_dir(std::string_view name) const override;
  std::string working_dir() const override { return m_options.working_dir; }
  std::string toolkit_version() const override { return "0.0.0"; }

  void answer_pending_dialogs(); // loop thread
  void end_watches();
  void run_until(const std::function<bool()> &done);
  std::shared_ptr<Window> find_window(const std::string &label) const; // loop thread
  // Runs `fn` on the loop thread and gives its result; nothing once the loop has ended.
  template <class T> std::optional<T> on_loop(std::function<T()> fn);

  Options m_options;
  ShellHost *m_host = nullptr;
  std::thread::id m_loop_thread;
  PageBridge m_bridge{*this, m_options.developer_tools};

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
  // Readable once the loop has ended: every watching thread stops.
  int m_watches_end_read = -1;
  int m_watches_end_write = -1;
  std::vector<std::thread> m_watchers;
};

} // namespace brindlemar
