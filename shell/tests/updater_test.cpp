/*
 * Tests the updater end to end against a loopback HTTPS server whose certificate comes from a test
 * CA. The tests cover building and configuring an updater, reading manifests, downloading and
 * verifying installers, and starting them. One Shared object holds the temporary directory,
 * certificates, server and two minisign keys; it is created once per suite and reached through the
 * static pointer s. Helper methods register routes on that server and build Updater objects whose
 * settings trust that CA. Each case serves its bodies at its own paths, so the requests that asked
 * or last_request find belong to that case. Some tests call internal pieces directly without the
 * server: installer selection, RFC 3339 parsing, BodyReceiver and LargeBuffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include <sodium.h>

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/embedded_config.h"
#include "platform/common/updater_internal.h"
#include "platform/headless/headless_shell.h"
#include "platform/minisign.h"
#include "platform/updater.h"
#include "tests/loopback_server.h"
#include "tests/updater_test_support.h"

namespace brindlemar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::HttpsServer;
using test::MinisignTool;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TestCertificates;
using test::write_file;

// The version the test updaters report as running; manifest versions are compared with it, so
// 0.5.2 itself or anything lower means no update.
constexpr std::string_view kCurrentVersion = "0.5.2";
// The exact error text for a non-https endpoint, from both the builder and the settings parser;
// tests compare it whole or search for it.
constexpr std::string_view kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Throws on a malformed literal, so a bad URL in a test stops that test at once instead of
// yielding an empty optional.
Url url(const std::string &text) {
  auto parsed = Url::parse(text);
  if (!parsed)
    throw std::runtime_error("not a URL: " + text);
  return *parsed;
}

// A loopback port that nothing listens on.
int closed_port() {
  // Binding to port zero lets the kernel pick a free loopback port, and getsockname reads back
  // which one. Closing the socket right after leaves that port with no listener, so a connection
  // to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
  ::close(fd);
  // sin_port is held in network byte order, hence ntohs.
  return ntohs(addr.sin_port);
}

// An installer for this system that does nothing, padded to `size` bytes.
std::string quiet_installer(std::size_t size) {
  // The shebang makes the bytes a shell script, the kind the install tests accept on this system;
  // the padding lines come after exit 0, so they never run.
  std::string bytes = "#!/bin/sh\nexit 0\n";
  while (bytes.size() < size)
    bytes += "# " + std::to_string(bytes.size()) + " padding to make the download come in pieces\n";
  // The last padding line can overshoot, so resize trims the result to exactly size bytes; a size
  // below the header's length cuts into the header itself.
  bytes.resize(size);
  return bytes;
}

// One CA, one HTTPS server it vouches for, and two minisign keys, shared by a test program.
class UpdaterTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so dir exists before the certificates, server and keys
  // that write into it, and they are destroyed in reverse.
  struct Shared {
    TempDir dir;
    TestCertificates certs{dir.path()};
    HttpsServer server{dir.path(), certs.server_cert, certs.server_key};
    MinisignTool key{dir / "key"};
    MinisignTool other_key{dir / "other-key"};
    // The settings form of the key is base64 of the whole public key file; settings() passes it,
    // and the configuration tests compare against it.
    std::string pubkey = base64_encode(key.public_key_file());
  };
  // Null outside the suite; every helper dereferences it, so the helpers work only between
  // SetUpTestSuite and TearDownTestSuite.
  static inline Shared *s = nullptr;

  // The server and keys are made once for the whole suite, not once per test, so routes added by
  // one test stay registered for the later ones.
  static void SetUpTestSuite() { s = new Shared(); }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }

  // Endpoints are kept in the given order, with the fixture's key, the product's limits and the
  // test CA as trusted roots, so the loopback server's certificate passes.
  static UpdaterSettings settings(const std::vector<std::string> &endpoints) {
    UpdaterSettings out;
    for (const auto &endpoint : endpoints)
      out.endpoints.push_back(url(endpoint));
    out.pubkey = s->pubkey;
    out.limits = limits();
    out.trusted_roots = s->certs.ca_cert;
    return out;
  }

  // The product's bounds.
  static UpdaterLimits limits() { return updater_limits(); }

  // Builds an Updater or throws with the builder's error text. current is passed to SemVer::parse
  // and the result is dereferenced, so it must be a valid semantic version.
  static Updater updater(const std::vector<std::string> &endpoints,
                         std::string_view current = kCurrentVersion,
                         BeforeExitAction before_exit = nullptr) {
    UpdaterBuilder builder(settings(endpoints), *SemVer::parse(current), std::move(before_exit));
    auto built = builder.build();
    if (!built)
      throw std::runtime_error(built.error_text());
    return std::move(built).value();
  }

  // Serves `body` at `path` and gives its URL.
  static std::string serve(const std::string &path, const std::string &body, int status = 200) {
    // A route with a fixed body; status lets a test serve replies such as 204, 404 or 500.
    HttpsServer::Route route;
    route.status = status;
    route.body = body;
    s->server.route(path, route);
    return s->server.url(path);
  }

  // Writes the bytes to a fresh file and serves them from disk through body_file. Any other
  // options the caller set on route, such as content_length, headers, holds or cuts, are kept.
  static std::string serve_file(const std::string &path, const std::string &bytes,
                                HttpsServer::Route route = {}) {
    // s_files counts up across the whole suite, so each call gets its own file and never
    // overwrites the file an earlier route still serves.
    const fs::path file = s->dir / ("served" + std::to_string(++s_files));
    write_file(file, bytes);
    route.body_file = file;
    s->server.route(path, route);
    return s->server.url(path);
  }

  // The manifest's form of a signature: base64 of the signature file.
  static std::string signature_of(const std::string &bytes,
                                  const std::string &comment = "version:1.2.3", bool legacy = false,
                                  const MinisignTool *by = nullptr) {
    // Signs with the main key unless by names the other one. comment becomes the trusted comment
    // that the updater compares with the announced version. legacy picks the form the one-pass
    // test sets against the prehashed one.
    return base64_encode((by ? *by : s->key).sign(bytes, comment, legacy));
  }

  // Counts matching requests among everything the server has recorded since the suite began, so a
  // count is meaningful only for a path no earlier case used.
  static int asked(const std::string &path) {
    int count = 0;
    for (const auto &request : s->server.requests())
      count += request["path"] == path;
    return count;
  }

  // Returns the latest request for path, or a null json when there was none; tests read its accept
  // and user_agent fields.
  static json last_request(const std::string &path) {
    json last;
    for (const auto &request : s->server.requests())
      if (request["path"] == path)
        last = request;
    return last;
  }

  // Suffix for serve_file's file names. It is incremented before use, so the first file is
  // served1.
  static inline int s_files = 0;
};

// An empty endpoint list and any non-https endpoint are refused. A refused endpoints() call leaves
// the builder as it was, and the scheme check ignores case.
TEST_F(UpdaterTest, BuilderRefusesWhatCannotWork) {
  UpdaterBuilder builder(settings({}), *SemVer::parse(kCurrentVersion), nullptr);
  auto empty = builder.build();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error_text(), "Updater does not have any endpoints set.");

  for (const char *insecure : {"http://127.0.0.1/latest.json", "ftp://example.com/x"}) {
    SCOPED_TRACE(insecure);
    // One good URL and one insecure one: a single bad entry is enough to refuse the whole list.
    auto refused = builder.endpoints({url("https://example.com/a.json"), url(insecure)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), kInsecure);
  }
  // Both refused calls left the builder with no endpoints, so build still fails as it did first.
  EXPECT_FALSE(builder.build().ok()) << "a refused list leaves the endpoints as they were";

  // An upper-case scheme still counts as https.
  ASSERT_TRUE(builder.endpoints({url("HTTPS://example.com/a.json")}).ok());
  EXPECT_TRUE(builder.build().ok());
}

// from_json reads the endpoints, pubkey and the passive install mode. Each bad field gives an
// error that names it, and an empty object parses.
TEST_F(UpdaterTest, SettingsComeFromTheConfiguration) {
  const json good = {{"endpoints", {"https://example.com/updates/{{target}}-{{arch}}/latest.json"}},
                     {"pubkey", s->pubkey},
                     {"windows", {{"installMode", "passive"}}}};
  auto parsed = UpdaterSettings::from_json(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error_text();
  ASSERT_EQ(parsed->endpoints.size(), 1u);
  // The braces of the placeholders come out percent-encoded in the parsed path; the check fills
  // them in later, as CheckFillsThePlaceholders shows.
  EXPECT_EQ(parsed->endpoints[0].href(),
            "https://example.com/updates/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/latest.json");
  EXPECT_EQ(parsed->pubkey, s->pubkey);
  EXPECT_EQ(parsed->install_mode, InstallMode::Passive);

  // error is a fragment searched for in the error text; a case with no error must parse.
  const struct {
    std::string_view name;
    json settings;
    std::optional<std::string_view> error;
  } kCases[] = {
      {"insecure endpoint", {{"endpoints", {"http://example.com/latest.json"}}}, kInsecure},
      {"endpoint not text", {{"endpoints", {1}}}, "must be a list of URL texts"},
      {"endpoint not a URL", {{"endpoints", {"not a url"}}}, "is not a valid URL"},
      {"key not text", {{"pubkey", 5}}, "`pubkey` must be a text"},
      {"key not a minisign key",
       {{"pubkey", base64_encode("untrusted comment: x\nabc\n")}},
       "the updater's `pubkey` is not usable: "},
      {"other install mode", {{"windows", {{"installMode", "quiet"}}}}, "must be \"passive\""},
      {"nothing set", json::object(), std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = UpdaterSettings::from_json(c.settings);
    // An empty object counts as valid settings here; the builder is what refuses an empty endpoint
    // list.
    if (!c.error) {
      EXPECT_TRUE(result.ok());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error_text().find(*c.error), std::string::npos) << result.error_text();
  }
}

// Each case serves one manifest at its own numbered path and checks what check() makes of it: an
// update, no update, or an exact error.
TEST_F(UpdaterTest, CheckReadsTheManifest) {
  // Placeholder platform entries. check only copies the URL and signature strings it picks, so
  // they need not be real.
  const json entry = {{"url", "https://127.0.0.1/installer"}, {"signature", "c2lnbmF0dXJl"}};
  const json linux_entry = {{"url", "https://127.0.0.1/linux"}, {"signature", "bGludXg="}};
  // Merges more into a copy of base, so each case starts from top and adds or overrides keys.
  auto with = [](json base, const json &more) {
    base.update(more);
    return base;
  };
  const json top = {{"url", "https://127.0.0.1/top"}, {"signature", "dG9w"}};

  enum class Outcome { Update, None, Fails };
  // A leading v is dropped and name stands in for version. A pre-release or build-metadata form of
  // 0.5.2 is not newer, but a pre-release of 0.5.3 is. A missing platform entry is an error only
  // when the version is newer.
  const struct {
    std::string_view name;
    json manifest;
    Outcome outcome;
    std::string expected; // the version, the installer URL or the error
  } kCases[] = {
      {"newer version", with(top, {{"version", "1.2.3"}}), Outcome::Update, "1.2.3"},
      {"name in place of version", with(top, {{"name", "1.2.3"}}), Outcome::Update, "1.2.3"},
      {"leading v", with(top, {{"version", "v1.2.3"}}), Outcome::Update, "1.2.3"},
      {"same version", with(top, {{"version", "0.5.2"}}), Outcome::None, ""},
      {"lower version", with(top, {{"version", "0.4.9"}}), Outcome::None, ""},
      {"pre-release of the running version", with(top, {{"version", "0.5.2-rc.1"}}), Outcome::None,
       ""},
      {"build metadata only", with(top, {{"version", "0.5.2+7"}}), Outcome::None, ""},
      {"pre-release of a newer one", with(top, {{"version", "0.5.3-rc.1"}}), Outcome::Update,
       "0.5.3-rc.1"},
      {"same version, this platform missing",
       {{"version", "0.5.2"}, {"platforms", {{"windows-x86_64", entry}}}},
       Outcome::None,
       ""},
      {"this platform missing",
       {{"version", "1.2.3"}, {"platforms", {{"windows-x86_64", entry}, {"linux-aarch64", entry}}}},
       Outcome::Fails,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"bad pub_date", with(top, {{"version", "1.2.3"}, {"pub_date", "2024-02-30T00:00:00Z"}}),
       Outcome::Fails, "invalid value for `pub_date`: the day is out of range"},
      {"no url",
       {{"version", "1.2.3"}, {"signature", "c2ln"}},
       Outcome::Fails,
       "the `url` field was not set on the updater response"},
      {"no signature",
       {{"version", "1.2.3"}, {"url", "https://127.0.0.1/top"}},
       Outcome::Fails,
       "the `signature` field was not set on the updater response"},
      {"no version", top, Outcome::Fails, "the update manifest has no `version`"},
      {"version not semantic", with(top, {{"version", "1.2"}}), Outcome::Fails,
       "invalid value for `version`: 1.2 is not a semantic version"},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh path per case, so the server never hands one case another case's manifest.
    const std::string endpoint = serve("/manifest/" + std::to_string(++n), c.manifest.dump());
    auto checked = updater({endpoint}).check();
    switch (c.outcome) {
    case Outcome::Update:
      ASSERT_TRUE(checked.ok()) << checked.error_text();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->version, c.expected);
      EXPECT_EQ((*checked)->current_version, kCurrentVersion);
      // Every Update case has only the top-level url and signature, so those are what check
      // reports.
      EXPECT_EQ((*checked)->download_url, "https://127.0.0.1/top");
      EXPECT_EQ((*checked)->signature, "dG9w");
      // raw_json keeps the manifest as served, including name in place of version or the leading
      // v.
      EXPECT_EQ((*checked)->raw_json, c.manifest);
      break;
    case Outcome::None:
      ASSERT_TRUE(checked.ok()) << checked.error_text();
      EXPECT_FALSE(checked->has_value());
      break;
    case Outcome::Fails:
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error_text(), c.expected);
      break;
    }
  }

  // Notes, date and this platform's entry, which wins over the top-level pair.
  const json full =
      with(top, {{"version", "1.2.3"},
                 {"notes", "Faster start"},
                 {"pub_date", "2024-05-01T10:20:30.5+02:00"},
                 {"platforms", {{"windows-x86_64", entry}, {"linux-x86_64", linux_entry}}}});
  auto checked = updater({serve("/manifest/full", full.dump())}).check();
  ASSERT_TRUE(checked.ok()) << checked.error_text();
  ASSERT_TRUE(checked->has_value());
  const AvailableUpdate &update = **checked;
  EXPECT_EQ(update.body, "Faster start");
  // The .5 fraction becomes 500000000 nanoseconds and the +02:00 offset 120 minutes; the fields
  // stay as written and are not converted to UTC.
  EXPECT_EQ(update.date, (DateTime{2024, 5, 1, 10, 20, 30, 500'000'000, 120}));
  // The tests run as linux-x86_64, so that platform's entry wins over both the top-level pair and
  // the windows entry.
  EXPECT_EQ(update.download_url, "https://127.0.0.1/linux");
  EXPECT_EQ(update.signature, "bGludXg=");
}

// Some failures at one endpoint make check move on to the next endpoint; others end the check
// there.
TEST_F(UpdaterTest, CheckWalksTheEndpointsInOrder) {
  const json manifest = {
      {"version", "1.2.3"}, {"url", "https://127.0.0.1/installer"}, {"signature", "c2ln"}};
  // A port with no listener, so the first request gets a refused connection.
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  const std::string server_error = serve("/walk/500", "oops", 500);
  const std::string not_found = serve("/walk/404", "", 404);
  // Valid JSON with only a version, so url and signature are missing.
  const std::string invalid = serve("/walk/invalid", json{{"version", "1.2.3"}}.dump());
  const std::string not_json = serve("/walk/html", "<html>no</html>");
  const std::string no_content = serve("/walk/204", "", 204);
  // 100 nested arrays go past the 64-level limit the error names.
  const std::string too_deep =
      serve("/walk/deep",
            R"({"version":"1.2.3","x":)" + std::string(100, '[') + std::string(100, ']') + "}");

  enum class Outcome { Update, None, Fails };
  // Refused connections, server errors and JSON manifests that miss fields fall through to the
  // next endpoint. A body that is not JSON, a 204, or JSON nested too deeply ends the check before
  // the next endpoint is asked; second_asked records which.
  const struct {
    std::string_view name;
    std::string first;
    Outcome outcome;
    std::string error_fragment;
    bool second_asked;
  } kCases[] = {
      {"refused, then a manifest", refused, Outcome::Update, "", true},
      {"server error, then a manifest", server_error, Outcome::Update, "", true},
      {"invalid manifest, then a valid one", invalid, Outcome::Update, "", true},
      {"a body that is not JSON ends the check", not_json, Outcome::Fails, "is not JSON", false},
      {"no content ends the check", no_content, Outcome::None, "", false},
      {"a body nested too deeply ends the check", too_deep, Outcome::Fails,
       "/walk/deep nests deeper than 64 levels", false},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new second endpoint per case, so asked(path) counts only this case's request.
    const std::string path = "/walk/good-" + std::to_string(++n);
    const std::string second = serve(path, manifest.dump());
    auto checked = updater({c.first, second}).check();
    // Exactly one request to the second endpoint when the first fell through, none when the first
    // ended the check.
    EXPECT_EQ(asked(path), c.second_asked ? 1 : 0);
    if (c.outcome == Outcome::Fails) {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error_text().find(c.error_fragment), std::string::npos)
          << checked.error_text();
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    // The 204 case ends with success and no update.
    EXPECT_EQ(checked->has_value(), c.outcome == Outcome::Update);
  }

  // Without a manifest: the last remembered error, else the generic one.
  const struct {
    std::string_view name;
    std::vector<std::string> endpoints;
    std::string error_prefix;
  } kFailures[] = {
      {"an invalid manifest is remembered past a not-found reply",
       {invalid, not_found},
       "the `url` field was not set on the updater response"},
      {"only not-found and server errors",
       {not_found, server_error},
       "Could not fetch a valid release JSON from the remote"},
      {"a refused connection is remembered", {refused, not_found}, "the request to " + refused},
  };
  for (const auto &c : kFailures) {
    SCOPED_TRACE(c.name);
    auto checked = updater(c.endpoints).check();
    ASSERT_FALSE(checked.ok());
    // The check uses starts_with because the refused-connection text goes on past the URL.
    EXPECT_TRUE(checked.error_text().starts_with(c.error_prefix)) << checked.error_text();
  }

  // /walk/good-1 was the second endpoint of the first case, asked after the refused connection;
  // its headers show what a manifest request sends.
  const json request = last_request("/walk/good-1");
  EXPECT_EQ(request["accept"], "application/json");
  EXPECT_TRUE(request["user_agent"].get<std::string>().starts_with("brindlemar-updater/"));
}

// The four placeholders are filled before the request: target and arch name this platform,
// current_version is the running version, and bundle_type comes out as unknown here.
TEST_F(UpdaterTest, CheckFillsThePlaceholders) {
  // The path keeps the percent-encoded forms of the braces, the query the plain ones.
  const std::string endpoint =
      s->server.url("/fill/{{target}}-{{arch}}/{{current_version}}/{{bundle_type}}") +
      "?v={{current_version}}&t={{target}}";
  // A version with build metadata has its + written as %2B in both the path and the query, since a
  // plain + in a query can be read as a space.
  const struct {
    std::string_view current;
    std::string expected_path;
  } kCases[] = {
      {"0.5.2", "/fill/linux-x86_64/0.5.2/unknown?v=0.5.2&t=linux"},
      {"1.0.0-rc.1+build.5",
       "/fill/linux-x86_64/1.0.0-rc.1%2Bbuild.5/unknown?v=1.0.0-rc.1%2Bbuild.5"
       "&t=linux"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.current);
    // Serving 204 at the path the filled endpoint should reach lets check succeed, and asked
    // confirms that exact path was requested.
    serve(c.expected_path, "", 204);
    auto checked = updater({endpoint}, c.current).check();
    ASSERT_TRUE(checked.ok()) << checked.error_text();
    EXPECT_EQ(asked(c.expected_path), 1);
  }

  // Control bytes, +, DEL and the non-ASCII bytes here become upper-case %XX, while the space,
  // digits and letters stay as they are.
  EXPECT_EQ(updater_internal::percent_encode_version("1.0\x01+\x7f\xc3\xa9 ok"),
            "1.0%01%2B%7F%C3%A9 ok");
}

// select_installer tries target-arch-kind first, then target-arch. With no kind only the two-part
// key is tried, and the error lists the keys when more than one was tried.
TEST_F(UpdaterTest, PlatformKeysWithAndWithoutARecordedKind) {
  using updater_internal::ReleaseInstaller;
  using updater_internal::UpdatePlatform;
  // Each installer's URL ends in its own key, so the chosen URL shows which key won.
  auto release_with = [](std::initializer_list<std::string> keys) {
    updater_internal::Release release;
    // emplace makes platforms present but empty before the keys go in.
    release.platforms.emplace();
    for (const auto &key : keys)
      release.platforms->emplace(key, ReleaseInstaller{"https://127.0.0.1/" + key, "c2ln"});
    return release;
  };
  const UpdatePlatform with_kind{"linux", "x86_64", "deb"};
  // No recorded kind, so a key with a suffix such as -unknown is never matched.
  const UpdatePlatform without_kind{"linux", "x86_64", std::nullopt};
  const struct {
    std::string_view name;
    updater_internal::Release release;
    UpdatePlatform platform;
    std::string expected; // the chosen URL or the error
  } kCases[] = {
      {"three-part key first", release_with({"linux-x86_64", "linux-x86_64-deb"}), with_kind,
       "https://127.0.0.1/linux-x86_64-deb"},
      {"two-part key as the fallback", release_with({"linux-x86_64", "linux-x86_64-rpm"}),
       with_kind, "https://127.0.0.1/linux-x86_64"},
      {"no kind: only the two-part key", release_with({"linux-x86_64-unknown"}), without_kind,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"several keys tried", release_with({"windows-x86_64"}), with_kind,
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto chosen = updater_internal::select_installer(c.release, c.platform);
    EXPECT_EQ(chosen.ok() ? chosen->url : chosen.error_text(), c.expected);
  }
}

// Lower-case t and z are accepted, and a fraction past nine digits is cut to nine. Second 60 is
// accepted at 23:59 UTC and its local equivalent but refused at 12:00. Each error names either the
// field out of range or the byte where parsing stopped.
TEST(UpdaterDates, ParsesRfc3339Strictly) {
  using updater_internal::parse_rfc3339;
  // Offsets become signed minutes: -05:30 gives -330 and -08:00 gives -480.
  const struct {
    std::string_view text;
    std::optional<DateTime> expected;
    // error is compared exactly, and only when expected is empty.
    std::string_view error = "";
  } kCases[] = {
      {"2024-02-29T12:34:56Z", DateTime{2024, 2, 29, 12, 34, 56, 0, 0}},
      {"2024-02-29t12:34:56.123456789z", DateTime{2024, 2, 29, 12, 34, 56, 123456789, 0}},
      {"2024-01-01T00:00:00.1234567891-05:30", DateTime{2024, 1, 1, 0, 0, 0, 123456789, -330}},
      {"1990-12-31T23:59:60Z", DateTime{1990, 12, 31, 23, 59, 60, 0, 0}},
      {"1990-12-31T15:59:60-08:00", DateTime{1990, 12, 31, 15, 59, 60, 0, -480}},
      {"2023-02-29T00:00:00Z", std::nullopt, "the day is out of range"},
      {"2024-13-01T00:00:00Z", std::nullopt, "the month is out of range"},
      {"2024-00-01T00:00:00Z", std::nullopt, "the month is out of range"},
      {"2024-04-31T00:00:00Z", std::nullopt, "the day is out of range"},
      {"2024-01-01T24:00:00Z", std::nullopt, "the hour is out of range"},
      {"2024-01-01T00:60:00Z", std::nullopt, "the minute is out of range"},
      {"2024-01-01T12:00:60Z", std::nullopt, "the second is out of range"},
      {"2024-01-01T00:00:00+24:00", std::nullopt, "the offset is out of range"},
      {"2024-01-01 00:00:00Z", std::nullopt,
       "expected 'T' between the date and the time at byte 10"},
      {"2024-01-01T00:00:00", std::nullopt, "expected 'Z' or a numeric offset at byte 19"},
      {"2024-01-01T00:00:00.Z", std::nullopt,
       "expected a digit of the second's fraction at byte 20"},
      {"2024-01-01T00:00:00+0530", std::nullopt, "expected ':' in the offset at byte 22"},
      {"2024-01-01T00:00:00Z ", std::nullopt, "expected the end of the date-time at byte 20"},
      {"24-01-01T00:00:00Z", std::nullopt, "expected a four-digit year at byte 0"},
      {"", std::nullopt, "expected a four-digit year at byte 0"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.error_text();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error_text(), c.error);
    }
  }
}

// A 300 KiB installer is served with and without Content-Length. The chunk action sees every byte,
// each piece carries the same total, and the finish action runs once, after the last piece.
TEST_F(UpdaterTest, DownloadPassesEveryPieceAndVerifies) {
  const std::string installer = quiet_installer(300 * 1024);
  // Signed with the default trusted comment version:1.2.3, which matches the manifest's version.
  const std::string signature = signature_of(installer);

  const struct {
    std::string_view name;
    std::string slug;
    bool content_length;
  } kCases[] = {{"with Content-Length", "sized", true},
                {"without Content-Length", "unsized", false}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsServer::Route route;
    route.content_length = c.content_length;
    const std::string download = serve_file("/download/" + c.slug, installer, route);
    const json manifest = {{"version", "1.2.3"}, {"url", download}, {"signature", signature}};
    // check produces the AvailableUpdate that download then takes, as a caller would chain them.
    auto checked = updater({serve("/download/manifest-" + c.slug, manifest.dump())}).check();
    ASSERT_TRUE(checked.ok() && checked->has_value()) << checked.error_text();

    std::size_t received = 0, pieces = 0, finished_after = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto bytes = updater({download})
                     .download(
                         **checked,
                         [&](std::size_t length, std::optional<std::uint64_t> total) {
                           received += length;
                           ++pieces;
                           // Each piece's total is kept to confirm it is the announced length, or
                           // nullopt, for every piece.
                           totals.push_back(total);
                         },
                         [&] {
                           ++finished;
                           // Remembers how much had arrived when the finish action ran.
                           finished_after = received;
                         });
    ASSERT_TRUE(bytes.ok()) << bytes.error_text();
    EXPECT_EQ(*bytes, installer);
    EXPECT_EQ(received, installer.size());
    // 300 KiB arriving in more than one piece proves the bytes are handed on as they come.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(finished_after, installer.size()) << "the finish action comes after the last piece";
    const std::optional<std::uint64_t> expected_total =
        c.content_length ? std::optional<std::uint64_t>(installer.size()) : std::nullopt;
    for (const auto &total : totals)
      EXPECT_EQ(total, expected_total);
    const json request = last_request("/download/" + c.slug);
    // Download requests ask for octet-stream, where manifest requests ask for JSON.
    EXPECT_EQ(request["accept"], "application/octet-stream");
    EXPECT_TRUE(request["user_agent"].get<std::string>().starts_with("brindlemar-updater/"));
  }
}

TEST_F(UpdaterTest, DownloadHandsOverPiecesBeforeTheRestArrives) {
  // The server holds back everything after its first kilobyte until the chunk action has seen
  // a piece: a download that waited for the whole body would keep it waiting.
  const std::string installer = quiet_installer(64 * 1024);
  // The server sends nothing past hold_after until this file exists; only the chunk action creates
  // it.
  const fs::path release = s->dir / "release-the-rest";
  HttpsServer::Route route;
  route.hold_after = 1024;
  route.hold_until = release;
  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = serve_file("/download/held", installer, route);
  update.signature = signature_of(installer);

  auto bytes = updater({update.download_url})
                   .download(
                       update,
                       [&](std::size_t, std::optional<std::uint64_t>) {
                         // Only the first piece creates the file; later pieces find it already
                         // there.
                         if (!fs::exists(release))
                           write_file(release, "");
                       },
                       nullptr);
  ASSERT_TRUE(bytes.ok()) << bytes.error_text();
  // The server reports the hold as released, so the first kilobyte reached the chunk action while
  // the rest was still held back.
  EXPECT_EQ(s->server.hold_outcome("/download/held"), "released");
}

// A legacy signature and a trusted comment without a version both verify. A non-200 status, a
// version mismatch, a changed byte, another key and an undecodable signature each fail with their
// own text.
TEST_F(UpdaterTest, DownloadFailures) {
  const std::string installer = quiet_installer(4096);
  std::string flipped = installer;
  // XOR with 0x20 flips one bit of byte 100, which lies in the padding after the 17-byte header.
  flipped[100] ^= 0x20;
  // Valid base64 over four bytes that are not valid UTF-8, so decoding fails past the base64 step.
  const std::string not_text = base64_encode(std::string("\xff\xfe\x80\x81", 4));

  // When the trusted comment names a version it must match the announced one; timestamp:1 and a
  // tab before version show the version is found among other fields.
  const struct {
    std::string_view name;
    std::string served;
    int status;
    std::string signature;
    std::optional<std::string> error; // nothing: the download verifies
  } kCases[] = {
      {"legacy signature", installer, 200, signature_of(installer, "version:1.2.3", true),
       std::nullopt},
      {"no version in the trusted comment", installer, 200, signature_of(installer, "file:x"),
       std::nullopt},
      {"not found", "", 404, signature_of(installer),
       "`Download request failed with status: 404 Not Found`"},
      {"server error", "oops", 503, signature_of(installer),
       "`Download request failed with status: 503 Service Unavailable`"},
      {"signed for another version", installer, 200,
       signature_of(installer, "timestamp:1\tversion:1.2.4"),
       "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"flipped byte", flipped, 200, signature_of(installer),
       "the signature does not match the file"},
      {"signed by another key", installer, 200,
       signature_of(installer, "version:1.2.3", false, &s->other_key),
       "not with the configured key"},
      {"signature not text", installer, 200, not_text, "failed to decode the update signature"},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsServer::Route route;
    route.status = c.status;
    AvailableUpdate update;
    update.version = "1.2.3";
    // The case's status and the body from its file are what the server answers with.
    update.download_url = serve_file("/failing/" + std::to_string(++n), c.served, route);
    update.signature = c.signature;
    int chunks = 0;
    auto bytes =
        updater({update.download_url})
            .download(
                update, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, nullptr);
    if (!c.error) {
      EXPECT_TRUE(bytes.ok()) << bytes.error_text();
      continue;
    }
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error_text().find(*c.error), std::string::npos) << bytes.error_text();
    // For error statuses the reply's body, such as oops, must never reach the chunk action.
    if (c.status != 200) {
      EXPECT_EQ(chunks, 0) << "an error reply's body is no download";
    }
  }
}

// `body` in the chunked framing of HTTP/1.1, in pieces of `piece` bytes.
std::string chunked(std::string_view body, std::size_t piece = 64 * 1024) {
  // Each piece is its length in hex, CRLF, the bytes and CRLF; a zero-length chunk and an empty
  // trailer end the body, so an empty body yields only that terminator.
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[32];
    // %zx prints the size_t length in lower-case hex, as chunked framing requires.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    framed += size;
    framed += part;
    framed += "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// The bytes of `plain` as the gzip tool compresses them.
std::string gzipped(const fs::path &dir, const std::string &plain) {
  // -k keeps the plain file and -f overwrites an earlier plain.gz, since every call writes the
  // same names in dir.
  const fs::path file = dir / "plain";
  write_file(file, plain);
  if (test::run_process({"gzip", "-kf", file.string()}) != 0)
    throw std::runtime_error("gzip failed");
  return read_file(dir / "plain.gz");
}

// The updater asks for no encoding. A reply in one all the same (a few kilobytes that would
// inflate to a lot, sent as a transfer or a content encoding) is refused once its head arrives,
// before any byte of its body is decoded or stored; the chunked framing alone is the transfer's.
TEST_F(UpdaterTest, RefusesAnEncodedReplyBeforeDecodingIt) {
  const std::string installer = quiet_installer(200 * 1024);
  // 64 MiB of zeros compresses to under 1 MiB, as the assertion checks, so decoding would expand
  // the reply more than 64 times.
  const std::string bomb = gzipped(s->dir.path(), std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  // refused is the coding the error must name: what the server sends without the final chunked,
  // with its case and order kept, as deflate, GZIP shows.
  const struct {
    std::string_view name;
    std::string served;
    json headers;
    std::optional<std::string> refused; // the coding the text names; nothing: it verifies
  } kCases[] = {
      {"gzip, chunked",
       chunked(bomb),
       {{"Transfer-Encoding", "gzip, chunked"}},
       "transfer encoding gzip"},
      {"gzip alone", bomb, {{"Transfer-Encoding", "gzip"}}, "transfer encoding gzip"},
      {"two codings",
       chunked(bomb),
       {{"Transfer-Encoding", "deflate, GZIP, chunked"}},
       "transfer encoding deflate, GZIP"},
      {"gzip content", bomb, {{"Content-Encoding", "gzip"}}, "content encoding gzip"},
      {"brotli content, chunked",
       chunked(bomb),
       {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "br"}},
       "content encoding br"},
      {"chunked alone", chunked(installer), {{"Transfer-Encoding", "Chunked"}}, std::nullopt},
      {"identity content", installer, {{"Content-Encoding", "identity"}}, std::nullopt},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsServer::Route route;
    route.headers = c.headers;
    // Content-Length is announced only when no transfer encoding is set, since HTTP/1.1 does not
    // allow both together.
    route.content_length = !c.headers.contains("Transfer-Encoding");
    AvailableUpdate update;
    update.version = "1.2.3";
    update.download_url = serve_file("/encoded/" + std::to_string(++n), c.served, route);
    // Every case is signed over the plain installer, so a case that is accepted must deliver it
    // unchanged.
    update.signature = signature_of(installer);
    std::size_t received = 0;
    auto bytes =
        updater({update.download_url})
            .download(
                update,
                [&](std::size_t length, std::optional<std::uint64_t>) { received += length; },
                nullptr);
    if (!c.refused) {
      ASSERT_TRUE(bytes.ok()) << bytes.error_text();
      EXPECT_TRUE(*bytes == installer);
      continue;
    }
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error_text(), "the reply of " + update.download_url + " uses the " +
                                      *c.refused + ", which the updater does not accept");
    // Nothing of an encoded body reaches the chunk action; the refusal comes from the reply's head
    // alone.
    EXPECT_EQ(received, 0u) << "bytes of an encoded body were handed on";
  }

  // The manifest's request alike.
  HttpsServer::Route route;
  route.headers = {{"Content-Encoding", "gzip"}};
  // The manifest is gzipped on disk and labelled with Content-Encoding, so check gets the same
  // refusal as download.
  const std::string manifest = serve_file(
      "/encoded/manifest", gzipped(s->dir.path(), json{{"version", "1.2.3"}}.dump()), route);
  auto checked = updater({manifest}).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error_text(), "the reply of " + manifest +
                                      " uses the content encoding gzip, which the updater does "
                                      "not accept");
}

// The body is kept and, for the prehashed form, hashed while it arrives: several hash steps'
// worth, with and without an announced length (without one the buffer grows as it fills), in
// both signature forms, and with the bodies that a server gets wrong.
TEST_F(UpdaterTest, OnePassDownloadVerifiesWhatArrived) {
  // A 10 MiB body takes several hash steps. announced, 6 MiB, is the Content-Length sent for the
  // two cases whose header is shorter than the body.
  const std::string installer = quiet_installer(10u << 20);
  const std::size_t announced = 6u << 20;
  const std::string announced_part = installer.substr(0, announced);
  std::string flipped = installer;
  // The changed byte sits 100 bytes before the end, so it is noticed only once the whole body has
  // been taken in.
  flipped[installer.size() - 100] ^= 0x20;
  const std::string prehashed = signature_of(installer);
  const std::string legacy = signature_of(installer, "version:1.2.3", true);
  const json short_length = {{"Content-Length", std::to_string(announced)}};

  // A body longer than its Content-Length leaves only the announced 6 MiB in the download: signed
  // whole it fails to verify, signed over the first 6 MiB it passes. A malformed key is reported
  // ahead of the changed byte.
  const struct {
    std::string_view name;
    // A reference to one of the strings above, so the table holds no copies of the 10 MiB bodies.
    const std::string &served;
    std::string signature;
    bool content_length = true;
    json headers = json::object();
    // When set, the server ends the reply after this many bytes.
    std::optional<std::size_t> cut_after = std::nullopt;
    std::optional<std::string> pubkey = std::nullopt;
    std::optional<std::string> error = std::nullopt; // nothing: gives `expected`
    // What download must return: the installer, or announced_part when the body outran its
    // Content-Length.
    const std::string *expected = nullptr;
  } kCases[] = {
      {"prehashed, announced", installer, prehashed, true, {}, {}, {}, {}, &installer},
      {"prehashed, not announced", installer, prehashed, false, {}, {}, {}, {}, &installer},
      {"legacy, announced", installer, legacy, true, {}, {}, {}, {}, &installer},
      {"legacy, not announced", installer, legacy, false, {}, {}, {}, {}, &installer},
      {"prehashed, a byte changed near the end",
       flipped,
       prehashed,
       true,
       {},
       {},
       {},
       "the signature does not match the file"},
      {"prehashed and not announced, a byte changed",
       flipped,
       prehashed,
       false,
       {},
       {},
       {},
       "the signature does not match the file"},
      {"legacy, a byte changed near the end",
       flipped,
       legacy,
       true,
       {},
       {},
       {},
       "the signature does not match the file"},
      {"cut short",
       installer,
       prehashed,
       true,
       {},
       4u << 20,
       {},
       "failed: the reply ended after 4194304 of the 10485760 bytes it announced"},
      {"longer than its Content-Length, signed whole",
       installer,
       prehashed,
       false,
       short_length,
       {},
       {},
       "the signature does not match the file"},
      {"longer than its Content-Length, signed as announced",
       installer,
       signature_of(announced_part),
       false,
       short_length,
       {},
       {},
       {},
       &announced_part},
      {"a malformed key is reported before a changed byte",
       flipped,
       prehashed,
       true,
       {},
       {},
       "not base64!",
       "the public key is not valid base64"},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    HttpsServer::Route route;
    route.content_length = c.content_length;
    // Cases that pass {} leave headers as a null json, not an object, so route.headers keeps its
    // default for them.
    if (c.headers.is_object())
      route.headers = c.headers;
    // With cut_after at 4 MiB the reply stops at 4194304 of its announced 10485760 bytes, which
    // the error reports.
    route.cut_after = c.cut_after;
    AvailableUpdate update;
    update.version = "1.2.3";
    update.download_url = serve_file("/one-pass/" + std::to_string(++n), c.served, route);
    update.signature = c.signature;
    // The settings are built by hand here so that a case can swap in a malformed public key.
    UpdaterSettings with_key = settings({update.download_url});
    if (c.pubkey)
      with_key.pubkey = *c.pubkey;
    auto built = UpdaterBuilder(with_key, *SemVer::parse(kCurrentVersion), nullptr).build();
    ASSERT_TRUE(built.ok()) << built.error_text();

    std::size_t received = 0;
    auto bytes = built->download(
        update, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; },
        nullptr);
    if (c.error) {
      ASSERT_FALSE(bytes.ok());
      EXPECT_NE(bytes.error_text().find(*c.error), std::string::npos) << bytes.error_text();
      continue;
    }
    ASSERT_TRUE(bytes.ok()) << bytes.error_text();
    // Compared with == rather than EXPECT_EQ so a mismatch prints only the size, not megabytes of
    // bytes.
    EXPECT_TRUE(*bytes == *c.expected) << "got " << bytes->size() << " bytes";
    EXPECT_EQ(received, c.expected->size());
  }
}

// This process's resident memory now, in bytes.
std::size_t resident_bytes() {
  // VmRSS is given in kB, so the number after the label is multiplied by 1024; stoull skips the
  // spaces before it and stops at the unit.
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stoull(line.substr(6)) * 1024; // in kB
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

// A server that announces the largest installer allowed and then sends almost nothing: the
// download's memory stays near what arrived plus the window the buffer makes ready ahead of it,
// however long the server takes.
TEST_F(UpdaterTest, AnAnnouncedLengthIsNotMadeResidentAheadOfTheData) {
  // The largest installer the product allows; the error below names it as 536870912 bytes.
  const std::uint64_t announced = limits().max_installer_bytes;
  const fs::path file = s->dir / "announced-in-full";
  write_file(file, quiet_installer(1024));
  fs::resize_file(file, announced); // sparse: the server reads only what it sends
  const fs::path release = s->dir / "release-the-announced";
  HttpsServer::Route route;
  route.body_file = file;
  // The server sends 64 KiB, then waits for the release file; after that the cut ends the reply at
  // the same 64 KiB.
  route.hold_after = 64 * 1024;
  route.hold_until = release;
  route.cut_after = 64 * 1024; // once released, the reply ends short
  s->server.route("/announced", route);
  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = s->server.url("/announced");
  // A signature over other bytes; the download ends short before verification matters.
  update.signature = signature_of("x");

  // Baseline taken before the download starts; growth is measured from it.
  const std::size_t before = resident_bytes();
  // Atomic because the chunk action runs on the downloading thread while this thread reads the
  // count.
  std::atomic<std::uint64_t> received{0};
  std::optional<Result<InstallerBytes>> bytes;
  // The download blocks on the held reply, so it runs on its own thread while this one watches
  // memory.
  std::thread downloading([&] {
    bytes = updater({update.download_url})
                .download(
                    update,
                    [&](std::size_t length, std::optional<std::uint64_t>) { received += length; },
                    nullptr);
  });
  // Waits until the first 64 KiB is through, so the download is under way with the full length
  // announced.
  const bool arrived = eventually([&] { return received >= 64 * 1024; });
  // Room beyond the window for what the test and the HTTP client hold themselves.
  const std::size_t bound = received + LargeBuffer::kReadyAhead + (32u << 20);
  std::size_t grown = 0;
  // Polls for up to three seconds for growth past the bound while the server holds the rest back.
  const bool outgrew = eventually(
      [&] {
        // min keeps the unsigned difference from wrapping when the current size falls below the
        // baseline.
        grown = resident_bytes() - std::min(before, resident_bytes());
        return grown > bound;
      },
      3s);
  // Releasing the hold lets the server end the reply short, so the thread's download returns and
  // join finishes.
  write_file(release, "");
  downloading.join();
  ASSERT_TRUE(arrived) << "the first 64 KiB never arrived";
  EXPECT_FALSE(outgrew) << "resident memory grew by " << (grown >> 20) << " MiB after " << received
                        << " bytes of " << announced << " announced";
  ASSERT_TRUE(bytes && !bytes->ok());
  EXPECT_NE(bytes->error_text().find("the reply ended after 65536 of the 536870912 bytes"),
            std::string::npos)
      << bytes->error_text();
}

// The receiver on its own, fed pieces of uneven sizes: what it keeps and the hash its thread
// computed match the body, also when the buffer has to grow under the hashing thread, and a
// receiver given up half-way stops its thread.
TEST(BodyReceiver, KeepsAndHashesTheBodyWhileItsBufferGrows) {
  // A body of 9 MiB plus 12345 bytes, filled from the top byte of a 64-bit linear congruential
  // step, so its content is the same on every run but not all one value.
  std::string body(9u * 1024 * 1024 + 12345, '\0');
  std::uint64_t state = 7;
  for (char &byte : body) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(state >> 56);
  }
  // libsodium's BLAKE2b-512, independent of the hash the receiver uses.
  std::array<unsigned char, 64> expected{};
  // sodium_init must succeed before any hash call; a negative return means the library could not
  // start.
  ASSERT_EQ(sodium_init() >= 0, true);
  ASSERT_EQ(crypto_generichash(expected.data(), expected.size(),
                               reinterpret_cast<const unsigned char *>(body.data()), body.size(),
                               nullptr, 0),
            0);

  // The announced totals are right, missing, too small, too large and zero, so the receiver must
  // also grow past a length it was told.
  const struct {
    std::string_view name;
    std::optional<std::uint64_t> total;
  } kCases[] = {
      {"announced", body.size()},        {"not announced", std::nullopt},
      {"announced too small", 1u << 20}, {"announced too large", 32u << 20},
      {"announced as empty", 0},
  };
  for (const auto &c : kCases) {
    for (const bool prehash : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (prehash ? ", hashed" : ", kept only"));
      updater_internal::BodyReceiver receiver(prehash, 64u << 20);
      receiver.expect(c.total);
      // Step sizes go 1, 7, 49 and on, each times 7 modulo 300001, giving pieces from one byte to
      // about 300 KB in no steady order.
      for (std::size_t at = 0, step = 1; at < body.size(); at += step, step = step * 7 % 300'001)
        ASSERT_TRUE(receiver.append(std::string_view(body).substr(at, step)).ok());
      EXPECT_TRUE(receiver.bytes() == body);
      if (prehash) {
        // take_hash hands over the hash state; finish yields the digest compared with libsodium's.
        auto digest = receiver.take_hash().finish();
        ASSERT_TRUE(digest.ok()) << digest.error_text();
        EXPECT_TRUE(std::equal(digest->begin(), digest->end(), expected.begin()));
      }
      // Checked after bytes(), so reading the kept body leaves it there to take.
      EXPECT_TRUE(receiver.take_bytes() == body);
    }
  }

  // Destroyed at the end of the test with 3 MiB appended and its hashing thread started; the test
  // finishes only if that destruction returns.
  updater_internal::BodyReceiver abandoned(true, 64u << 20);
  ASSERT_TRUE(abandoned.append(std::string_view(body).substr(0, 3u << 20)).ok());
}

// The bytes of [begin, end) of `base` that are resident; both ends on page boundaries.
std::size_t resident_in(char *base, std::size_t begin, std::size_t end) {
  // mincore fills one byte per page, and its low bit says whether the page is resident; the result
  // is the count of such pages times the page size.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The division rounds down, so the range must be whole pages; mincore also needs a page-aligned
  // start.
  std::vector<unsigned char> pages((end - begin) / page);
  if (::mincore(base + begin, end - begin, pages.data()) != 0)
    throw std::runtime_error("mincore failed");
  return page * static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(),
                                                       [](unsigned char p) { return p & 1; }));
}

// An announced reservation's pages are made ready ahead of the writer, but never further than
// the window past what it wrote, however long it takes; what is written stays as written.
TEST(LargeBuffer, MakesPagesReadyOnlyAWindowAheadOfTheWriter) {
  constexpr std::size_t kMiB = 1u << 20;
  constexpr std::size_t kAhead = LargeBuffer::kReadyAhead;
  const std::size_t size = 4 * kAhead;
  // expected=true marks the size as announced, the case in which pages are made ready ahead of the
  // writer.
  auto buffer = LargeBuffer::reserve(size, /*expected=*/true);
  ASSERT_TRUE(buffer.ok()) << buffer.error_text();
  char *base = buffer->data();
  std::size_t written = 0;
  // Writes whole mebibytes, each filled with its index modulo 251 so neighbours differ, and
  // reports each one through wrote, as a receiver would.
  auto write_to = [&](std::size_t end) {
    for (; written < end; written += kMiB) {
      std::memset(base + written, static_cast<int>(written / kMiB % 251), kMiB);
      buffer->wrote(written + kMiB);
    }
  };
  // Checked once after the first MiB and once past a whole window, so the window must follow the
  // writer forward.
  for (const std::size_t upto : {kMiB, kAhead + 8 * kMiB}) {
    SCOPED_TRACE(std::to_string(upto / kMiB) + " MiB written");
    write_to(upto);
    // The half-window right past the writer becomes resident in time; eventually polls, so the
    // pages may be made ready in the background.
    EXPECT_TRUE(test::eventually([&] {
      return resident_in(base, written, written + kAhead / 2) == kAhead / 2;
    })) << "the pages ahead of the writer were not made ready";
    // Nothing from a full window past the writer to the end may be resident yet.
    EXPECT_EQ(resident_in(base, written + kAhead, size), 0u)
        << "pages were made ready further than the window ahead of the writer";
  }
  write_to(size);
  // After done_writing, the last byte of each MiB must still hold that MiB's fill value.
  buffer->done_writing();
  for (std::size_t at = 0; at < size; at += kMiB)
    ASSERT_EQ(base[at + kMiB - 1], static_cast<char>(at / kMiB % 251)) << at;
}

