#include "src/main/setup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/embedded_config.h"
#include "platform/bounded_json.h"
#include "platform/console.h"
#include "platform/dialog.h"
#include "platform/file.h"
#include "platform/permission_authority.h"
#include "platform/shell.h"
#include "src/main/backend_launch.h"
#include "src/main/edition.h"
#include "src/main/local_http.h"
#include "src/main/shell_log.h"
#include "src/main/sidecar.h"
#include "src/update/truncate.h"
#include "src/update/update_task.h"

namespace brindlemar {

namespace {

constexpr const char *kWindowTitle = "Brindlemar";
// A running backend's version goes into the dialog cut to this many characters: no version of
// the product is this long, and a text of a megabyte would take the dialog seconds to lay out.
constexpr std::uint64_t kShownVersionChars = 64;
constexpr std::string_view kCutMark = "\u2026";
constexpr double kInnerSize = 88;
constexpr double kMinInnerSize = 80;

using Clock = std::chrono::steady_clock;

// A second copy started at the same time waits this long at most for the first to have its
// backend; the first's probe, launch and wait are all bounded well within it.
constexpr std::chrono::seconds kStartupLockWait{60};
constexpr std::chrono::milliseconds kStartupLockPause{50};

std::optional<RunningInstance> probe_running_instance(const ExchangeLimits &limits) {
  auto reply = local_http_request("GET", "health", std::nullopt, limits);
  if (!reply)
    return std::nullopt;
  return read_running_instance(reply->body);
}

// A backend busy starting, or slow, may accept connections before it answers in time: ask it
// again, waiting longer, before sharing it blind, which would let a backend of another version
// answer for this window.
std::optional<RunningInstance> ask_again(const HealthRetry &retry) {
  const ExchangeLimits &limits = retry.limits;
  const auto end = Clock::now() + retry.budget;
  for (int attempt = 0; attempt < retry.tries; ++attempt) {
    std::this_thread::sleep_for(
        std::min(retry.pause, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now())));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
      break;
    if (auto running = probe_running_instance(
            {std::min(limits.deadline, left), limits.reply_cap, limits.receive_timeout}))
      return running;
  }
  return std::nullopt;
}

// Two copies started together would both find the port free and both launch a backend, and
// closing one window would kill the backend under the other. A lock per port in the state
// folder makes the second decide only once the first has its backend. Without the lock (a
// folder that cannot be written, a first copy that holds it too long) setup goes on as before.
std::optional<FileLock> lock_startup(const AppHandle &app, std::uint16_t port) {
  const auto folder = state_dir(app);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec); // the open reports the rest
  const auto path = folder / ("overlay-port-" + std::to_string(port) + ".lock");
  auto lock = FileLock::acquire(path, kStartupLockWait, kStartupLockPause);
  if (!lock)
    append_shell_log(app, "going on without the start-up lock " + path.string());
  return lock;
}

// Starts the backend of the current layout and hands it to Sidecar; a failed start is reported
// and setup goes on to the port wait all the same.
void start_backend(const AppHandle &app) {
  // Looked up first: a child started without a place to keep it would be left behind.
  Sidecar *sidecar = app.state<Sidecar>();
  if (sidecar == nullptr)
    fatal_stop("the Sidecar state is not registered");
  auto child = launch_backend(app);
  if (!child) {
    const std::string line = "failed to start backend: " + child.error_text();
    write_stderr(line + "\n");
    append_shell_log(app, line);
    return;
  }
  if (auto stored = sidecar->store(std::move(child.value())); !stored)
    fatal_stop(stored.error_text());
}

void wait_for_port(PortSchedule schedule) {
  for (int attempt = 0; attempt < schedule.tries; ++attempt) {
    if (port_in_use())
      return;
    std::this_thread::sleep_for(schedule.pause);
  }
}

// Whether `grant` covers the overlay window's page at `url`.
bool grants_overlay_page(const CommandGrant &grant, const Url &url) {
  const auto *remote = std::get_if<CommandGrant::Remote>(&grant.context);
  if (remote == nullptr || !remote->url_pattern.matches(url))
    return false;
  return std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                     [](const GlobPattern &window) { return window.matches(kOverlayWindowLabel); });
}

// The page keeps working only on a port the grants name; say so once, where a user looks.
void warn_when_ungranted(const AppHandle &app, const Url &url, std::string_view port) {
  const ResolvedCapability none;
  const auto &authority = app.context().permission_authority;
  const ResolvedCapability &capability = authority ? authority->capability() : none;
  const auto line = ungranted_port_line(capability, url, port);
  if (!line)
    return;
  write_stderr(*line + "\n");
  append_shell_log(app, *line);
}

} // namespace

std::optional<std::string> ungranted_port_line(const ResolvedCapability &capability, const Url &url,
                                               std::string_view port) {
  std::vector<std::string> origins; // the grants' own patterns, in their order, once each
  for (const auto &[command, grants] : capability.allowed) {
    for (const CommandGrant &grant : grants) {
      if (grants_overlay_page(grant, url))
        return std::nullopt;
      const auto *remote = std::get_if<CommandGrant::Remote>(&grant.context);
      if (remote != nullptr &&
          std::find(origins.begin(), origins.end(), remote->url_pattern.source()) == origins.end())
        origins.push_back(remote->url_pattern.source());
    }
  }
  std::string granted;
  for (const std::string &origin : origins)
    granted += (granted.empty() ? "" : ", ") + origin;
  return std::string(kOverlayPortVar) + " is \"" + std::string(port) +
         "\", but the page's commands are granted only to pages under " +
         (granted.empty() ? std::string("no address") : granted) +
         ": on this port the page cannot resize, move or close its window";
}

