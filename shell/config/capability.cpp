/*
 * Turns a fixed list of authored permission references into the resolved capability. Each
 * reference is expanded against the catalogue, and every command it allows or denies receives the
 * same grants: one for the shell's own assets and one per remote origin, all bound to the overlay
 * window. The one site-scoped reference gets its own scope entry, and grants carrying that scope's
 * id replace the shared unscoped grants. Scope values that come with catalogue permissions are
 * merged per manifest into the global scopes.
 */
#include "config/capability.h"

#include <string_view>

#include "config/build_settings.h"
#include "config/embedded_config.h"
#include "config/permission_catalogue.h"

namespace brindlemar {

namespace {

// Pages from the shell's own embedded assets are granted too, beside these.
constexpr std::string_view kRemoteOrigins[] = {"http://127.0.0.1:8420/*",
                                               "http://127.0.0.1:8421/*"};

// One reference as written. It is expanded with no context, so it must name its own manifest.
struct AuthoredPermission {
  std::string_view reference;
  bool site_scope = false; // runs with the scope of the maker's web site
};

// What the capability names, in order. The window getters are named a second time, after the
// group defaults that already hold them; their grants are kept twice, which changes nothing.
constexpr AuthoredPermission kPermissions[] = {
    {"core:default"},
    {"core:window:allow-center"},
    {"core:window:allow-close"},
    {"core:window:allow-set-always-on-top"},
    {"core:window:allow-set-focus"},
    {"core:window:allow-set-ignore-cursor-events"},
    {"core:window:allow-set-position"},
    {"core:window:allow-set-resizable"},
    {"core:window:allow-set-size"},
    {"core:window:allow-start-dragging"},
    {"opener:allow-open-url", true},
    {"core:window:allow-available-monitors"},
    {"core:window:allow-current-monitor"},
    {"core:window:allow-inner-size"},
    {"core:window:allow-outer-position"},
    {"core:window:allow-outer-size"},
    {"core:window:allow-primary-monitor"},
    {"core:window:allow-scale-factor"},
};

Error failure(const std::string &why) { return make_error("capability: " + why); }

ScopeGrant site_scope() {
  const std::string root = std::string("https://") + build_settings::kWebSiteHost;
  ScopeGrant scope;
  nlohmann::json under_root = nlohmann::json::object();
  under_root["url"] = root + "/*";
  nlohmann::json bare_root = nlohmann::json::object();
  bare_root["url"] = root;
  scope.allow = {std::move(under_root), std::move(bare_root)};
  return scope;
}

// One grant per origin, all to the overlay window, sharing the scope id.
Result<std::vector<CommandGrant>> origin_grants(std::optional<std::uint64_t> scope_id) {
  // The label is compiled as a glob whose wildcards may cross slashes; a failure here means the
  // compiled-in label is unusable.
  auto window = GlobPattern::compile(kOverlayWindowLabel, {.wildcards_cross_slash = true});
  if (!window)
    return failure(window.error_text());
  std::vector<CommandGrant> grants;
  grants.push_back({CommandGrant::Local{}, {*window}, {}, scope_id});
  for (std::string_view origin : kRemoteOrigins) {
    auto pattern = UrlPattern::compile(origin);
    if (!pattern)
      return failure(pattern.error_text());
    grants.push_back({CommandGrant::Remote{std::move(*pattern)}, {*window}, {}, scope_id});
  }
  return grants;
}

// Appends every grant to each command's entry, creating the entry on first use, so a command named
// by several references collects each copy: "core:window:allow-inner-size" arrives through
// "core:default" and again by itself, which gives its key six grants.
void add_grants(std::map<std::string, std::vector<CommandGrant>> &table,
                const std::vector<ExpandedCommand> &commands,
                const std::vector<CommandGrant> &grants) {
  for (const ExpandedCommand &command : commands) {
    std::vector<CommandGrant> &list = table[command.key()];
    list.insert(list.end(), grants.begin(), grants.end());
  }
}

} // namespace

Result<ResolvedCapability> build_resolved_capability(const PermissionCatalogue &catalogue) {
  ResolvedCapability capability;
  // Built once and shared by every reference without a site scope.
  const auto unscoped = origin_grants(std::nullopt);
  if (!unscoped)
    return unscoped.error();
  std::uint64_t next_scope_id = 1;

  for (const AuthoredPermission &authored : kPermissions) {
    auto expansion = expand_reference(catalogue, "", authored.reference);
    if (!expansion)
      return failure(expansion.error_text());

    // Points either at the shared list or at scoped, which lives until the end of this iteration,
    // past its last use in add_grants.
    const std::vector<CommandGrant> *grants = &unscoped.value();
    Result<std::vector<CommandGrant>> scoped = std::vector<CommandGrant>{};
    if (authored.site_scope) {
      // Ids count from 1 in list order, so the single site-scoped entry gets scope id 1.
      const std::uint64_t id = next_scope_id++;
      capability.scopes.emplace(id, site_scope());
      scoped = origin_grants(id);
      if (!scoped)
        return scoped.error();
      grants = &scoped.value();
    }
    add_grants(capability.allowed, expansion->allowed, *grants);
    add_grants(capability.denied, expansion->denied, *grants);
    // Scope values of the catalogue's own permissions hold for their whole manifest.
    for (auto &[manifest_key, scope] : expansion->scopes) {
      ScopeGrant &global = capability.global_scopes[manifest_key];
      global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
      global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
    }
  }
  capability.app_command_permissions = false;
  return capability;
}

} // namespace brindlemar