// Both requests and every redirect are https only; a manifest may not name a plain-text
// installer either.
TEST_F(UpdaterTest, EverythingGoesOverHttpsOnly) {
  // A plain-HTTP loopback server that would answer any request; accepted() later shows none
  // reached it.
  auto plain = test::LoopbackServer::start(0, [](test::ServerConnection &connection) {
    connection.read_request();
    connection.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  ASSERT_TRUE(plain);
  const std::string plain_url = "http://127.0.0.1:" + plain->port_text() + "/latest.json";
  HttpsServer::Route redirect;
  // A 302 from the HTTPS server that points at the plain URL.
  redirect.status = 302;
  redirect.headers = {{"Location", plain_url}};
  s->server.route("/https-only/redirect", redirect);
  const std::string redirecting = s->server.url("/https-only/redirect");

  // check and download must both fail with this exact text, which names the redirect target.
  const std::string refused = "the request to " + redirecting + " failed: it was redirected to " +
                              plain_url + ", which is not an https URL";
  auto checked = updater({redirecting}).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error_text(), refused);

  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = redirecting;
  update.signature = signature_of("{}");
  // Both actions may be null.
  auto bytes = updater({redirecting}).download(update, nullptr, nullptr);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error_text(), refused);
  EXPECT_EQ(plain->accepted(), 0) << "no request may leave for a plain-text URL";

  // A plain-text installer URL is refused at check time, both as the top-level url and in this
  // platform's entry.
  for (const json &manifest :
       {json{{"version", "1.2.3"}, {"url", plain_url}, {"signature", "c2ln"}},
        json{{"version", "1.2.3"},
             {"platforms", {{"linux-x86_64", {{"url", plain_url}, {"signature", "c2ln"}}}}}}}) {
    SCOPED_TRACE(manifest.dump());
    // The same path is registered again for each manifest, and each check runs right after its own
    // serve.
    auto refused = updater({serve("/https-only/manifest", manifest.dump())}).check();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(),
              "invalid value for `url`: " + plain_url + " is not an https URL");
  }
}

