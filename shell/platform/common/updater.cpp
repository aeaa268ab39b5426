/*
 * Reads updater settings, builds an Updater for the running build's target and architecture, and
 * runs the update cycle. check asks the endpoints in turn for a release manifest, and download
 * fetches the installer and checks its minisign signature. install checks it again, saves and
 * starts the installer, and ends the process. Before the process ends, a before-exit action runs,
 * which by default closes every window on the event loop. UpdaterComponent builds the settings
 * from the app's plugin config.
 */
#include "platform/updater.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "platform/bounded_json.h"
#include "platform/common/updater_internal.h"
#include "platform/console.h"
#include "platform/installer.h"
#include "platform/minisign.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace brindlemar {

using namespace updater_internal;

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
// The only windows.installMode value that from_json accepts.
constexpr std::string_view kPassiveInstallMode = "passive";
constexpr std::string_view kManifestAccept = "application/json";
constexpr std::string_view kInstallerAccept = "application/octet-stream";
// How long the shell's own clean-up waits for the event loop to close the windows.
constexpr std::chrono::seconds kShellCleanupWait{5};

// True for an empty list; build rejects an empty list separately.
bool all_secure(const std::vector<Url> &endpoints) {
  return std::all_of(endpoints.begin(), endpoints.end(),
                     [](const Url &url) { return url.scheme() == kSecureScheme; });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

} // namespace

// The shell's clean-up before the process ends for an installer: every window is closed on
// the event loop, so that its window hooks run. Waits a bounded time for the loop to get
// through it, and not at all once the loop has gone (the dropped job breaks the promise).
BeforeExitAction updater_internal::shell_cleanup_action(AppHandle app) {
  // The function sits behind a shared pointer, so the action can be copied into builders and
  // replaced with on_before_exit; install runs it only if both the pointer and the function are
  // set.
  return std::make_shared<std::function<void()>>([app = std::move(app)] {
    auto close_all = [app] {
      for (const auto &window : app.windows())
        window.native().close();
    };
    // On the main thread the windows close at once, so no job is queued and waited for from the
    // loop's own thread.
    if (app.on_main_thread()) {
      close_all();
      return;
    }
    // The promise is shared so that it outlives this call if the wait times out before the job
    // runs.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    app.run_on_main([app, close_all, closed] {
      close_all();
      // A shell may queue the closing itself; this job comes after it.
      app.shell().invoke([closed] { closed->set_value(); });
    });
    // The wait result is ignored: after five seconds the action returns whether or not the windows
    // have closed.
    done.wait_for(kShellCleanupWait);
  });
}

namespace {

// Every item must be a text that parses as a URL, and all must use the secure scheme; an empty
// list passes here.
Result<std::vector<Url>> endpoints_from_json(const nlohmann::json &value) {
  if (!value.is_array())
    return make_error("the updater's `endpoints` must be a list of URL texts");
  std::vector<Url> endpoints;
  for (const auto &item : value) {
    if (!item.is_string())
      return make_error("the updater's `endpoints` must be a list of URL texts");
    auto url = Url::parse(item.get<std::string>());
    if (!url)
      return make_error("the updater endpoint " + item.get<std::string>() + " is not a valid URL");
    endpoints.push_back(std::move(*url));
  }
  if (!all_secure(endpoints))
    return make_error(std::string(kInsecureEndpoint));
  return endpoints;
}

} // namespace

struct Updater::Impl {
  UpdaterSettings settings;
  SemVer current_version;
  BeforeExitAction before_exit;
  UpdatePlatform platform;

  // Bundles the URL, accept type, time-limit flag, low-speed limits and trusted roots into one
  // HttpGet; manifest fetches pass true and installer downloads pass false.
  HttpGet request(std::string url, std::string_view accept, bool time_limited) const {
    return {std::move(url),
            std::string(accept),
            time_limited,
            settings.limits.low_speed_bytes_per_second,
            settings.limits.low_speed_time,
            settings.trusted_roots};
  }
};

