/*
 * Checks that the configuration compiled into the program, the package metadata and the version
 * resource hold the expected values and agree with one another, and that an application context
 * can be built from them. Each test reads embedded_config() or package_info() afresh, so no state
 * passes between tests. The last test joins the pieces through build_app_context, which takes the
 * embedded page assets and a headless shell.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_context_builder.h"
#include "config/build_settings.h"
#include "config/embedded_config.h"
#include "config/executable_resources.h"
#include "platform/headless/headless_shell.h"
#include "platform/page_scripts.h"

namespace brindlemar {
namespace {

TEST(EmbeddedConfig, IdentityAndApplication) {
  const EmbeddedConfig config = embedded_config();
  EXPECT_EQ(config.product_name, "Brindlemar Qel");
  EXPECT_EQ(config.identifier, "com.brindlemar.qel");
  EXPECT_EQ(config.identifier.size(), 18u);
  EXPECT_TRUE(config.app.windows.empty()); // the one window comes from the setup hook
  EXPECT_FALSE(config.app.tray_icon);
  EXPECT_TRUE(config.app.global_page_scripts);
  EXPECT_EQ(config.build.page_location, "../overlay");
  EXPECT_FALSE(config.build.dev_url);
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
}

TEST(EmbeddedConfig, SecurityPolicy) {
  const EmbeddedConfig config = embedded_config();
  const std::string &csp = config.security.csp;
  EXPECT_EQ(csp.size(), 342u);
  // Directive order, each followed by its first source.
  const char *kDirectives[] = {
      "default-src 'self'",
      "script-src 'self' 'unsafe-inline'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:8420 ws://127.0.0.1:8421 "
      "http://127.0.0.1:8420 http://127.0.0.1:8421",
      "font-src 'self'",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
      "form-action 'self'"};
  // The expected policy joins the directives with "; " and no separator after the last, so the
  // embedded text must list them in this exact order; the first two give "default-src 'self';
  // script-src 'self' 'unsafe-inline'".
  std::string joined;
  for (const char *d : kDirectives)
    joined += (joined.empty() ? "" : "; ") + std::string(d);
  EXPECT_EQ(csp, joined);
  EXPECT_FALSE(config.security.dev_csp);
  EXPECT_FALSE(config.security.disable_csp_rewriting);
  EXPECT_TRUE(config.security.headers.empty());
  EXPECT_TRUE(config.security.capabilities.empty());
  EXPECT_FALSE(config.security.asset_protocol);
  EXPECT_FALSE(config.security.isolation_frame);
  EXPECT_FALSE(config.security.freeze_prototype);
}

TEST(EmbeddedConfig, UpdaterSettings) {
  const EmbeddedConfig config = embedded_config();
  // These are assertions rather than expectations because the lookups below index into the plugin
  // table and the updater object, and operator[] on a const nlohmann::json with a missing key is
  // not allowed.
  ASSERT_EQ(config.plugins.size(), 1u);
  const nlohmann::json &updater = config.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater.size(), 3u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  // The host comes from the build constant, while {{target}} and {{arch}} stay in the stored text
  // as literal placeholders.
  EXPECT_EQ(endpoint, std::string("https://") + build_settings::kDownloadsHost +
                          "/updates/{{target}}-{{arch}}/latest-qel.json");
  EXPECT_NE(endpoint.find("/updates/"), std::string::npos);
  EXPECT_EQ(updater["windows"], nlohmann::json({{"installMode", "passive"}}));

  // The key: 152 base64 characters, no padding, of a 114-byte minisign public-key file.
  const std::string pubkey = updater["pubkey"];
  // Only the length and the absence of '=' are checked; the key's characters themselves are not
  // compared.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.find('='), std::string::npos);
}

TEST(EmbeddedConfig, VersionTextsAgree) {
  const EmbeddedConfig config = embedded_config();
  // value() assumes package_info() succeeded; this test does not check its error path separately.
  const PackageInfo info = package_info().value();
  EXPECT_EQ(config.version, "0.5.2");
  // The two trailing empty members must be empty as well, so a version with extra parts would not
  // compare equal.
  EXPECT_EQ(info.version, (SemVer{0, 5, 2, {}, {}}));
  EXPECT_EQ(info.version.to_string(), config.version);
  const VersionBlock &block = version_block();
  // The four-part numeric version is the three parts of config.version with a zero appended:
  // "0.5.2" gives {0, 5, 2, 0}.
  EXPECT_EQ(block.file_version, (std::array<std::uint16_t, 4>{0, 5, 2, 0}));
  EXPECT_EQ(block.product_version, block.file_version);
  // Only these four keys are compared; other keys are ignored, and a key that is absent from
  // block.strings passes unnoticed.
  for (const auto &[key, value] : block.strings) {
    if (key == "FileVersion" || key == "ProductVersion") {
      EXPECT_EQ(value, config.version) << key;
    } else if (key == "ProductName" || key == "FileDescription") {
      EXPECT_EQ(value, config.product_name) << key;
    }
  }
}

TEST(EmbeddedConfig, PackageInfo) {
  const PackageInfo info = package_info().value();
  EXPECT_EQ(info.name, "Brindlemar Qel");
  // authors must be the empty string itself, so any author text would fail this check.
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "Brindlemar desktop overlay shell");
  EXPECT_EQ(info.description.size(), 32u);
  EXPECT_EQ(info.package_name, "brindlemar-overlay");
}

TEST(AppContextBuilder, BuildsTheContextFromTheConstants) {
  HeadlessShell shell;
  auto built = build_app_context(embedded_page_assets(), shell);
  // On failure the builder's error text is printed, so the message shows which step of building
  // the context went wrong.
  ASSERT_TRUE(built) << built.error_text();
  const AppContext &context = built.value();
  EXPECT_EQ(context.config.identifier, "com.brindlemar.qel");
  EXPECT_EQ(context.package_info.version.to_string(), "0.5.2");
  ASSERT_TRUE(context.page_source);
  // The built context carries no application icon, matching the configuration with no tray icon
  // and no windows.
  EXPECT_FALSE(context.app_icon);
  // global_page_scripts is on: the shell's interface, then the three components' scripts.
  EXPECT_EQ(context.global_scripts, global_page_scripts());
  EXPECT_EQ(context.global_scripts.size(), 4u);
}

} // namespace
} // namespace brindlemar
