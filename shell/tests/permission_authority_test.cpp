/*
 * Checks PermissionAuthority, both over the program's own catalogue and capability and over a
 * hand-made capability. check(command, window label, page URL) either returns a call holding the
 * matching CommandGrant and an optional ScopeGrant, or returns an error text that names the
 * command. A grant's context is Local for the embedded asset scheme, or Remote with a URL pattern.
 * When a call carries a scope, check_open_url_scope then tests a URL, and optionally a program
 * name, against that scope's allow and deny entries.
 */
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "config/capability.h"
#include "config/permission_catalogue.h"
#include "platform/permission_authority.h"

namespace brindlemar {
namespace {

// The authority is built once, on first use. If the capability fails to resolve, value() makes
// that first test fail.
const PermissionAuthority &authority() {
  static const PermissionAuthority kAuthority = [] {
    PermissionCatalogue catalogue = build_permission_catalogue();
    ResolvedCapability capability = build_resolved_capability(catalogue).value();
    return PermissionAuthority(std::move(catalogue), std::move(capability));
  }();
  return kAuthority;
}

const std::string kLocalPage = std::string(kLocalAssetScheme) + "://localhost/index.html";

// Only the window labelled exactly "overlay" is granted. Only the embedded page and the two
// loopback http origins on ports 8420 and 8421 pass: the host must be the numeric address, and the
// scheme must be http. Query and fragment do not matter. Commands outside the grants are refused
// even from an allowed page.
TEST(PermissionAuthority, DecidesByCommandWindowAndOrigin) {
  enum class Origin { Local, Port8420, Port8421 };
  const struct {
    std::string_view name;
    std::string_view command;
    std::string_view label;
    std::string page;
    std::optional<Origin> granted_by; // nothing: refused
  } kCases[] = {
      {"drag from 8420", "plugin:window|start_dragging", "overlay", "http://127.0.0.1:8420/overlay",
       Origin::Port8420},
      {"drag from 8421", "plugin:window|start_dragging", "overlay", "http://127.0.0.1:8421/overlay",
       Origin::Port8421},
      {"drag from the embedded page", "plugin:window|start_dragging", "overlay", kLocalPage,
       Origin::Local},
      {"cursor events", "plugin:window|set_ignore_cursor_events", "overlay",
       "http://127.0.0.1:8420/overlay?x=1#y", Origin::Port8420},
      {"getter granted twice", "plugin:window|scale_factor", "overlay", "http://127.0.0.1:8421/",
       Origin::Port8421},
      {"event group", "plugin:event|listen", "overlay", kLocalPage, Origin::Local},
      {"host name instead of address", "plugin:window|start_dragging", "overlay",
       "http://localhost:8420/overlay", std::nullopt},
      {"another port", "plugin:window|start_dragging", "overlay", "http://127.0.0.1:8422/overlay",
       std::nullopt},
      {"https on the port", "plugin:window|start_dragging", "overlay",
       "https://127.0.0.1:8420/overlay", std::nullopt},
      {"a web site", "plugin:window|start_dragging", "overlay", "https://example.com/",
       std::nullopt},
      {"unparsable page URL", "plugin:window|start_dragging", "overlay", "not a url", std::nullopt},
      {"another window", "plugin:window|start_dragging", "settings",
       "http://127.0.0.1:8420/overlay", std::nullopt},
      {"another window, embedded page", "plugin:window|start_dragging", "overlay-2", kLocalPage,
       std::nullopt},
      {"window hide", "plugin:window|hide", "overlay", "http://127.0.0.1:8420/overlay",
       std::nullopt},
      {"window minimize", "plugin:window|minimize", "overlay", kLocalPage, std::nullopt},
      {"dialog message", "plugin:dialog|message", "overlay", "http://127.0.0.1:8420/overlay",
       std::nullopt},
      {"application exit", "plugin:app|exit", "overlay", kLocalPage, std::nullopt},
      {"open a path", "plugin:opener|open_path", "overlay", "http://127.0.0.1:8420/overlay",
       std::nullopt},
      {"updater check", "plugin:updater|check", "overlay", "http://127.0.0.1:8420/overlay",
       std::nullopt},
      {"unknown command", "plugin:window|fly", "overlay", kLocalPage, std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto call = authority().check(c.command, c.label, c.page);
    ASSERT_EQ(call.ok(), c.granted_by.has_value()) << (call.ok() ? "" : call.error_text());
    if (!call.ok()) {
      // Each refusal must name the command it refused.
      EXPECT_NE(call.error_text().find(std::string(c.command)), std::string::npos);
      continue;
    }
    // The grant is reached through a pointer. The variant tells which origin it matched, and for a
    // remote grant the pattern's source text shows which port's entry was used.
    const CommandGrant &grant = *call->grant;
    if (*c.granted_by == Origin::Local) {
      EXPECT_TRUE(std::holds_alternative<CommandGrant::Local>(grant.context));
    } else {
      ASSERT_TRUE(std::holds_alternative<CommandGrant::Remote>(grant.context));
      EXPECT_EQ(std::get<CommandGrant::Remote>(grant.context).url_pattern.source(),
                *c.granted_by == Origin::Port8420 ? "http://127.0.0.1:8420/*"
                                                  : "http://127.0.0.1:8421/*");
    }
    // None of these commands is granted with a scope.
    EXPECT_EQ(call->scope, nullptr);
  }
}

// Every command in every manifest is checked from all three pages. It must pass exactly when the
// capability allows its key, and it is always refused for "Overlay", which shows labels match
// case-sensitively.
TEST(PermissionAuthority, EveryGrantedCommandPassesFromEachOriginAndNoOtherCommandDoes) {
  const std::string pages[] = {kLocalPage, "http://127.0.0.1:8420/overlay",
                               "http://127.0.0.1:8421/overlay"};
  std::size_t granted = 0;
  for (const auto &[key, manifest] : authority().catalogue()) {
    for (const auto &[id, permission] : manifest.permissions) {
      for (const std::string &command : permission.allow_commands) {
        // This forms the "plugin:group|name" key that check and the capability both use.
        const std::string call_key = command_key(key, command);
        const bool expected = authority().capability().allowed.contains(call_key);
        for (const std::string &page : pages) {
          SCOPED_TRACE(call_key + " from " + page);
          EXPECT_EQ(authority().check(call_key, "overlay", page).ok(), expected);
          EXPECT_FALSE(authority().check(call_key, "Overlay", page).ok());
        }
        granted += expected ? 1 : 0;
      }
    }
  }
  // Each granted command has one allow- entry.
  EXPECT_EQ(granted, 102u);
}

// open_url is granted together with a scope. Under that scope, only https URLs on the build's web
// site host pass, with or without a path. A look-alike host, a user-info part, plain http, a
// different letter case, mailto or tel, or a named program is refused. The refusal text repeats
// the URL and, when given, " with " and the program.
TEST(PermissionAuthority, OpenUrlRunsWithTheWebSiteScope) {
  const auto call =
      authority().check("plugin:opener|open_url", "overlay", "http://127.0.0.1:8420/overlay");
  ASSERT_TRUE(call.ok()) << call.error_text();
  ASSERT_NE(call->scope, nullptr);
  const ScopeGrant &scope = *call->scope;

  const std::string host = build_settings::kWebSiteHost;
  std::string upper_host = host;
  // This upper-cases the host so the "other letter case" row shows the host comparison is
  // case-sensitive.
  for (char &ch : upper_host)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    std::string_view name;
    std::string url;
    std::optional<std::string> program;
    bool allowed;
  } kCases[] = {
      {"site root", "https://" + host, std::nullopt, true},
      {"root with slash", "https://" + host + "/", std::nullopt, true},
      {"page under the root", "https://" + host + "/docs/start?x=1#top", std::nullopt, true},
      {"another host", "https://example.com/", std::nullopt, false},
      {"host as a prefix of another", "https://" + host + ".example.com/", std::nullopt, false},
      {"host as user name", "https://" + host + "@example.com/", std::nullopt, false},
      {"plain http", "http://" + host + "/", std::nullopt, false},
      {"other letter case", "https://" + upper_host + "/", std::nullopt, false},
      {"mail", "mailto:someone@" + host, std::nullopt, false},
      {"telephone", "tel:+100", std::nullopt, false},
      {"a named program", "https://" + host + "/", "viewer", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_open_url_scope(scope, c.url, c.program);
    ASSERT_EQ(checked.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(checked.error_text(), "Not allowed to open url " + c.url +
                                          (c.program ? " with " + *c.program : std::string()));
    }
  }
}

// A hand-made capability for the rules this program's own never exercises.
TEST(PermissionAuthority, DenialsWinAndScopesMustExist) {
  auto overlay = GlobPattern::compile("overlay");
  auto any_label = GlobPattern::compile("*");
  ASSERT_TRUE(overlay.ok() && any_label.ok());
  // This builds a Local grant for a label pattern, optionally pointing at a scope id. No scopes
  // are supplied, so any id names nothing.
  auto local = [](const GlobPattern &label, std::optional<std::uint64_t> scope_id) {
    return CommandGrant{CommandGrant::Local{}, {label}, {}, scope_id};
  };
  ResolvedCapability capability;
  // Both the allow and the deny match "overlay", and the deny wins. "settings" matches only the
  // allow, so it passes at 606.
  capability.allowed["plugin:window|hide"] = {local(*any_label, std::nullopt)};
  capability.denied["plugin:window|hide"] = {local(*overlay, std::nullopt)};
  // Scope id 7 has no scope in the empty table, so the grant is refused instead of running without
  // a scope.
  capability.allowed["plugin:opener|open_url"] = {local(*any_label, 7)};
  // A deny whose scope id names no scope still denies.
  capability.allowed["plugin:window|close"] = {local(*any_label, std::nullopt)};
  // A deny is applied even though its scope id 9 names nothing.
  capability.denied["plugin:window|close"] = {local(*overlay, 9)};
  // The catalogue is empty because check here reads only the capability.
  const PermissionAuthority fixture({}, std::move(capability));

  EXPECT_FALSE(fixture.check("plugin:window|hide", "overlay", kLocalPage).ok());
  EXPECT_TRUE(fixture.check("plugin:window|hide", "settings", kLocalPage).ok());
  EXPECT_FALSE(fixture.check("plugin:opener|open_url", "overlay", kLocalPage).ok())
      << "a grant whose scope is missing ran unscoped";
  const auto closed = fixture.check("plugin:window|close", "overlay", kLocalPage);
  ASSERT_FALSE(closed.ok()) << "a deny that names a missing scope was ignored";
  EXPECT_EQ(closed.error_text(), "command plugin:window|close is denied");
  EXPECT_TRUE(fixture.check("plugin:window|close", "settings", kLocalPage).ok());

  // Allow and deny entries are objects with a "url" glob, and a URL matching a deny entry is
  // refused even if an allow entry also matches.
  ScopeGrant scope;
  scope.allow = {{{"url", "https://site.example/*"}}};
  scope.deny = {{{"url", "https://site.example/private/*"}}};
  EXPECT_TRUE(check_open_url_scope(scope, "https://site.example/public").ok());
  EXPECT_FALSE(check_open_url_scope(scope, "https://site.example/private/x").ok());
  // A deny entry without a readable "url" makes every URL refused.
  scope.deny = {{{"path", "unreadable"}}};
  EXPECT_FALSE(check_open_url_scope(scope, "https://site.example/public").ok())
      << "an unreadable deny value let a URL through";
}

} // namespace
} // namespace brindlemar
