/*
 * Builds the permission catalogue from compact constant tables and expands permission references
 * against it. Each manifest source gives its default set plus an allow and a deny permission per
 * command, with underscores turned into hyphens in the id. The dialog adds alias pairs for its
 * message command, and the opener adds a scope-only URL permission. Expansion is recursive: a
 * "default" identifier expands each member of that manifest's set in turn, any other identifier
 * appends the permission's commands and scope values, and a stack of open sets stops a set from
 * expanding itself.
 */
#include "config/permission_catalogue.h"

#include <algorithm>
#include <span>

namespace brindlemar {

namespace {

using Names = std::span<const std::string_view>;

// Commands of each group or component, in byte order. Each gives an "allow-" and a "deny-"
// permission named after it; the departures from that rule are listed further down.
constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "exit",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    kToolkitVersionCommand,
    "version",
};
constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenuCommands[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
// A group with a single command still gets both its allow- and its deny- permission.
constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kTrayCommands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
constexpr std::string_view kWindowCommands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_fullscreen_on_monitor",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install",
                                                 "install"};

// Default sets, members in the order the shell expands them.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};
// Members without a colon resolve inside this manifest, so "allow-toolkit-version" finds the pair
// that add_pair makes from kToolkitVersionCommand.
constexpr std::string_view kAppDefault[] = {
    "allow-version",         "allow-name",
    "allow-toolkit-version", "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};
constexpr std::string_view kMenuDefault[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute",
};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};
constexpr std::string_view kTrayDefault[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size",
                                                "allow-internal-toggle-devtools"};
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
// allow-default-urls is not a command pair; it is the lone scope-only permission added to the
// opener manifest in build_permission_catalogue.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                               "allow-default-urls"};
constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};

// One manifest's raw data. The core source has no commands, only a default set naming the other
// core manifests' sets.
struct ManifestSource {
  std::string_view key;
  Names commands;
  Names default_members;
};

// In key order, as the catalogue iterates.
constexpr ManifestSource kManifests[] = {
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, kDialogDefault},
    {"opener", kOpenerCommands, kOpenerDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
};

// The dialog's ask and confirm pairs stand for its message command.
struct AliasPair {
  std::string_view manifest_key;
  std::string_view name;
  std::string_view command;
};
// Each pair yields allow- and deny- permissions named after the alias but listing the real
// command, e.g. "allow-ask" allows "message".
constexpr AliasPair kAliasPairs[] = {
    {"dialog", "ask", "message"},
    {"dialog", "confirm", "message"},
};