// Null gives default settings; each key is optional and other keys are ignored.
Result<UpdaterSettings> UpdaterSettings::from_json(const nlohmann::json &settings) {
  UpdaterSettings out;
  if (settings.is_null())
    return out;
  if (!settings.is_object())
    return make_error("the updater's settings must be a JSON object");
  if (auto it = settings.find("endpoints"); it != settings.end()) {
    auto endpoints = endpoints_from_json(*it);
    if (!endpoints)
      return endpoints.error();
    out.endpoints = std::move(endpoints.value());
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string())
      return make_error("the updater's `pubkey` must be a text");
    out.pubkey = it->get<std::string>();
    // Decoded here as well as at every verification, so that a malformed key stops the start
    // and not an update after its whole download.
    if (auto key = MinisignPublicKey::from_file_base64(out.pubkey); !key)
      return make_error("the updater's `pubkey` is not usable: " + key.error_text());
  }
  if (auto windows = settings.find("windows"); windows != settings.end()) {
    // windows must be an object; installMode may be absent, but if present it must be the text
    // "passive".
    auto mode = windows->is_object() ? windows->find("installMode") : windows->end();
    if (!windows->is_object() ||
        (mode != windows->end() && (!mode->is_string() || *mode != kPassiveInstallMode)))
      return make_error("the updater's `windows.installMode` must be \"passive\"");
  }
  return out;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, SemVer current_version,
                               BeforeExitAction before_exit)
    : m_settings(std::move(settings)), m_current_version(std::move(current_version)),
      m_before_exit(std::move(before_exit)) {}

UpdaterBuilder &UpdaterBuilder::on_before_exit(BeforeExitAction action) {
  m_before_exit = std::move(action);
  return *this;
}

Result<void> UpdaterBuilder::endpoints(std::vector<Url> endpoints) {
  if (!all_secure(endpoints))
    return make_error(std::string(kInsecureEndpoint));
  m_settings.endpoints = std::move(endpoints);
  return {};
}

// Fails without endpoints, on an unsupported architecture or OS, or when the executable path is
// unknown. The Impl takes copies of the builder's settings, version and action, so later builder
// changes do not reach a built Updater.
Result<Updater> UpdaterBuilder::build() const {
  if (m_settings.endpoints.empty())
    return make_error("Updater does not have any endpoints set.");
  auto arch = build_arch();
  if (!arch)
    return make_error("Unsupported application architecture, expected one of `x86`, `x86_64`, "
                      "`arm` or `aarch64`.");
  auto target = build_target();
  if (!target)
    return make_error("Unsupported OS, expected one of `linux`, `darwin` or `windows`.");
  if (!current_exe())
    return make_error("Failed to determine updater package extract path.");

  UpdatePlatform platform{std::string(*target), std::string(*arch), std::nullopt};
  // installer_kind stays empty when no installer kind was recorded.
  if (auto kind = recorded_installer_kind())
    platform.installer_kind = std::string(*kind);
  return Updater(std::make_shared<const Updater::Impl>(
      Updater::Impl{m_settings, m_current_version, m_before_exit, std::move(platform)}));
}