// Each bound ends the request through the normal failure path, with a text that names it.
TEST_F(UpdaterTest, RequestsStayWithinTheirBounds) {
  // Small limits: a 1000-byte manifest, a 64 KiB installer and a 1-second low-speed window.
  UpdaterLimits small = limits();
  small.max_manifest_bytes = 1000;
  small.max_installer_bytes = 64 * 1024;
  small.low_speed_time = std::chrono::seconds(1);
  auto bounded = [&](const std::string &endpoint) {
    UpdaterSettings with = settings({endpoint});
    with.limits = small;
    auto built = UpdaterBuilder(with, *SemVer::parse(kCurrentVersion), nullptr).build();
    if (!built)
      throw std::runtime_error(built.error_text());
    return std::move(built).value();
  };
  // 2000 bytes of notes push the manifest past 1000 bytes.
  const json manifest = {{"version", "1.2.3"},
                         {"url", "https://127.0.0.1/x"},
                         {"signature", "c2ln"},
                         {"notes", std::string(2000, 'n')}};
  // Refused both when Content-Length announces the size and when the size shows only as the bytes
  // arrive.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "manifest with Content-Length" : "manifest without");
    HttpsServer::Route route;
    route.content_length = announced;
    auto checked =
        bounded(serve_file("/bounds/manifest-" + std::to_string(announced), manifest.dump(), route))
            .check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error_text(), "the update manifest is larger than its limit of 1000 bytes");
  }

  const std::string too_large = quiet_installer(small.max_installer_bytes + 1);
  const std::string fits = quiet_installer(small.max_installer_bytes);
  // 65536 is small.max_installer_bytes, 64 * 1024.
  const std::string kTooLarge = "the installer is larger than its limit of 65536 bytes";
  const fs::path release = s->dir / "release-the-trickle";
  auto unannounced = [](json headers = json::object()) {
    HttpsServer::Route route;
    route.content_length = false;
    route.headers = std::move(headers);
    return route;
  };
  HttpsServer::Route stalled;
  // 2048 bytes, then a hold until release; with low_speed_time at 1 second the transfer counts as
  // stalled.
  stalled.hold_after = 2048;
  stalled.hold_until = release;
  // Exactly the limit passes. A Content-Length such as 12ab counts as absent, so every piece's
  // total is nullopt.
  const struct {
    std::string_view name;
    const std::string &served;
    HttpsServer::Route route;
    std::optional<std::string> error; // nothing: the download verifies
    // The distinct totals seen, in order; the chunk action folds repeats.
    std::vector<std::optional<std::uint64_t>> totals = {};
  } kCases[] = {
      {"announced past the limit", too_large, {}, kTooLarge},
      {"past the limit, not announced", too_large, unannounced(), kTooLarge},
      {"exactly the limit", fits, {}, std::nullopt, {fits.size()}},
      {"a Content-Length that is not a number counts as absent",
       fits,
       unannounced({{"Content-Length", "12ab"}}),
       std::nullopt,
       {std::nullopt}},
      {"a stalled download", fits, stalled,
       "Less than 1024 bytes/sec transferred the last 1 seconds"},
  };
  int n = 0;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    AvailableUpdate update;
    update.version = "1.2.3";
    update.download_url = serve_file("/bounds/installer-" + std::to_string(++n), c.served, c.route);
    // Each body is signed as itself, so the cases that pass verify.
    update.signature = signature_of(c.served);
    std::size_t stored = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto bytes = bounded(update.download_url)
                     .download(
                         update,
                         [&](std::size_t length, std::optional<std::uint64_t> total) {
                           stored += length;
                           // Records a total only when it differs from the last one, so a single
                           // entry means the same total throughout.
                           if (totals.empty() || totals.back() != total)
                             totals.push_back(total);
                         },
                         nullptr);
    if (c.error) {
      ASSERT_FALSE(bytes.ok());
      EXPECT_NE(bytes.error_text().find(*c.error), std::string::npos) << bytes.error_text();
      // Even on failure, no more than the limit reached the chunk action.
      EXPECT_LE(stored, small.max_installer_bytes);
      continue;
    }
    ASSERT_TRUE(bytes.ok()) << bytes.error_text();
    EXPECT_TRUE(*bytes == c.served);
    EXPECT_EQ(totals, c.totals);
  }
  write_file(release, ""); // lets the server's held reply go
}

