#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/permissions.h"
#include "src/main/local_http.h"

namespace brindlemar {

// What the health probe learns of a backend that already runs.
struct RunningInstance {
  std::string edition; // "full" when the reply names none
  std::optional<std::string> version;
};

// The "can't start" dialog's texts.
struct CantStartDialog {
  std::string title;
  std::string message;
};

// Reads a health reply body; nothing when it is not one JSON value with a member "build".
std::optional<RunningInstance> read_running_instance(std::string_view body);

// The dialog to show instead of starting, or nothing when this shell may share the backend.
std::optional<CantStartDialog> cant_start_dialog(const RunningInstance &running,
                                                 std::string_view expected_edition,
                                                 std::string_view own_version);

// The line set-up writes when the capability grants no command to the overlay window's page at
// `url`, the address on port text `port`; nothing when it grants some.
std::optional<std::string> ungranted_port_line(const ResolvedCapability &capability, const Url &url,
                                               std::string_view port);

// The overlay window's download handler: only downloads from 127.0.0.1 on the overlay port.
bool guard_download(const DownloadEvent &event);

// The line the shell writes, to standard error and the log, when the overlay window's page did
// not load.
std::string page_load_failure_line(const PageLoadFailure &failure);

// The overlay window on `url` with its settings: title, size, flags. The download handler is
// the caller's to add.
WindowBuilder overlay_window(const AppHandle &app, const Url &url);

// After launching the backend, setup waits up to about ten seconds for it to listen.
inline constexpr PortSchedule kBackendPortWait{50, std::chrono::milliseconds(200)};

// Each health request asked again waits longer for its reply than the first one, so that a
// backend that answers within it, however slowly, is judged by what it says.
inline constexpr ExchangeLimits kHealthRetryLimits{
    std::chrono::seconds(3), kExchangeLimits.reply_cap, std::chrono::seconds(3)};

// How setup asks a listener that gave no usable health reply again before it shares it: up to
// `tries` requests, each after `pause` and bounded by `limits`, all of them within `budget`.
struct HealthRetry {
  int tries = 0;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds budget{0};
  ExchangeLimits limits = kHealthRetryLimits;
};
inline constexpr HealthRetry kHealthRetry{3, std::chrono::milliseconds(200),
                                          std::chrono::seconds(6), kHealthRetryLimits};

// Every schedule setup follows, so that tests can count steps rather than sleep through them.
struct SetupSchedule {
  PortSchedule port_wait = kBackendPortWait; // for a backend it launched
  HealthRetry health_retry = kHealthRetry;
  ExchangeLimits health_limits = kExchangeLimits; // the first health request
};

// The setup hook: runs once on the main thread when the event loop is ready.
Result<void> setup_app(const AppHandle &app, const SetupSchedule &schedule = {});

} // namespace brindlemar
