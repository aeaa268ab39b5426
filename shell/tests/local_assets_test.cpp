/*
 * Checks how the shell serves its bundled page: request paths map onto asset paths, a path's
 * extension chooses its content type, and a Content-Security-Policy gains the inline-script hashes
 * of a page. The last test joins these pieces as a served reply would. It builds the page source
 * from the embedded assets, takes the hashes of the page behind "/", and merges them into the
 * embedded policy.
 */
#include <gtest/gtest.h>

#include "config/embedded_config.h"
#include "config/page_assets.h"
#include "platform/local_assets.h"

namespace brindlemar {
namespace {

TEST(LocalAssets, RequestPathsAndTypes) {
  // Both the root and an empty path resolve to the index page; any other path passes through
  // unchanged.
  EXPECT_EQ(asset_path_for_request("/"), "/index.html");
  EXPECT_EQ(asset_path_for_request(""), "/index.html");
  EXPECT_EQ(asset_path_for_request("/static/app.css"), "/static/app.css");
  // The type follows the extension of the last path segment only, whatever its case: APP.JS is
  // script, while a dot in a directory name with none in the file name falls back to
  // application/octet-stream.
  const struct {
    std::string_view path;
    std::string_view type;
  } kCases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/APP.JS", "text/javascript; charset=utf-8"},
      {"/a.b/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/icon.svg", "image/svg+xml"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_content_type(c.path), c.type);
  }
}

TEST(LocalAssets, ScriptHashesJoinScriptSrc) {
  // Hashes arrive already quoted as CSP source expressions, so the function only places them.
  const std::vector<std::string> hash = {"'sha256-AAAA'"};
  // The rules the table pins down: hashes go at the end of script-src in the order given, one
  // already present is not added twice, and directive names match in any case. Without script-src,
  // a default-src is copied into a new script-src at the end; with neither, scripts are
  // unrestricted and the policy stays as it was. 'none' is replaced, since a list holding a hash
  // cannot also be 'none'.
  const struct {
    std::string_view name;
    std::string_view csp;
    std::vector<std::string> hashes;
    std::string_view expected;
  } kCases[] = {
      {"added in place, the rest as it was",
       "default-src 'self'; script-src 'self' 'unsafe-inline'; object-src 'none'", hash,
       "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAAA'; object-src 'none'"},
      {"no hashes, no change", "script-src  'self' ;;", {}, "script-src  'self' ;;"},
      {"not repeated", "script-src 'sha256-AAAA'", hash, "script-src 'sha256-AAAA'"},
      {"directive names ignore case", "Script-Src 'self'", hash, "Script-Src 'self' 'sha256-AAAA'"},
      {"default-src stands in for a missing script-src", "default-src 'self' data:; img-src *",
       hash, "default-src 'self' data:; img-src *; script-src 'self' data: 'sha256-AAAA'"},
      {"'none' gives way to the hash", "script-src 'none'", hash, "script-src 'sha256-AAAA'"},
      {"scripts not restricted stay so", "img-src 'self'", hash, "img-src 'self'"},
      {"two hashes in order",
       "script-src 'self'",
       {"'sha256-A'", "'sha256-B'"},
       "script-src 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csp_with_script_hashes(c.csp, c.hashes), c.expected);
  }
}

// What the shell sends with the embedded page: the configured policy with the page's one
// inline-script hash in script-src.
TEST(LocalAssets, EmbeddedPagePolicy) {
  const auto source = make_page_source(embedded_page_assets());
  const auto hashes = source->script_hashes(asset_path_for_request("/"));
  // The embedded index page must give exactly one hash; the checks below rely on a single inserted
  // value.
  ASSERT_EQ(hashes.size(), 1u);
  const std::string policy = csp_with_script_hashes(embedded_csp(), hashes);
  // The configured policy must already read script-src 'self' 'unsafe-inline' followed by
  // style-src, and the hash lands at the end of script-src, just before the separator.
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' " + hashes[0] + "; style-src"),
            std::string::npos)
      << policy;
  // One space and the hash are the only added characters, so nothing else in the policy was
  // rewritten.
  EXPECT_EQ(policy.size(), std::string(embedded_csp()).size() + 1 + hashes[0].size());
}

} // namespace
} // namespace brindlemar