// The product trusts the system's store and nothing the environment names; only the trusted
// roots a build passes in replace it.
TEST_F(UpdaterTest, TrustsTheSystemStoreUnlessTheBuildNamesRoots) {
  // SSL_CERT_FILE names the test CA, and the updater must ignore it, so without trusted_roots the
  // loopback certificate fails.
  ScopedEnv environment("SSL_CERT_FILE", s->certs.ca_cert.string());
  EXPECT_EQ(updater_trusted_roots(), std::nullopt) << "the product's build settings name no roots";
  const std::string endpoint = serve("/roots/latest.json", "", 204);
  UpdaterSettings system_store = settings({endpoint});
  // With no roots of its own the updater falls back to the system store, which lacks the test CA.
  system_store.trusted_roots.reset();
  auto checked =
      UpdaterBuilder(system_store, *SemVer::parse(kCurrentVersion), nullptr).build()->check();
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error_text().find("certificate"), std::string::npos) << checked.error_text();

  // With the fixture's settings the CA is trusted, and the 204 means no update.
  auto trusted = updater({endpoint}).check();
  ASSERT_TRUE(trusted.ok()) << trusted.error_text();
  EXPECT_FALSE(trusted->has_value());
}

// A server whose certificate the test CA did not sign fails the TLS handshake, for check and for
// download, before any request is sent.
TEST_F(UpdaterTest, RefusesACertificateTheAuthorityDidNotSign) {
  TempDir dir;
  HttpsServer stranger(dir.path(), s->certs.stranger_cert, s->certs.stranger_key);
  HttpsServer::Route route;
  route.body =
      json{{"version", "1.2.3"}, {"url", "https://127.0.0.1/x"}, {"signature", "c2ln"}}.dump();
  stranger.route("/latest.json", route);

  auto checked = updater({stranger.url("/latest.json")}).check();
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error_text().find("certificate"), std::string::npos) << checked.error_text();
  // The stranger server records no request, so the handshake failed before anything was sent.
  EXPECT_TRUE(stranger.requests().empty()) << "no request may pass an untrusted handshake";

  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = stranger.url("/latest.json");
  // The signature is left empty; the handshake failure ends the download before any verification.
  auto bytes = updater({update.download_url}).download(update, nullptr, nullptr);
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error_text().find("certificate"), std::string::npos) << bytes.error_text();
}

