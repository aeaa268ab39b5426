#pragma once

// The updater's pieces below its public interface, shared by its sources and its tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/large_buffer.h"
#include "platform/minisign.h"
#include "platform/result.h"
#include "platform/semver.h"
#include "platform/updater.h"

namespace brindlemar::updater_internal {

// The one scheme of every endpoint, request, redirect and installer URL.
inline constexpr std::string_view kSecureScheme = "https";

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

// One HTTPS GET through the system's TLS stack, with certificates verified; redirects are
// followed to https URLs only.
struct HttpHead {
  long status = 0;
  // The final reply's Content-Length when it is a number; the body then ends after that many
  // bytes, and a body that ends sooner is an error.
  std::optional<std::uint64_t> content_length;
};
struct HttpGet {
  std::string url;
  std::string accept;
  bool time_limited = true; // a whole-request limit; downloads only stop when they stall
  std::uint32_t low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{0};
  std::optional<std::filesystem::path> trusted_roots; // else the system's store
};
// A Content-Length value as a number: digits only, and small enough; else nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
// `on_head` sees the final reply's status before its body and may stop the transfer by
// returning false; `on_piece` gets every piece of the body as it is read, and ends the
// transfer with its error when it gives one.
using PieceAction = std::function<Result<void>(std::string_view)>;
Result<HttpHead> http_get(const HttpGet &request,
                          const std::function<bool(const HttpHead &)> &on_head,
                          const PieceAction &on_piece);
// "404 Not Found": the status code and its standard reason phrase (the code alone when it has
// none).
std::string status_text(long status);

// The component's default before-exit action: the shell's own clean-up, closing every window.
BeforeExitAction shell_cleanup_action(AppHandle app);

// The signature check of the download and the install.
Result<void> verify_update(std::string_view pubkey, const AvailableUpdate &update,
                           std::string_view bytes);
// The same check, with the same errors in the same order, for a prehashed signature whose file
// was hashed as it arrived.
Result<void> verify_update_prehashed(std::string_view pubkey, const AvailableUpdate &update,
                                     MinisignPrehash hash);

// Keeps a download's body as it arrives. With `prehash` it also hashes the body on a thread of
// its own that follows the writer through the buffer, so that the digest is ready soon after
// the last piece; without a thread to spare it hashes each piece as it comes.
class BodyReceiver {
public:
  // A body past `max_bytes`, or announced past it, fails.
  BodyReceiver(bool prehash, std::uint64_t max_bytes);
  ~BodyReceiver();
  BodyReceiver(const BodyReceiver &) = delete;
  BodyReceiver &operator=(const BodyReceiver &) = delete;

  // The reply's announced length, before the first piece.
  void expect(std::optional<std::uint64_t> total) { m_total = total; }
  [[nodiscard]] Result<void> append(std::string_view piece);

  std::string_view bytes() const { return {m_buffer.data(), m_size}; }
  // Once the body is complete: the hash of all of it. Only with `prehash`.
  MinisignPrehash take_hash();
  InstallerBytes take_bytes();

  class Hasher;

private:
  [[nodiscard]] Result<void> start();
  [[nodiscard]] Result<void> make_room(std::size_t needed);
  Error too_large() const;

  bool m_prehash;
  std::uint64_t m_max_bytes;
  std::optional<std::uint64_t> m_total;
  LargeBuffer m_buffer;
  std::size_t m_size = 0;
  bool m_started = false;
  std::unique_ptr<Hasher> m_hasher;
};

// The install step with its final "end the process" replaceable, so that tests can follow a
// real hand-over without ending themselves.
using EndProcess = std::function<void(int code)>;
Result<void> install_update(std::string_view pubkey, const AvailableUpdate &update,
                            std::string_view bytes, const std::function<void()> &before_exit,
                            const EndProcess &end_process);

} // namespace brindlemar::updater_internal
