#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/permissions.h"
#include "platform/result.h"

namespace brindlemar {

// The name of the application-group command that reports the web-view shell's own version.
inline constexpr std::string_view kToolkitVersionCommand = "toolkit_version";

// The shell's permission catalogue: one manifest for the core, one per built-in command group
// and one per component that main registers, each with its default set. Built whole from
// compact data; nothing in it can fail.
PermissionCatalogue build_permission_catalogue();

// The group a manifest's commands belong to: the key without a leading "core:".
std::string_view command_group(std::string_view manifest_key);
// "plugin:" + group + "|" + command, the key under which the page calls a command.
std::string command_key(std::string_view manifest_key, std::string_view command);

struct ExpandedCommand {
  std::string manifest_key;
  std::string command;

  std::string key() const { return command_key(manifest_key, command); }
  friend bool operator==(const ExpandedCommand &, const ExpandedCommand &) = default;
};

// What a permission reference stands for, in the order its members expand.
struct Expansion {
  std::vector<ExpandedCommand> allowed;
  std::vector<ExpandedCommand> denied;
  // Scope values the expanded permissions carry, by the manifest they belong to.
  std::map<std::string, ScopeGrant> scopes;
};

// Expands `reference` ("allow-close", "core:window:allow-close", "core:default") within
// `manifest_key`, the manifest a reference without a colon belongs to. Fails on a reference
// to a manifest or permission the catalogue lacks, or on a set that contains itself.
Result<Expansion> expand_reference(const PermissionCatalogue &catalogue,
                                   std::string_view manifest_key, std::string_view reference);

} // namespace brindlemar