// install_update verifies the installer, saves it under TMPDIR, runs the before-exit action, then
// starts the installer and calls the end action with 0.
TEST_F(UpdaterTest, InstallStartsTheInstallerAfterTheBeforeExitAction) {
  TempDir dir;
  // TMPDIR points at this test's own directory, so the saved installer can be found and counted.
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path record = s->dir / "installer-arguments";
  // The script writes a .part file and renames it, so the record appears whole and the wait below
  // never reads it half-written.
  const std::string script = "#!/bin/sh\necho \"$*\" > '" + record.string() + ".part'\nmv '" +
                             record.string() + ".part' '" + record.string() + "'\n";
  AvailableUpdate update;
  update.version = "1.2.3";
  update.signature = signature_of(script);

  std::vector<std::string> steps;
  // Called with the public key directly, without an Updater.
  auto installed = updater_internal::install_update(
      s->pubkey, update, script,
      [&] {
        // The installer is saved by now, privately, and not started yet.
        std::vector<fs::path> saved;
        // The saved installer is the only file, one folder below TMPDIR.
        for (const auto &folder : fs::directory_iterator(dir.path()))
          for (const auto &file : fs::directory_iterator(folder.path()))
            saved.push_back(file.path());
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(read_file(saved[0]), script);
        // No record yet means the installer had not run when the action was called.
        EXPECT_FALSE(fs::exists(record));
        steps.push_back("before exit");
      },
      [&](int code) { steps.push_back("end " + std::to_string(code)); });
  ASSERT_TRUE(installed.ok()) << installed.error_text();
  EXPECT_EQ(steps, (std::vector<std::string>{"before exit", "end 0"}));
  // The installer runs apart from the test, so the test waits for its record.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  // The installer was given /P /UPDATE as its arguments.
  EXPECT_EQ(read_file(record), "/P /UPDATE\n");
}