// The opener's lone permission: no command, only the URLs it lets a page open.
constexpr std::string_view kDefaultUrlsManifest = "opener";
constexpr std::string_view kDefaultUrlsPermission = "allow-default-urls";
// Each entry becomes a {"url": pattern} object in the permission's allow scope.
constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Turns a command into the form used in permission ids: "set_always_on_top" becomes
// "set-always-on-top". Only underscores change.
std::string hyphenated(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The permission ids use the hyphenated name, while the commands they list keep the raw command
// text, so for an alias the id and the command differ.
void add_pair(CommandManifest &manifest, std::string_view name, std::string_view command) {
  CommandPermission allow;
  allow.permission_id = "allow-" + hyphenated(name);
  allow.allow_commands = {std::string(command)};
  CommandPermission deny;
  deny.permission_id = "deny-" + hyphenated(name);
  deny.deny_commands = {std::string(command)};
  manifest.permissions.emplace(allow.permission_id, std::move(allow));
  manifest.permissions.emplace(deny.permission_id, std::move(deny));
}

// Carries no allow or deny commands, so expanding it adds only a scope entry under its manifest.
CommandPermission default_urls_permission() {
  CommandPermission permission;
  permission.permission_id = kDefaultUrlsPermission;
  std::vector<nlohmann::json> urls;
  for (std::string_view url : kDefaultUrls)
    urls.push_back(nlohmann::json{{"url", url}});
  permission.scope_allow = std::move(urls);
  return permission;
}

struct ParsedReference {
  std::string_view manifest_key;
  std::string_view identifier;
};

// Splits at the last colon, so the manifest key may itself hold colons: "core:window:allow-close"
// gives "core:window" and "allow-close". A bare "allow-close" keeps the caller's context as its
// manifest.
ParsedReference split_reference(std::string_view context, std::string_view reference) {
  const std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos)
    return {context, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

Result<void> expand_into(const PermissionCatalogue &catalogue, std::string_view context,
                         std::string_view reference, std::vector<std::string> &open_sets,
                         Expansion &out) {
  const ParsedReference parsed = split_reference(context, reference);
  // The manifest key is looked up as written; a missing key fails with both the key and the full
  // reference in the message.
  const auto manifest = catalogue.find(std::string(parsed.manifest_key));
  if (manifest == catalogue.end())
    return make_error("no permission manifest \"" + std::string(parsed.manifest_key) + "\" for \"" +
                      std::string(reference) + "\"");
  // Built from the catalogue's own key, so a set is named the same way whichever context reached
  // it, which the self-containment check relies on.
  const std::string qualified = manifest->first + ":" + std::string(parsed.identifier);

  // The identifier "default" always means the manifest's default set and is never looked up among
  // its permissions.
  if (parsed.identifier == "default") {
    // open_sets holds the sets being expanded along the current path; meeting one again means a
    // cycle, which would otherwise recurse without end.
    if (std::find(open_sets.begin(), open_sets.end(), qualified) != open_sets.end())
      return make_error("permission set \"" + qualified + "\" contains itself");
    open_sets.push_back(qualified);
    // Members expand in their listed order with this manifest as context. Bare members resolve
    // here, while qualified ones such as "core:path:default" in the core set go to their own
    // manifest.
    for (const std::string &member : manifest->second.default_set.members) {
      if (auto expanded = expand_into(catalogue, manifest->first, member, open_sets, out);
          !expanded)
        return expanded;
    }
    // Popped only on success, so a set reached twice along separate, non-nested paths expands
    // twice. On failure the stack is abandoned along with the whole expansion.
    open_sets.pop_back();
    return {};
  }

  const auto permission = manifest->second.permissions.find(std::string(parsed.identifier));
  if (permission == manifest->second.permissions.end())
    return make_error("no permission \"" + qualified + "\"");
  const CommandPermission &found = permission->second;
  // Commands are appended in order and repeats are kept; each records the manifest key it came
  // from.
  for (const std::string &command : found.allow_commands)
    out.allowed.push_back({manifest->first, command});
  for (const std::string &command : found.deny_commands)
    out.denied.push_back({manifest->first, command});
  // A scope entry is created only when the permission has scope values, so command-only
  // permissions add nothing to scopes.
  if (found.scope_allow || found.scope_deny) {
    ScopeGrant &scope = out.scopes[manifest->first];
    if (found.scope_allow)
      scope.allow.insert(scope.allow.end(), found.scope_allow->begin(), found.scope_allow->end());
    if (found.scope_deny)
      scope.deny.insert(scope.deny.end(), found.scope_deny->begin(), found.scope_deny->end());
  }
  return {};
}

} // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  // Each source gives one manifest: its "default" set, one pair per command, its aliases and, for
  // the opener only, the URL permission. The opener thus holds six pair permissions plus
  // allow-default-urls.
  for (const ManifestSource &source : kManifests) {
    CommandManifest manifest;
    manifest.default_set.set_id = "default";
    for (std::string_view member : source.default_members)
      manifest.default_set.members.emplace_back(member);

    for (std::string_view command : source.commands)
      add_pair(manifest, command, command);
    // For "dialog" this adds pairs for ask and confirm after those for message, open and save, and
    // both alias pairs name "message".
    for (const AliasPair &alias : kAliasPairs) {
      if (alias.manifest_key == source.key)
        add_pair(manifest, alias.name, alias.command);
    }
    if (source.key == kDefaultUrlsManifest) {
      CommandPermission lone = default_urls_permission();
      manifest.permissions.emplace(lone.permission_id, std::move(lone));
    }
    catalogue.emplace(std::string(source.key), std::move(manifest));
  }
  return catalogue;
}

// Only a leading "core:" is removed: "core:window" gives "window", while "dialog" and "core" stay
// as they are.
std::string_view command_group(std::string_view manifest_key) {
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest_key.starts_with(kCorePrefix))
    manifest_key.remove_prefix(kCorePrefix.size());
  return manifest_key;
}

// For "core:window" and "set_size" the key is "plugin:window|set_size"; the command keeps its
// underscores, unlike permission ids.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string key = "plugin:";
  key += command_group(manifest_key);
  key += '|';
  key += command;
  return key;
}

// Each call starts with a fresh open-set stack and an empty expansion, so repeated calls are
// independent; on error the partial expansion is dropped.
Result<Expansion> expand_reference(const PermissionCatalogue &catalogue,
                                   std::string_view manifest_key, std::string_view reference) {
  Expansion expansion;
  std::vector<std::string> open_sets;
  if (auto expanded = expand_into(catalogue, manifest_key, reference, open_sets, expansion);
      !expanded)
    return expanded.error();
  return expansion;
}

} // namespace brindlemar
