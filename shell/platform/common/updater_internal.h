#pragma once

// The updater's pieces below its public interface, shared by its sources and its tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/semver.h"
#include "platform/updater.h"

namespace brindlemar::updater_internal {

// What this build asks update endpoints for.
struct UpdatePlatform {
  std::string target;                        // "linux", "windows", "darwin"
  std::string arch;                          // "x86_64", ...
  std::optional<std::string> installer_kind; // as the packaging recorded it
};

// The processor this build runs on. The system's name and its installer kind come from the
// operating system's layer (platform/installer.h).
std::optional<std::string_view> build_arch();

// The version as it goes into an endpoint: control characters, '+' and non-ASCII bytes
// percent-encoded.
std::string percent_encode_version(std::string_view version);
// Fills every placeholder, the percent-encoded forms first (a parsed URL carries those).
std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              const UpdatePlatform &platform);

// RFC 3339 date-time, strictly; the error says what is wrong and where.
Result<DateTime> parse_rfc3339(std::string_view text);

struct ReleaseInstaller {
  std::string url;
  std::string signature;
};

// A valid update manifest.
struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::optional<std::map<std::string, ReleaseInstaller>> platforms;
  ReleaseInstaller everywhere; // the top-level pair, used when `platforms` is absent
};
Result<Release> parse_release(const nlohmann::json &manifest);
// The installer for this platform: the three-part key first when a kind is recorded, then the
// two-part key; or the top-level pair when the manifest has no `platforms`.
Result<ReleaseInstaller> select_installer(const Release &release, const UpdatePlatform &platform);

// One HTTPS (or HTTP) GET through the system's TLS stack, with certificates verified.
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};
struct HttpGet {
  std::string url;
  std::string accept;
  bool time_limited = true; // a whole-request limit; downloads only stop when they stall
};
// `on_head` sees the final reply's status before its body and may stop the transfer by
// returning false; `on_piece` gets every piece of the body as it is read.
Result<HttpHead> http_get(const HttpGet &request,
                          const std::function<bool(const HttpHead &)> &on_head,
                          const std::function<void(std::string_view)> &on_piece);
// "404 Not Found": the status code and its standard reason phrase (the code alone when it has
// none).
std::string status_text(long status);

// The component's default before-exit action: the shell's own clean-up, closing every window.
BeforeExitAction shell_cleanup_action(AppHandle app);

// The signature check of the download and the install.
Result<void> verify_update(std::string_view pubkey, const AvailableUpdate &update,
                           std::string_view bytes);

// The install step with its final "end the process" replaceable, so that tests can follow a
// real hand-over without ending themselves.
using EndProcess = std::function<void(int code)>;
Result<void> install_update(std::string_view pubkey, const AvailableUpdate &update,
                            std::string_view bytes, const std::function<void()> &before_exit,
                            const EndProcess &end_process);

} // namespace brindlemar::updater_internal