// Each bad installer is refused with its own text before the before-exit action runs or anything
// is saved.
TEST_F(UpdaterTest, InstallRefusesBeforeAnythingRuns) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string script = "#!/bin/sh\nexit 0\n";
  // Starts with MZ, the header of Windows programs, which the check refuses on this system.
  const std::string windows_installer = "MZ\x90 a Windows program";
  const struct {
    std::string_view name;
    std::string bytes;
    std::string signature;
    std::string error;
  } kCases[] = {
      {"neither kind", "just some text", signature_of("just some text"),
       "invalid updater binary format"},
      {"another system's installer", windows_installer, signature_of(windows_installer),
       "invalid updater binary format"},
      {"signed for another version", script, signature_of(script, "version:2.0.0"),
       "The update was signed for version 2.0.0 but the update endpoint announced version 1.2.3. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"flipped byte", "#!/bin/sh\nexit 1\n", signature_of(script),
       "the signature does not match the file"},
  };
  // Shared so the action held by the updater counts into the same integer this test reads.
  auto before_exit_runs = std::make_shared<std::atomic<int>>(0);
  // The endpoint is never asked; install works only from the bytes it is given.
  const Updater updater_with_action =
      updater({"https://127.0.0.1/unused.json"}, kCurrentVersion,
              std::make_shared<std::function<void()>>([before_exit_runs] { ++*before_exit_runs; }));
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    AvailableUpdate update;
    update.version = "1.2.3";
    update.signature = c.signature;
    auto installed = updater_with_action.install(update, c.bytes);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error_text(), c.error);
  }
  EXPECT_EQ(*before_exit_runs, 0);
  // TMPDIR stays empty, so each refusal came before saving.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is saved for a refused installer";
}

