/*
 * Assembles the compiled-in configuration from product constants and build settings. It also
 * derives the updater's bounds, its optional trusted-roots file and the package information; only
 * package_info can fail, when the version text does not parse.
 */
#include "config/embedded_config.h"

#include "config/build_settings.h"
#include "platform/env.h"

namespace brindlemar {

const char *embedded_csp() { return product::kCsp; }

namespace {

// The endpoint keeps the {{target}} and {{arch}} placeholders verbatim; only the downloads host is
// filled in here.
nlohmann::json updater_settings() {
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] =
      nlohmann::json::array({std::string("https://") + build_settings::kDownloadsHost +
                             "/updates/{{target}}-{{arch}}/latest-qel.json"});
  updater["pubkey"] = build_settings::kUpdaterPubkey;
  updater["windows"] = {{"installMode", "passive"}};
  return updater;
}

} // namespace

EmbeddedConfig embedded_config() {
  EmbeddedConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = kIdentifier;

  config.app.windows = {};
  config.app.tray_icon = false;
  config.app.global_page_scripts = true;

  config.security.csp = embedded_csp();
  config.security.dev_csp = std::nullopt;
  config.security.disable_csp_rewriting = false;
  config.security.asset_protocol = false;
  config.security.isolation_frame = false;
  config.security.freeze_prototype = false;

  config.build.page_location = product::kPageLocation;
  config.build.dev_url = std::nullopt;

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.webview_install_mode = "downloadBootstrapper";
  config.bundle.webview_install_silent = true;

  config.plugins.emplace("updater", updater_settings());
  return config;
}

UpdaterLimits updater_limits() {
  UpdaterLimits limits;
  limits.max_manifest_bytes = build_settings::kUpdateManifestMaxBytes;
  limits.max_installer_bytes = build_settings::kUpdateInstallerMaxBytes;
  return limits;
}

// When the build names no variable, the environment is not consulted. A named variable that is
// unset or set to empty text also yields none.
std::optional<std::filesystem::path> updater_trusted_roots() {
  if (*build_settings::kUpdaterTrustedRootsVariable == '\0')
    return std::nullopt;
  auto file = env_text(build_settings::kUpdaterTrustedRootsVariable);
  if (!file || file->empty())
    return std::nullopt;
  return std::filesystem::path(*file);
}

Result<PackageInfo> package_info() {
  // On failure the error quotes the version text; on success the authors stay empty.
  auto version = SemVer::parse(kVersionText);
  if (!version)
    return make_error(std::string("the package version `") + kVersionText +
                      "` is not a semantic version");
  return PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = "",
      .description = product::kDescription,
      .package_name = product::kPackageName,
  };
}

} // namespace brindlemar
