#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/large_buffer.h"
#include "platform/result.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace brindlemar {

// How an installer is asked to run. Only the passive mode (progress shown, no questions) is
// used by this program.
enum class InstallMode { Passive };

// Bounds of the updater's two requests. The sizes are the build's settings, which the program
// passes in; a reply past one of them fails with a text that names it.
struct UpdaterLimits {
  std::uint64_t max_manifest_bytes = 0;
  std::uint64_t max_installer_bytes = 0;
  // A request that stays below this speed for this long is abandoned.
  std::uint32_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time{30};
};

// The component's settings: the "updater" entry of the configuration's plugins, and what the
// program adds from its build settings.
struct UpdaterSettings {
  std::vector<Url> endpoints;
  std::string pubkey; // base64 of a minisign public-key file
  InstallMode install_mode = InstallMode::Passive;

  UpdaterLimits limits;
  // Certificates to trust in place of the system's store; only a test build names a file.
  std::optional<std::filesystem::path> trusted_roots;

  // Members: `endpoints` (URL texts, each "https"), `pubkey` (text, a minisign public key),
  // `windows.installMode` ("passive"). Missing members keep their defaults; a member of the
  // wrong shape is an error. The limits and trusted roots are not read from it.
  static Result<UpdaterSettings> from_json(const nlohmann::json &settings);
};

// A date and time as RFC 3339 writes them: the local fields and their offset from UTC.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0; // 60 for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;

  friend bool operator==(const DateTime &, const DateTime &) = default;
};

// A newer version that an update endpoint offers.
struct AvailableUpdate {
  std::string version;             // the offered version, in semantic-version text form
  std::string current_version;     // the running program's version
  std::optional<std::string> body; // the release notes

  // Read only by the updater itself.
  std::optional<DateTime> date;
  std::string download_url;
  std::string signature; // base64 of the minisign signature file
  nlohmann::json raw_json;
};

// Runs just before an installer is started; shared, and may run more than once.
using BeforeExitAction = std::shared_ptr<std::function<void()>>;
// Called for every piece of a download: its length and the total length when the server
// announced one.
using ChunkAction = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
// Called once the whole body has arrived, before it is verified.
using FinishAction = std::function<void()>;

// The verified bytes of a downloaded installer, held in memory until the install. Move-only.
class InstallerBytes {
public:
  InstallerBytes() = default;
  InstallerBytes(LargeBuffer buffer, std::size_t size)
      : m_buffer(std::move(buffer)), m_size(size) {}

  std::string_view view() const { return {m_buffer.data(), m_size}; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return m_size; }

  friend bool operator==(const InstallerBytes &bytes, std::string_view other) {
    return bytes.view() == other;
  }

private:
  LargeBuffer m_buffer;
  std::size_t m_size = 0;
};

// A configured updater: check, download and install. Cheap to copy; any thread; each call
// blocks the caller until its network or file work is done.
class Updater {
public:
  // Asks the endpoints in order. Nothing when no newer version is offered.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the update's installer and verifies its signature; gives the verified bytes.
  // The prehashed form of the signature is hashed while the body arrives.
  Result<InstallerBytes> download(const AvailableUpdate &update, const ChunkAction &on_chunk,
                                  const FinishAction &on_finish) const;

  // Verifies the bytes again, saves the installer, runs the before-exit action and starts the
  // installer, then ends this process with exit code 0. Returns only with an error.
  Result<void> install(const AvailableUpdate &update, std::string_view bytes) const;

  struct Impl;

private:
  friend class UpdaterBuilder;
  explicit Updater(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<const Impl> m_impl;
};

class UpdaterBuilder {
public:
  UpdaterBuilder(UpdaterSettings settings, SemVer current_version, BeforeExitAction before_exit);

  // Replaces the before-exit action.
  UpdaterBuilder &on_before_exit(BeforeExitAction action);
  // Replaces the endpoints; refused, leaving them as they were, unless every URL's scheme is
  // exactly "https".
  [[nodiscard]] Result<void> endpoints(std::vector<Url> endpoints);

  Result<Updater> build() const;

private:
  UpdaterSettings m_settings;
  SemVer m_current_version;
  BeforeExitAction m_before_exit;
};

// The updater component ("updater"), set up from the "updater" entry of the configuration's
// plugins.
class UpdaterComponent {
public:
  static constexpr const char *kName = "updater";
  // `limits` and `trusted_roots` are the program's, from its build settings.
  static PluginEntry plugin(UpdaterLimits limits,
                            std::optional<std::filesystem::path> trusted_roots = std::nullopt);

  // Fails when the settings are malformed, which keeps the application from starting.
  static Result<std::shared_ptr<UpdaterComponent>>
  from_config(const nlohmann::json &settings, const UpdaterLimits &limits,
              const std::optional<std::filesystem::path> &trusted_roots = std::nullopt);
  explicit UpdaterComponent(UpdaterSettings settings) : m_settings(std::move(settings)) {}

  // A builder for `app`, preset from the configuration and the running version, whose
  // before-exit action is the shell's own clean-up: every window is closed, so that its hooks
  // run. The component keeps no handle of the application, which owns it.
  UpdaterBuilder builder(const AppHandle &app) const;
  const UpdaterSettings &settings() const { return m_settings; }

private:
  UpdaterSettings m_settings;
};

} // namespace brindlemar