std::optional<RunningInstance> read_running_instance(std::string_view body) {
  const auto doc = parse_bounded_json(body);
  if (!doc || !doc->is_object())
    return std::nullopt;
  const auto build = doc->find("build");
  if (build == doc->end())
    return std::nullopt;
  RunningInstance running{"full", std::nullopt};
  if (!build->is_object())
    return running;
  if (auto edition = build->find("edition"); edition != build->end() && edition->is_string())
    running.edition = edition->get<std::string>();
  if (auto version = build->find("version"); version != build->end() && version->is_string())
    running.version = version->get<std::string>();
  return running;
}

std::optional<CantStartDialog> cant_start_dialog(const RunningInstance &running,
                                                 std::string_view expected,
                                                 std::string_view own_version) {
  const std::string my_name = product_display_name(expected);
  const std::string title = my_name + " can't start";
  if (running.edition != expected) {
    const std::string other = product_display_name(running.edition);
    return CantStartDialog{title, other + " is already running.\n\n" + my_name + " and " + other +
                                      " cannot run at the same time. Close " + other +
                                      " first, then open " + my_name + " again."};
  }
  if (!running.version || *running.version == own_version)
    return std::nullopt;
  const std::string theirs = truncate_chars(*running.version, kShownVersionChars, kCutMark);
  return CantStartDialog{
      title, my_name + " " + theirs + " is already running.\n\nThis is " + my_name + " " +
                 std::string(own_version) +
                 ". Two versions cannot share the port they both use, and the running one would "
                 "answer for this window. Close " +
                 my_name + " " + theirs + " first, then open this one again."};
}

bool guard_download(const DownloadEvent &event) {
  if (event.kind == DownloadEvent::Kind::Finished)
    return true;
  if (auto url = Url::parse(event.url)) {
    // Port numbers, not texts: "08420" names port 8420, and a URL leaves out its default port.
    const auto host = url->host();
    const auto port = url->port_or_default();
    const auto own = port_number(overlay_port());
    if (host && *host == "127.0.0.1" && port && own && *port == *own)
      return true;
  }
  write_stderr("Brindlemar: blocked download from unexpected origin: " + event.url + "\n");
  return false;
}

std::string page_load_failure_line(const PageLoadFailure &failure) {
  return "the overlay page " + failure.url + " did not load: " + failure.reason;
}

WindowBuilder overlay_window(const AppHandle &app, const Url &url) {
  return app.build_window(kOverlayWindowLabel, url)
      .title(kWindowTitle)
      .inner_size(kInnerSize, kInnerSize)
      .min_inner_size(kMinInnerSize, kMinInnerSize)
      .resizable(false)
      .transparent(true)
      .decorations(false)
      .always_on_top(true)
      .always_on_bottom(false)
      .shadow(false);
}

Result<void> setup_app(const AppHandle &app, const SetupSchedule &schedule) {
  const std::string edition = expected_edition(app.config().identifier);
  const std::string own_version = app.package_info().version.to_string();

  // A port text that is no port would have every probe fail, a backend launched on it and a
  // window opened on whatever address it makes: refuse it before anything is asked or started.
  // The shell writes the returned error to standard error as it stops; the log gets it here.
  const std::string port = overlay_port();
  const auto number = port_number(port);
  if (!number) {
    const std::string line = std::string(kOverlayPortVar) + " is \"" + port +
                             "\", which is no port number: it must be 1 to 5 digits with a "
                             "value from 1 to 65535";
    append_shell_log(app, line);
    return make_error(line);
  }
  const std::string address = "http://127.0.0.1:" + port + "/overlay";
  auto url = Url::parse(address);
  if (!url) {
    const std::string line = "the overlay address " + address + " is not a valid URL; " +
                             kOverlayPortVar + " is \"" + port + "\"";
    append_shell_log(app, line);
    return make_error(line);
  }

  std::optional<FileLock> lock = lock_startup(app, *number);
  auto running = probe_running_instance(schedule.health_limits);
  std::optional<bool> listening;
  if (!running) {
    listening = port_in_use();
    if (*listening)
      running = ask_again(schedule.health_retry);
  }
  if (running) {
    if (auto dialog = cant_start_dialog(*running, edition, own_version)) {
      lock.reset(); // a copy started after this one need not wait for the dialog
      (void)app.dialog()
          .message(dialog->message)
          .title(dialog->title)
          .kind(MessageKind::Warning)
          .blocking_show();
      app.exit(0);
      return {};
    }
  }

  if (!listening)
    listening = port_in_use();
  if (!*listening) {
    start_backend(app);
    // The web view's engine starts while the backend does; the window still waits for the port.
    app.shell().prepare_views();
    wait_for_port(schedule.port_wait);
  }
  lock.reset();

  // Only now that its window opens does it matter that the page will lack its commands.
  warn_when_ungranted(app, *url, port);
  // The window shows whatever the port served; the line says what went wrong. The window holds
  // the handler and the application the window, so the handler holds it weakly.
  auto report_load_failure = [weak = WeakAppHandle(app)](const PageLoadFailure &failure) {
    const std::string line = page_load_failure_line(failure);
    write_stderr(line + "\n");
    if (auto app = weak.lock())
      append_shell_log(*app, line);
  };
  auto window = overlay_window(app, *url)
                    .on_download(guard_download)
                    .on_load_failed(std::move(report_load_failure))
                    .build();
  if (!window) {
    // The error ends the program; the backend it started must not outlive it. No window exists,
    // so nothing else would kill it.
    stop_backend(app, PortSchedule{});
    return window.error();
  }

  app.spawn([app] { update_task(app); });
  return {};
}

} // namespace brindlemar
