#pragma once

// Shared pieces of the backend supervision tests: environment changes that undo themselves,
// temporary folders, an application on the headless shell, and helper child processes.

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/app.h"
#include "platform/headless/headless_shell.h"
#include "platform/process.h"
#include "platform/url.h"
#include "src/main/sidecar.h"
#include "tests/test_support.h"

namespace brindlemar::test {

// An application on the headless shell, its loop running on a thread of its own, with the
// `Sidecar` state and the window-event hook registered as the program registers them.
class HeadlessApp {
public:
  explicit HeadlessApp(std::optional<std::filesystem::path> resource_dir = std::nullopt)
      : HeadlessApp(shell_options(std::move(resource_dir))) {}
  explicit HeadlessApp(HeadlessShell::Options options) {
    auto shell = std::make_unique<HeadlessShell>(std::move(options));
    m_shell = shell.get();
    std::promise<AppHandle> ready;
    auto handle = ready.get_future();
    m_loop = std::thread([this, shell = std::move(shell), &ready]() mutable {
      AppBuilder builder;
      builder.manage<Sidecar>()
          .on_window_event(on_overlay_window_event)
          .setup([&ready](const AppHandle &app) -> Result<void> {
            ready.set_value(app);
            return {};
          });
      (void)std::move(builder).run(AppContext{}, std::move(shell));
      m_ended.set_value();
    });
    m_app = handle.get();
  }
  ~HeadlessApp() {
    m_app->exit(0);
    m_loop.join();
  }
  HeadlessApp(const HeadlessApp &) = delete;
  HeadlessApp &operator=(const HeadlessApp &) = delete;

  static HeadlessShell::Options shell_options(std::optional<std::filesystem::path> resource_dir) {
    HeadlessShell::Options options;
    options.resource_dir = std::move(resource_dir);
    return options;
  }

  const AppHandle &app() const { return *m_app; }
  HeadlessShell &shell() const { return *m_shell; }
  Sidecar &sidecar() const { return *m_app->state<Sidecar>(); }

  // Nothing while the URL parser cannot parse the window's address.
  std::optional<WindowRef> open_overlay_window() const {
    auto url = Url::parse("http://127.0.0.1:8420/overlay");
    if (!url)
      return std::nullopt;
    auto window = m_app->build_window("overlay", *url).build();
    if (!window)
      return std::nullopt;
    return window.value();
  }
  // True when the loop ended within `timeout` (the last window's destruction ends it).
  bool wait_for_loop_end(std::chrono::milliseconds timeout) {
    return m_ended_future.wait_for(timeout) == std::future_status::ready;
  }

private:
  HeadlessShell *m_shell = nullptr;
  std::optional<AppHandle> m_app;
  std::promise<void> m_ended;
  std::shared_future<void> m_ended_future = m_ended.get_future().share();
  std::thread m_loop;
};

// A /proc file's text; empty when the process went away, even in the middle of the read.
inline std::string read_proc_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The process state letter of /proc/<pid>/stat ('Z' for a zombie); nothing once it is gone.
inline std::optional<char> process_state(std::uint32_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size())
    return std::nullopt;
  return stat[paren + 2];
}

inline bool is_running(std::uint32_t pid) {
  auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

// Whether `fn` returns within `bound`, run on a thread of its own. For calls that would sleep
// for hours when wrong, so that the outcome never hangs on the speed of the machine; a call
// still running when the bound passes is left behind, and the test fails.
template <class F> bool returns_within(std::chrono::milliseconds bound, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable {
    fn();
    done->set_value();
  }).detach();
  return returned.wait_for(bound) == std::future_status::ready;
}

// Waits until the process has been reaped (it no longer shows in /proc).
inline bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_state(pid)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline bool wait_until_state_is_zombie(std::uint32_t pid, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_state(pid) != 'Z') {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The ids of this process's children that have ended and nobody reaped.
inline std::vector<std::uint32_t> zombie_children() {
  std::vector<std::uint32_t> zombies;
  const std::string own = std::to_string(::getpid());
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
      continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == own)
      zombies.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return zombies;
}

// Gives the reapers a moment, then lists any zombie child that is left.
inline std::vector<std::uint32_t> zombies_after_settling(std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto zombies = zombie_children();
  while (!zombies.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    zombies = zombie_children();
  }
  return zombies;
}

inline std::filesystem::path find_program(const std::string &name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "/usr/bin/" + name;
}

inline Command sleeper_command() {
  Command command(find_program("sleep"));
  command.args = {"600"};
  return command;
}

// A helper child that listens on a free loopback port, writes the port's number to a file and
// accepts connections until it is killed.
struct ListenerChild {
  ChildProcess process;
  std::string port;
};

inline std::optional<ListenerChild> start_listener_child(const std::filesystem::path &folder) {
  static constexpr const char *kScript = R"(import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(tmp, sys.argv[1])
while True:
    s.accept()[0].close()
)";
  const auto port_file = folder / ("port-" + std::to_string(std::random_device{}()));
  Command command(find_program("python3"));
  command.args = {"-c", kScript, port_file.string()};
  auto child = spawn(command);
  if (!child)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(port_file)) {
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return ListenerChild{std::move(child.value()), read_file(port_file)};
}

} // namespace brindlemar::test
