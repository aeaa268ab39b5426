#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/semver.h"

namespace brindlemar {

class PermissionAuthority; // platform/permission_authority.h

// The configuration schema the shell runs with. The values are the program's (config/).
struct EmbeddedConfig {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;

  struct Application {
    std::vector<nlohmann::json> windows; // windows declared up front
    bool tray_icon = false;
    bool global_page_scripts = false;
  } app;

  struct Security {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool disable_csp_rewriting = false;
    std::map<std::string, std::string> headers;
    std::vector<std::string> capabilities;
    bool asset_protocol = false;
    bool isolation_frame = false;
    bool freeze_prototype = false;
  } security;

  struct Build {
    std::string page_location;
    std::optional<std::string> dev_url;
  } build;

  struct Bundle {
    std::vector<std::string> icons;
    std::string webview_install_mode; // how the Windows installer brings the web-view runtime
    bool webview_install_silent = false;
  } bundle;

  // Component name to its settings.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The page assets compiled into the program, as the shell reads them.
class AssetSource {
public:
  virtual ~AssetSource() = default;
  virtual void setup() {}
  // Decoded bytes of the asset at exactly `path`.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<std::string> list() const = 0;
  // CSP sources ("'sha256-…'") for scripts of the page at `path`, plus those for every page.
  virtual std::vector<std::string> script_hashes(std::string_view path) const = 0;
};

// Straight RGBA pixels, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  EmbeddedConfig config;
  std::unique_ptr<AssetSource> page_source;
  std::optional<Image> default_window_icon;
  std::optional<Image> app_icon;
  PackageInfo package_info;
  // Decides every command call of a page; made from the permission catalogue and the
  // resolved capability.
  std::shared_ptr<const PermissionAuthority> permission_authority;
  std::vector<std::string> global_scripts;
};

} // namespace brindlemar