// Tries endpoints in order. A transport error or an unusable release is remembered and the next
// endpoint is tried, and a non-2xx reply is skipped. 204 means no update. An invalid URL after
// filling, or an unreadable JSON body, ends the check at once.
Result<std::optional<AvailableUpdate>> Updater::check() const {
  const std::string current = m_impl->current_version.to_string();
  std::optional<Error> remembered;
  std::optional<Release> release;
  nlohmann::json raw;

  for (const auto &endpoint : m_impl->settings.endpoints) {
    // Placeholders in each endpoint are filled from the current version and platform, and the
    // result is parsed again.
    const std::string filled = fill_placeholders(endpoint.href(), current, m_impl->platform);
    auto url = Url::parse(filled);
    if (!url)
      return make_error("the update endpoint " + filled + " is not a valid URL");

    std::string body;
    const std::uint64_t max_bytes = m_impl->settings.limits.max_manifest_bytes;
    auto head = http_get(
        m_impl->request(url->href(), kManifestAccept, true),
        [](const HttpHead &h) { return is_success(h.status); },
        [&](std::string_view piece) -> Result<void> {
          // Uses subtraction because body never exceeds max_bytes: with a limit of 1000, 900 bytes
          // stored and a 200-byte piece, 200 > 100 and the reply is refused.
          if (piece.size() > max_bytes - body.size())
            return make_error("the update manifest is larger than its limit of " +
                              std::to_string(max_bytes) + " bytes");
          body.append(piece);
          return {};
        });
    if (!head) {
      remembered = head.error();
      continue;
    }
    // Skipped without touching remembered, so an earlier error is still reported if no endpoint
    // succeeds.
    if (!is_success(head->status))
      continue;
    // 204 stops the search: no later endpoint is asked.
    if (head->status == 204)
      return std::optional<AvailableUpdate>();

    auto json = parse_bounded_json(body);
    if (!json)
      return make_error("the reply of the update endpoint " + url->href() + " " +
                        json.error_text());
    auto parsed = parse_release(*json);
    if (!parsed) {
      remembered = parsed.error();
      continue;
    }
    release = std::move(parsed.value());
    raw = std::move(json.value());
    // A success clears errors left by earlier endpoints.
    remembered.reset();
    break;
  }

  if (!release) {
    if (remembered)
      return *remembered;
    return make_error("Could not fetch a valid release JSON from the remote");
  }
  // Only a strictly higher precedence counts as an update; build identifiers do not count, so
  // 1.0.0+2 against 1.0.0 is no update.
  if (precedence(release->version, m_impl->current_version) <= 0)
    return std::optional<AvailableUpdate>();

  auto installer = select_installer(*release, m_impl->platform);
  if (!installer)
    return installer.error();
  AvailableUpdate update;
  update.version = release->version.to_string();
  update.current_version = current;
  update.body = release->notes;
  update.date = release->pub_date;
  update.download_url = std::move(installer->url);
  update.signature = std::move(installer->signature);
  update.raw_json = std::move(raw);
  return std::optional<AvailableUpdate>(std::move(update));
}

Result<InstallerBytes> Updater::download(const AvailableUpdate &update, const ChunkAction &on_chunk,
                                         const FinishAction &on_finish) const {
  // Only the prehashed form can be checked as the body arrives; any other signature, or one
  // that does not decode, is checked over the whole body, which reports what is wrong with it.
  auto signature = MinisignSignature::from_file_base64(update.signature);
  const bool prehash = signature && signature->prehashed;
  // BodyReceiver gets the prehash choice and max_installer_bytes; take_hash is read only on the
  // prehash path, and bytes only on the other.
  BodyReceiver body(prehash, m_impl->settings.limits.max_installer_bytes);
  std::optional<std::uint64_t> total;
  auto head = http_get(
      m_impl->request(update.download_url, kInstallerAccept, false),
      [&](const HttpHead &h) {
        // A non-2xx reply is refused here and reported after the request by the status check
        // below.
        if (!is_success(h.status))
          return false;
        total = h.content_length;
        body.expect(total);
        return true;
      },
      [&](std::string_view piece) -> Result<void> {
        if (auto stored = body.append(piece); !stored)
          return stored;
        // on_chunk gets each piece's size and the announced length, which may be nullopt.
        if (on_chunk)
          on_chunk(piece.size(), total);
        return {};
      });
  if (!head)
    return head.error();
  if (!is_success(head->status))
    return make_error("`Download request failed with status: " + status_text(head->status) + "`");
  // on_finish marks the end of the transfer; it runs before the signature is checked, so it does
  // not mean the update is valid.
  if (on_finish)
    on_finish();

  auto verified = prehash
                      ? verify_update_prehashed(m_impl->settings.pubkey, update, body.take_hash())
                      : verify_update(m_impl->settings.pubkey, update, body.bytes());
  if (!verified)
    return verified.error();
  // The bytes are handed out only after verification succeeds.
  return body.take_bytes();
}

