/*
 * Checks the permission catalogue built by build_permission_catalogue, which maps a manifest key
 * to a CommandManifest holding named permissions and a default set. Each permission allows or
 * denies a list of commands, and a few of them carry a scope instead. expand_reference resolves a
 * reference such as "core:window:allow-hide", relative to a starting manifest, into ordered lists
 * of allowed and denied commands plus the scopes collected on the way. The catalogue is built once
 * and shared read-only by every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/permission_catalogue.h"

namespace brindlemar {
namespace {

const PermissionCatalogue &catalogue() {
  static const PermissionCatalogue kCatalogue = build_permission_catalogue();
  return kCatalogue;
}

// The set merges both lists, so an allow-/deny- pair for one command counts once, and the size is
// the number of distinct commands.
std::set<std::string> commands_of(const CommandManifest &manifest) {
  std::set<std::string> commands;
  for (const auto &[id, permission] : manifest.permissions) {
    commands.insert(permission.allow_commands.begin(), permission.allow_commands.end());
    commands.insert(permission.deny_commands.begin(), permission.deny_commands.end());
  }
  return commands;
}

std::vector<std::string> names(const std::vector<ExpandedCommand> &commands) {
  std::vector<std::string> out;
  for (const ExpandedCommand &command : commands)
    out.push_back(command.command);
  return out;
}

// This records a failed expansion and returns an empty Expansion, so the caller's later checks
// fail without reading an error value.
Expansion expand(std::string_view manifest, std::string_view reference) {
  auto expansion = expand_reference(catalogue(), manifest, reference);
  EXPECT_TRUE(expansion.ok()) << expansion.error_text();
  return expansion.ok() ? std::move(*expansion) : Expansion{};
}

// Iteration follows key order, so "core" comes before "core:app", and "dialog" comes after every
// "core:" key.
TEST(PermissionCatalogue, HoldsThirteenManifestsInKeyOrder) {
  std::vector<std::string> keys;
  for (const auto &[key, manifest] : catalogue())
    keys.push_back(key);
  const std::vector<std::string> kExpected = {
      "core",      "core:app",       "core:event", "core:image",   "core:menu",
      "core:path", "core:resources", "core:tray",  "core:webview", "core:window",
      "dialog",    "opener",         "updater"};
  EXPECT_EQ(keys, kExpected);
}

// Most manifests have two permissions per command. dialog has 3 × 2 + 4 ask/confirm aliases = 10,
// and opener has 3 × 2 + the lone allow-default-urls = 7. The totals 175, 355 and 111 also check
// that no manifest was left out of the table.
TEST(PermissionCatalogue, CountsPerManifest) {
  const struct {
    std::string_view key;
    std::size_t commands;
    std::size_t permissions;
    std::size_t default_members;
  } kCases[] = {
      {"core", 0, 0, 9},           {"core:app", 16, 32, 8},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 79, 158, 28},
      {"dialog", 3, 10, 3},        {"opener", 3, 7, 3},
      {"updater", 4, 8, 4},
  };
  std::size_t commands = 0, permissions = 0, members = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.key);
    const CommandManifest &manifest = catalogue().at(std::string(c.key));
    EXPECT_EQ(commands_of(manifest).size(), c.commands);
    EXPECT_EQ(manifest.permissions.size(), c.permissions);
    EXPECT_EQ(manifest.default_set.members.size(), c.default_members);
    commands += commands_of(manifest).size();
    permissions += manifest.permissions.size();
    members += manifest.default_set.members.size();
  }
  EXPECT_EQ(commands, 175u);
  EXPECT_EQ(permissions, 355u);
  EXPECT_EQ(members, 111u);
}

// Every permission follows the naming rule: "allow-"/"deny-" and the command hyphenated, one
// command in one list, no scope, no description; the dialog's ask/confirm aliases and the
// opener's lone default-URLs permission are the only departures.
TEST(PermissionCatalogue, PermissionsFollowTheIdentifierRule) {
  // All four aliases name the command "message".
  const std::set<std::string> kAliases = {"dialog:allow-ask", "dialog:deny-ask",
                                          "dialog:allow-confirm", "dialog:deny-confirm"};
  for (const auto &[key, manifest] : catalogue()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(manifest.default_set.set_id, "default");
    EXPECT_EQ(manifest.default_set.description, "");
    // Map order already puts "allow-" before "deny-". This flag catches an id that starts with
    // neither prefix and has been sorted between them.
    bool seen_deny = false;
    std::vector<std::string> allowed_in_order;
    for (const auto &[id, permission] : manifest.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(permission.permission_id, id);
      EXPECT_FALSE(permission.description.has_value());
      EXPECT_FALSE(permission.scope_deny.has_value());
      const bool allow = id.starts_with("allow-");
      EXPECT_TRUE(allow || id.starts_with("deny-"));
      EXPECT_FALSE(allow && seen_deny) << "an allow- entry after a deny- entry";
      seen_deny = seen_deny || !allow;
      if (key == "opener" && id == "allow-default-urls")
        continue;
      EXPECT_FALSE(permission.scope_allow.has_value());
      const auto &commands = allow ? permission.allow_commands : permission.deny_commands;
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE((allow ? permission.deny_commands : permission.allow_commands).empty());
      std::string hyphenated = commands[0];
      // For example, set_size becomes allow-set-size and deny-set-size.
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      if (kAliases.contains(key + ":" + id)) {
        EXPECT_EQ(commands[0], "message");
        continue;
      }
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated);
      if (allow) {
        allowed_in_order.push_back(commands[0]);
        EXPECT_TRUE(manifest.permissions.contains("deny-" + hyphenated)) << "no deny twin";
      }
    }
    // Ids sort by their hyphenated names while commands sort with underscores. This asserts that
    // the two orders agree, so the position of an allow- entry follows the command's byte order.
    EXPECT_TRUE(std::is_sorted(allowed_in_order.begin(), allowed_in_order.end()))
        << "command byte order and allow- entry order differ";
  }
}

// Outside "core", default members are allow- ids of their own manifest. "core" has no permissions,
// and its set names every "core:" group's default exactly once.
TEST(PermissionCatalogue, DefaultSetsNameOnlyAllowPermissionsOfTheirOwnManifest) {
  for (const auto &[key, manifest] : catalogue()) {
    if (key == "core")
      continue;
    SCOPED_TRACE(key);
    for (const std::string &member : manifest.default_set.members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_TRUE(manifest.permissions.contains(member)) << member;
    }
  }
  const CommandManifest &core = catalogue().at("core");
  EXPECT_TRUE(core.permissions.empty());
  std::set<std::string> groups;
  for (const std::string &member : core.default_set.members) {
    ASSERT_TRUE(member.starts_with("core:") && member.ends_with(":default")) << member;
    groups.insert(member.substr(0, member.size() - std::string(":default").size()));
  }
  // The first and last members fix the order in which core:default expands at 844.
  EXPECT_EQ(core.default_set.members.front(), "core:path:default");
  EXPECT_EQ(core.default_set.members.back(), "core:tray:default");
  // Each of the nine built-in groups exactly once.
  std::set<std::string> builtin;
  for (const auto &[key, manifest] : catalogue()) {
    if (key.starts_with("core:"))
      builtin.insert(key);
  }
  EXPECT_EQ(groups, builtin);
  EXPECT_EQ(groups.size(), 9u);
}

TEST(PermissionCatalogue, ToolkitVersionCommandSitsWhereTheOrdersNeedIt) {
  const CommandManifest &app = catalogue().at("core:app");
  ASSERT_GE(app.default_set.members.size(), 3u);
  // The toolkit version permission is the third member of the app default set. The two comparisons
  // pin the command between "supports_multiple_windows" and "version" in byte order, which keeps
  // it consistent with the sorted allow- entries.
  EXPECT_EQ(app.default_set.members[2], "allow-toolkit-version");
  EXPECT_EQ(app.permissions.at("allow-toolkit-version").allow_commands,
            std::vector<std::string>{std::string(kToolkitVersionCommand)});
  EXPECT_LT("supports_multiple_windows", kToolkitVersionCommand);
  EXPECT_LT(kToolkitVersionCommand, "version");
}

TEST(PermissionCatalogue, ResourcesHoldsOnlyClose) {
  const CommandManifest &resources = catalogue().at("core:resources");
  std::vector<std::string> ids;
  for (const auto &[id, permission] : resources.permissions)
    ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-close", "deny-close"}));
  EXPECT_EQ(resources.default_set.members, std::vector<std::string>{"allow-close"});
}

TEST(PermissionCatalogue, DialogPairsCoverThreeCommands) {
  // ask and confirm are aliases that expand to "message". The default set expands in member order,
  // not sorted order, so "save" comes before "open".
  for (std::string_view id : {"allow-ask", "allow-confirm", "allow-message"}) {
    SCOPED_TRACE(id);
    const Expansion expansion = expand("dialog", id);
    EXPECT_EQ(names(expansion.allowed), std::vector<std::string>{"message"});
    EXPECT_TRUE(expansion.denied.empty());
  }
  EXPECT_EQ(names(expand("dialog", "deny-confirm").denied), std::vector<std::string>{"message"});
  EXPECT_EQ(names(expand("dialog", "default").allowed),
            (std::vector<std::string>{"message", "save", "open"}));
}

TEST(PermissionCatalogue, OpenerDefaultBringsTheUrlScopeAndNoCommandForIt) {
  // allow-default-urls brings only a scope, with neither allowed nor denied commands. Because it
  // has no deny twin, referring to deny-default-urls fails, and the error names
  // "opener:deny-default-urls".
  const CommandPermission &lone = catalogue().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(lone.allow_commands.empty());
  EXPECT_TRUE(lone.deny_commands.empty());
  EXPECT_FALSE(catalogue().at("opener").permissions.contains("deny-default-urls"));

  const Expansion expansion = expand("opener", "default");
  EXPECT_EQ(names(expansion.allowed), (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  ASSERT_EQ(expansion.scopes.size(), 1u);
  const ScopeGrant &scope = expansion.scopes.at("opener");
  std::vector<std::string> urls;
  for (const nlohmann::json &value : scope.allow) {
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(value.size(), 1u);
    // Each scope entry must be a one-key object whose only key is "url".
    urls.push_back(value.at("url").get<std::string>());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scope.deny.empty());

  const auto twin = expand_reference(catalogue(), "opener", "deny-default-urls");
  ASSERT_FALSE(twin.ok());
  EXPECT_NE(twin.error_text().find("opener:deny-default-urls"), std::string::npos);
}

TEST(PermissionCatalogue, CoreDefaultExpandsToTheNinetyTwoGroupDefaults) {
  // 92 is the sum of the nine core group defaults: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28. The key
  // drops the "core:" prefix, giving "plugin:path|…".
  const Expansion expansion = expand("", "core:default");
  EXPECT_EQ(expansion.allowed.size(), 92u);
  EXPECT_TRUE(expansion.denied.empty());
  EXPECT_TRUE(expansion.scopes.empty());
  std::set<std::string> keys;
  for (const ExpandedCommand &command : expansion.allowed)
    keys.insert(command.key());
  EXPECT_EQ(keys.size(), 92u) << "a command came twice";
  // Members expand in set order, each within its own manifest.
  EXPECT_EQ(expansion.allowed.front(), (ExpandedCommand{"core:path", "resolve_directory"}));
  EXPECT_EQ(expansion.allowed.front().key(), "plugin:path|resolve_directory");
  EXPECT_EQ(expansion.allowed.back(),
            (ExpandedCommand{"core:tray", "set_show_menu_on_left_click"}));
}

// A reference splits at its last colon: the part before is a manifest key, and the part after is a
// permission or set id. A reference with no colon is looked up in the starting manifest, so
// "allow-hide" fails when that manifest is "". A manifest key without "core:", such as "updater",
// is used as-is in the command key.
TEST(PermissionCatalogue, ExpansionResolvesReferencesByTheirLastColon) {
  const struct {
    std::string_view name;
    std::string_view manifest;
    std::string_view reference;
    std::string_view allowed_key; // empty: refused
    std::string_view denied_key;
  } kCases[] = {
      {"within the manifest", "core:window", "allow-hide", "plugin:window|hide", ""},
      {"across manifests", "opener", "core:window:allow-hide", "plugin:window|hide", ""},
      {"deny permission", "", "core:window:deny-hide", "", "plugin:window|hide"},
      {"component group keeps its key", "", "updater:allow-check", "plugin:updater|check", ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const Expansion expansion = expand(c.manifest, c.reference);
    if (c.allowed_key.empty()) {
      EXPECT_TRUE(expansion.allowed.empty());
    } else {
      ASSERT_EQ(expansion.allowed.size(), 1u);
      EXPECT_EQ(expansion.allowed[0].key(), c.allowed_key);
    }
    if (c.denied_key.empty()) {
      EXPECT_TRUE(expansion.denied.empty());
    } else {
      ASSERT_EQ(expansion.denied.size(), 1u);
      EXPECT_EQ(expansion.denied[0].key(), c.denied_key);
    }
  }
  for (std::string_view missing : {"core:nothing:default", "core:window:allow-fly", "allow-hide"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(expand_reference(catalogue(), "", missing).ok());
  }
}

TEST(PermissionCatalogue, ExpansionStopsOnASetThatContainsItself) {
  // "a:default" contains "b:default", which contains "a:default" again. The expansion must stop
  // with a "contains itself" error instead of recursing forever.
  PermissionCatalogue looped;
  looped["a"].default_set = {"default", "", {"b:default"}};
  looped["b"].default_set = {"default", "", {"a:default"}};
  const auto expansion = expand_reference(looped, "", "a:default");
  ASSERT_FALSE(expansion.ok());
  EXPECT_NE(expansion.error_text().find("contains itself"), std::string::npos);
}

} // namespace
} // namespace brindlemar
