/*
 * Checks the command grants resolved from the program's permission catalogue. The tests check how
 * many commands each plugin group gets, that the keys are exactly what the authored permission
 * references expand to, and which origins and window each grant names. They also check the one URL
 * scope in force, and that the application context hands on the same authority. The catalogue and
 * the resolved capability are each built once in a function-local static, and every test reads
 * that shared pair.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/app_context_builder.h"
#include "config/build_settings.h"
#include "config/capability.h"
#include "config/permission_catalogue.h"
#include "platform/headless/headless_shell.h"
#include "platform/permission_authority.h"

namespace brindlemar {
namespace {

// Built on the first call and kept for the process, so each test compares against the same
// catalogue that capability() was resolved from.
const PermissionCatalogue &catalogue() {
  static const PermissionCatalogue kCatalogue = build_permission_catalogue();
  return kCatalogue;
}

const ResolvedCapability &capability() {
  static const ResolvedCapability kCapability = build_resolved_capability(catalogue()).value();
  return kCapability;
}

// Keys whose grants repeat the three origins twice, six grants in all, while every other key has
// three. With seven such keys among 102, the grant total is 7 × 6 + 95 × 3 = 327.
const std::set<std::string> kSixGrantGetters = {
    "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|inner_size",         "plugin:window|outer_position",
    "plugin:window|outer_size",         "plugin:window|primary_monitor",
    "plugin:window|scale_factor"};

// Drops "plugin:" and keeps what comes before the first '|', so "plugin:window|inner_size" gives
// "window". The caller checks the prefix first.
std::string_view group_of(std::string_view key) {
  key.remove_prefix(std::string_view("plugin:").size());
  return key.substr(0, key.find('|'));
}

TEST(Capability, GrantsOneHundredAndTwoCommandsByGroup) {
  const struct {
    std::string_view group;
    std::size_t granted;
    std::size_t refused; // commands of the group's manifest left out
  } kCases[] = {
      {"app", 8, 8},      {"event", 4, 0},     {"image", 5, 0},  {"menu", 22, 0},
      {"path", 8, 0},     {"resources", 1, 0}, {"tray", 12, 0},  {"webview", 4, 14},
      {"window", 37, 42}, {"dialog", 0, 3},    {"opener", 1, 2}, {"updater", 0, 4},
  };
  // Counts allowed keys per group. A key without the "plugin:" prefix stops the test before
  // group_of would cut the wrong part of it.
  std::map<std::string, std::size_t> granted;
  for (const auto &[key, grants] : capability().allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++granted[std::string(group_of(key))];
  }
  // The per-group figures add up to 102 (8+4+5+22+8+1+12+4+37+0+1+0), which is checked against
  // both this sum and the size of the allowed map.
  std::size_t total = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(granted[std::string(c.group)], c.granted);
    total += c.granted;
    // Every granted key names a command of the group's manifest; the rest are refused.
    const std::string manifest_key = catalogue().contains(std::string(c.group))
                                         ? std::string(c.group)
                                         : "core:" + std::string(c.group);
    // Collects the distinct commands that all of the manifest's permissions allow, so a command
    // named by several permissions counts once. Any command whose key is absent from the allowed
    // map counts as refused.
    std::size_t refused = 0;
    std::set<std::string> commands;
    for (const auto &[id, permission] : catalogue().at(manifest_key).permissions) {
      commands.insert(permission.allow_commands.begin(), permission.allow_commands.end());
    }
    for (const std::string &command : commands) {
      if (!capability().allowed.contains(command_key(manifest_key, command)))
        ++refused;
    }
    EXPECT_EQ(refused, c.refused);
    // This equality only holds when every granted key of the group is one of the manifest's
    // commands.
    EXPECT_EQ(commands.size(), c.granted + c.refused);
  }
  EXPECT_EQ(total, 102u);
  EXPECT_EQ(capability().allowed.size(), 102u);
}

TEST(Capability, KeysAreExactlyTheExpansionOfTheAuthoredReferences) {
  std::set<std::string> expected;
  for (std::string_view reference :
       {"core:default", "core:window:allow-center", "core:window:allow-close",
        "core:window:allow-set-always-on-top", "core:window:allow-set-focus",
        "core:window:allow-set-ignore-cursor-events", "core:window:allow-set-position",
        "core:window:allow-set-resizable", "core:window:allow-set-size",
        "core:window:allow-start-dragging", "opener:allow-open-url"}) {
    // Each authored reference is expanded with an empty second argument. The union of the
    // resulting keys must equal the allowed map's keys, with nothing extra and nothing missing.
    auto expansion = expand_reference(catalogue(), "", reference);
    ASSERT_TRUE(expansion.ok()) << expansion.error_text();
    for (const ExpandedCommand &command : expansion->allowed)
      expected.insert(command.key());
  }
  std::set<std::string> actual;
  for (const auto &[key, grants] : capability().allowed)
    actual.insert(key);
  EXPECT_EQ(actual, expected);
}

TEST(Capability, EveryCommandHasOneGrantPerOriginForTheOverlayWindow) {
  std::size_t grant_count = 0;
  for (const auto &[key, grants] : capability().allowed) {
    SCOPED_TRACE(key);
    const bool getter = kSixGrantGetters.contains(key);
    ASSERT_EQ(grants.size(), getter ? 6u : 3u);
    grant_count += grants.size();
    // i % 3 picks the origin: 0 is the local page, 1 is port 8420 and 2 is port 8421. For a
    // getter, i = 4 is the second round's 8420 grant.
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const CommandGrant &grant = grants[i];
      // Local, then the two loopback ports; the getters repeat the three.
      switch (i % 3) {
      case 0:
        EXPECT_TRUE(std::holds_alternative<CommandGrant::Local>(grant.context));
        break;
      case 1:
      case 2: {
        ASSERT_TRUE(std::holds_alternative<CommandGrant::Remote>(grant.context));
        const auto &pattern = std::get<CommandGrant::Remote>(grant.context).url_pattern;
        EXPECT_EQ(pattern.source(),
                  i % 3 == 1 ? "http://127.0.0.1:8420/*" : "http://127.0.0.1:8421/*");
        break;
      }
      }
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_EQ(grant.window_patterns[0].source(), "overlay");
      EXPECT_TRUE(grant.webview_patterns.empty());
      // Only the opener's open_url grants point at scope 1, the web-site scope checked in the next
      // test. Every other grant carries no scope id.
      if (key == "plugin:opener|open_url")
        EXPECT_EQ(grant.scope_id, std::optional<std::uint64_t>(1));
      else
        EXPECT_FALSE(grant.scope_id.has_value());
    }
  }
  EXPECT_EQ(grant_count, 327u);
}

TEST(Capability, OnlyTheWebSiteScopeIsInForce) {
  ASSERT_EQ(capability().scopes.size(), 1u);
  const ScopeGrant &scope = capability().scopes.at(1);
  // Both allowed URLs are built from the site host: the root itself and everything under it.
  const std::string root = std::string("https://") + build_settings::kWebSiteHost;
  ASSERT_EQ(scope.allow.size(), 2u);
  EXPECT_EQ(scope.allow[0], nlohmann::json({{"url", root + "/*"}}));
  EXPECT_EQ(scope.allow[1], nlohmann::json({{"url", root}}));
  EXPECT_TRUE(scope.deny.empty());
  // The opener's default URL scope is not granted, so nothing holds manifest-wide.
  EXPECT_TRUE(capability().global_scopes.empty());
  EXPECT_TRUE(capability().denied.empty());
  EXPECT_FALSE(capability().app_command_permissions);
}

TEST(Capability, ApplicationContextCarriesTheAuthority) {
  HeadlessShell shell;
  // Builds the real context from the embedded pages on a headless shell. The authority it carries
  // must see 13 manifests and the same 102 allowed keys.
  const auto context = build_app_context(embedded_page_assets(), shell);
  ASSERT_TRUE(context) << context.error_text();
  ASSERT_NE(context->permission_authority, nullptr);
  EXPECT_EQ(context->permission_authority->catalogue().size(), 13u);
  EXPECT_EQ(context->permission_authority->capability().allowed.size(), 102u);
}

} // namespace
} // namespace brindlemar
