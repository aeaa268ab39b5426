#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/glob.h"
#include "platform/url_pattern.h"

namespace brindlemar {

// ---- The permission catalogue: every command permission a page could be granted. ----

// A named set of permission references: "allow-version" (same manifest) or
// "core:app:default" (manifest key, ':', identifier; the last ':' separates them).
struct PermissionGroup {
  std::string set_id;
  std::string description; // empty, never absent
  std::vector<std::string> members;
};

struct CommandPermission {
  std::string permission_id;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  // Absent is not the same as empty: these are absent unless the permission carries them.
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct CommandManifest {
  PermissionGroup default_set;                          // the identifier "default" names it
  std::map<std::string, CommandPermission> permissions; // by permission_id, byte order
};

// Manifest key ("core", "core:window", "opener", …) to its manifest, byte order.
using PermissionCatalogue = std::map<std::string, CommandManifest>;

// ---- The resolved capability: which page may call which command. ----

struct ScopeGrant {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandGrant {
  // Pages the shell serves itself from its embedded assets.
  struct Local {};
  // Pages whose URL matches the pattern.
  struct Remote {
    UrlPattern url_pattern;
  };

  std::variant<Local, Remote> context;
  std::vector<GlobPattern> window_patterns;  // against the calling window's label
  std::vector<GlobPattern> webview_patterns; // against the calling web view's label
  std::optional<std::uint64_t> scope_id;     // key into ResolvedCapability::scopes
};

struct ResolvedCapability {
  // Command key ("plugin:window|start_dragging") to its grants, byte order; never an empty
  // list.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  // Same shape; a matching grant here refuses the call whatever `allowed` says.
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeGrant> scopes;
  // Manifest key to scope values that hold for every command of that manifest.
  std::map<std::string, ScopeGrant> global_scopes;
  bool app_command_permissions = false;
};

} // namespace brindlemar