// The component as main registers it, on the headless shell.
TEST_F(UpdaterTest, ComponentComesFromTheConfiguration) {
  const json manifest = {
      {"version", "1.2.3"}, {"url", "https://127.0.0.1/x"}, {"signature", "c2ln"}};
  // Served at the path that the {{target}}-{{arch}} endpoint fills to on this platform.
  serve("/component/linux-x86_64.json", manifest.dump());

  auto context_with = [](json updater_settings) {
    AppContext context;
    context.config.plugins[UpdaterComponent::kName] = std::move(updater_settings);
    context.package_info.version = *SemVer::parse(kCurrentVersion);
    return context;
  };

  std::optional<std::string> checked_version;
  std::vector<std::string> destroyed;
  // Started in setup and joined only after run returns.
  std::thread task;
  AppBuilder builder;
  // The plugin gets the limits and the test CA, so the component's updater trusts the loopback
  // server.
  builder.plugin(UpdaterComponent::plugin(limits(), s->certs.ca_cert))
      .on_window_event([&](const WindowRef &window, const WindowEvent &event) {
        if (event.kind == WindowEventKind::Destroyed)
          destroyed.push_back(window.label());
      })
      .setup([&](const AppHandle &app) -> Result<void> {
        // A window for the shell's clean-up to close; its Destroyed hook shows that the clean-up
        // ran.
        auto window = app.build_window("overlay", url("http://127.0.0.1:8420/overlay")).build();
        if (!window)
          return window.error();
        // Like the update task: off the loop thread.
        task = std::thread([app, &checked_version] {
          // builder(app) takes its settings from the configuration the plugin read. The task
          // stores the error text, the found version or no update, so one comparison covers all
          // three, and then runs the shell's clean-up.
          auto built = app.updater().builder(app).build();
          if (built) {
            auto found = built->check();
            checked_version = !found   ? found.error_text()
                              : *found ? (*found)->version
                                       : "no update";
          }
          (*updater_internal::shell_cleanup_action(app))();
        });
        return {};
      });
  auto ran = std::move(builder).run(
      context_with({{"endpoints", {s->server.url("/component/{{target}}-{{arch}}.json")}},
                    {"pubkey", s->pubkey},
                    {"windows", {{"installMode", "passive"}}}}),
      std::make_unique<HeadlessShell>());
  // The check task must finish before its result is read.
  task.join();
  ASSERT_TRUE(ran.ok()) << ran.error_text();
  EXPECT_EQ(checked_version, "1.2.3");
  EXPECT_EQ(destroyed, std::vector<std::string>{"overlay"})
      << "the shell's clean-up closes the windows, so their hooks run";

  AppBuilder refusing;
  // No roots given; the insecure endpoint is refused while the plugin starts, and run reports it.
  refusing.plugin(UpdaterComponent::plugin(limits()));
  auto refused =
      std::move(refusing).run(context_with({{"endpoints", {"http://127.0.0.1/latest.json"}}}),
                              std::make_unique<HeadlessShell>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(),
            "failed to initialize plugin `updater`: " + std::string(kInsecure));
}

} // namespace
} // namespace brindlemar