// The before-exit action may be empty or hold an empty function; in either case nothing runs
// before the installer starts.
Result<void> Updater::install(const AvailableUpdate &update, std::string_view bytes) const {
  const BeforeExitAction &action = m_impl->before_exit;
  return install_update(
      m_impl->settings.pubkey, update, bytes,
      [&action] {
        if (action && *action)
          (*action)();
      },
      [](int code) { exit_process(code); });
}

namespace updater_internal {

namespace {

// Decodes the key and the update's signature, lets `verify` check the signature over the bytes,
// then checks the version the signer put in its trusted comment.
template <class Verify>
Result<void> verify_signed_update(std::string_view pubkey, const AvailableUpdate &update,
                                  Verify verify) {
  auto key = MinisignPublicKey::from_file_base64(pubkey);
  if (!key)
    return key.error();
  auto signature = MinisignSignature::from_file_base64(update.signature);
  if (!signature)
    return signature.error();
  if (auto verified = verify(*key, *signature); !verified)
    return verified;
  return check_signed_version(signature->trusted_comment, update.version);
}

} // namespace

Result<void> verify_update(std::string_view pubkey, const AvailableUpdate &update,
                           std::string_view bytes) {
  return verify_signed_update(pubkey, update, [&](const auto &key, const auto &signature) {
    return minisign_verify(key, signature, bytes);
  });
}

Result<void> verify_update_prehashed(std::string_view pubkey, const AvailableUpdate &update,
                                     MinisignPrehash hash) {
  return verify_signed_update(pubkey, update, [&](const auto &key, const auto &signature) {
    return minisign_verify_prehashed(key, signature, std::move(hash));
  });
}

// Verifies the bytes itself rather than relying on download having done so. before_exit runs only
// after the installer is saved, so a failed save leaves the windows open. It runs before
// start_installer, so a failed start returns its error after the clean-up.
Result<void> install_update(std::string_view pubkey, const AvailableUpdate &update,
                            std::string_view bytes, const std::function<void()> &before_exit,
                            const EndProcess &end_process) {
  if (auto verified = verify_update(pubkey, update, bytes); !verified)
    return verified;
  auto kind = detect_installer_kind(bytes);
  if (!kind)
    return make_error(std::string(kInvalidInstallerFormat));
  auto saved = save_installer(*kind, bytes);
  if (!saved)
    return saved.error();
  before_exit();
  if (auto started = start_installer(*saved); !started)
    return started;
  // The return after this is reached only if end_process returns.
  end_process(0);
  return {};
}

} // namespace updater_internal

// Limits and trusted roots come from the caller, not the JSON, and overwrite whatever from_json
// set.
Result<std::shared_ptr<UpdaterComponent>>
UpdaterComponent::from_config(const nlohmann::json &settings, const UpdaterLimits &limits,
                              const std::optional<std::filesystem::path> &trusted_roots) {
  auto parsed = UpdaterSettings::from_json(settings);
  if (!parsed)
    return parsed.error();
  parsed->limits = limits;
  parsed->trusted_roots = trusted_roots;
  return std::make_shared<UpdaterComponent>(std::move(parsed.value()));
}

// The factory reads the app's plugin config under kName; when there is none, null JSON gives
// default settings.
PluginEntry UpdaterComponent::plugin(UpdaterLimits limits,
                                     std::optional<std::filesystem::path> trusted_roots) {
  return {kName, typeid(UpdaterComponent),
          [limits, trusted_roots](const AppHandle &app) -> Result<std::shared_ptr<void>> {
            const auto &plugins = app.config().plugins;
            auto it = plugins.find(kName);
            auto component = from_config(it == plugins.end() ? nlohmann::json() : it->second,
                                         limits, trusted_roots);
            if (!component)
              return component.error();
            return std::shared_ptr<void>(std::move(component.value()));
          }};
}

// The current version comes from the package info, and the before-exit action defaults to closing
// every window.
UpdaterBuilder UpdaterComponent::builder(const AppHandle &app) const {
  return UpdaterBuilder(m_settings, app.package_info().version, shell_cleanup_action(app));
}

} // namespace brindlemar
