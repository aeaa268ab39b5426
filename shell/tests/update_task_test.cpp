/*
 * Drives update_task against three fakes: a loopback HTTPS server serving signed manifests and
 * installers, a headless shell that records dialogs, progress and emitted events, and a settings
 * backend on a loopback port. Each TaskApp runs the application loop on its own thread while the
 * test thread calls update_task directly. Each test then reads the shell's record, the server's
 * requests and the log in the per-test runtime folder. Each run takes a fresh path prefix, so its
 * requests can be told apart from those of other runs. The last test starts the probe program as a
 * child process and watches a successful install end it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "config/build_settings.h"
#include "config/embedded_config.h"
#include "platform/dialog.h"
#include "platform/headless/headless_shell.h"
#include "platform/minisign.h"
#include "platform/opener.h"
#include "platform/updater.h"
#include "src/main/local_http.h"
#include "src/main/sidecar.h"
#include "src/update/update_task.h"
#include "tests/loopback_server.h"
#include "tests/updater_test_support.h"

namespace brindlemar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::HttpsServer;
using test::MinisignTool;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TestCertificates;
using test::write_file;

constexpr const char *kQelIdentifier = "com.brindlemar.qel";
constexpr const char *kRunningVersion = "0.5.2";
constexpr const char *kNewVersion = "0.6.0";
// The endpoint as configured, with placeholders. The tests expect the updater to ask for
// kAskedPath. The staging channel rewrites the first "/updates/" to "/updates-staging/", which
// gives kStagingPath.
constexpr const char *kConfiguredPath = "/updates/{{target}}-{{arch}}/latest-qel.json";
constexpr const char *kAskedPath = "/updates/linux-x86_64/latest-qel.json";
constexpr const char *kStagingPath = "/updates-staging/linux-x86_64/latest-qel.json";
// The reason given when the installer URL answers 404. It appears in the log line, the failed
// event's message and the failure dialog.
const std::string kDownload404 =
    "the download failed (`Download request failed with status: 404 Not Found`)";

// Every log line has this prefix and one line feed, so an expected log is a concatenation of
// log_line results.
std::string log_line(const std::string &message) { return "[overlay-shell] " + message + "\n"; }

// The backend's settings API on a loopback port: GET gives `settings` as the body, a POST is
// answered with `post_status`.
class SettingsBackend {
public:
  // The server starts on port 0, so the system picks a free port. Its handler uses this object, so
  // m_server is declared last: it starts after the settings and status are set, and it is
  // destroyed first.
  SettingsBackend(std::string settings, int post_status)
      : m_settings(std::move(settings)), m_post_status(post_status),
        m_server(test::LoopbackServer::start(
            0, [this](test::ServerConnection &connection) { answer(connection); })) {
    if (!m_server)
      throw std::runtime_error("cannot listen for the settings backend");
  }

  // The chosen port as text, ready for BRINDLEMAR_OVERLAY_PORT.
  std::string port() const { return m_server->port_text(); }
  // The bodies of the POST requests, in order.
  std::vector<std::string> posted() const {
    std::vector<std::string> bodies;
    // Only POST requests count. The body is whatever follows the blank line that ends the headers.
    for (const auto &request : m_server->requests())
      if (request.starts_with("POST "))
        bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
    return bodies;
  }
  // Counts every accepted connection, GET or POST, so 0 means the settings were never read.
  int requests() const { return m_server->accepted(); }

private:
  void answer(test::ServerConnection &connection) {
    const std::string request = connection.read_request();
    // Each prefix ends in a space, so only the exact path /api/settings matches; any other request
    // gets 404.
    if (request.starts_with("GET /api/settings "))
      connection.send(reply(200, m_settings));
    else if (request.starts_with("POST /api/settings "))
      connection.send(reply(m_post_status, "{}"));
    else
      connection.send(reply(404, "{}"));
  }
  static std::string reply(int status, const std::string &body) {
    // A minimal HTTP/1.0 reply without Content-Length. The reason phrase is a fixed placeholder.
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
           body;
  }

  std::string m_settings;
  int m_post_status;
  std::unique_ptr<test::LoopbackServer> m_server;
};

// An application on the headless shell assembled as main assembles it (updater, dialog and
// opener components, Sidecar, window hook) with an overlay window open; its loop runs on a
// thread of its own, so the test thread stands in for the update task's worker.
class TaskApp {
public:
  // The test authority's certificate, which the updater trusts in place of the system's store.
  static inline std::optional<fs::path> s_trusted_roots;

  // `updater` is the configuration's "updater" entry; `component`, when given, the component's
  // own settings in its place; `answers` answer the coming dialogs in order.
  explicit TaskApp(json updater_entry, std::vector<HeadlessShell::DialogScript> answers = {},
                   std::string identifier = kQelIdentifier,
                   std::optional<json> component = std::nullopt) {
    // The shell is moved into the loop thread below. m_shell stays usable only while the loop
    // runs, that is, until the destructor's exit and join.
    auto shell = std::make_unique<HeadlessShell>();
    m_shell = shell.get();
    // The answers are queued before any dialog can be shown, so the first dialog takes the first
    // answer.
    for (const auto &answer : answers)
      m_shell->script_dialog(answer);

    AppContext context;
    context.config.identifier = std::move(identifier);
    context.config.plugins[UpdaterComponent::kName] = std::move(updater_entry);
    context.package_info.name = "Brindlemar Qel";
    context.package_info.version = *SemVer::parse(kRunningVersion);

    // The default entry builds the component from the configuration's updater entry. When
    // `component` is given, create is replaced so the component reads those settings instead,
    // while update_task still reads the configuration's own entry.
    PluginEntry updater = UpdaterComponent::plugin(updater_limits(), s_trusted_roots);
    if (component)
      updater.create = [settings = *component](const AppHandle &) -> Result<std::shared_ptr<void>> {
        auto component = UpdaterComponent::from_config(settings, updater_limits(), s_trusted_roots);
        if (!component)
          return component.error();
        return std::shared_ptr<void>(std::move(component.value()));
      };

    // Hands the AppHandle from setup, on the loop thread, to this constructor. It is shared
    // because the loop lambda and the setup callback both hold it.
    auto ready = std::make_shared<std::promise<AppHandle>>();
    auto handle = ready->get_future();
    m_loop = std::thread([shell = std::move(shell), context = std::move(context),
                          updater = std::move(updater), ready]() mutable {
      AppBuilder builder;
      builder.plugin(std::move(updater))
          .plugin(DialogComponent::plugin())
          .plugin(OpenerComponent::plugin(/*open_links_on_click=*/true))
          .manage<Sidecar>()
          .on_window_event(on_overlay_window_event)
          .setup([ready](const AppHandle &app) -> Result<void> {
            auto window =
                app.build_window("overlay", *Url::parse("http://127.0.0.1:8420/overlay")).build();
            if (!window)
              return window.error();
            // The handle is set only after the overlay window is built, so every test begins with
            // that window open.
            ready->set_value(app);
            return {};
          });
      // run blocks for as long as the loop runs and returns after exit is called.
      auto ran = std::move(builder).run(std::move(context), std::move(shell));
      if (!ran) // before setup ran, so nobody has been given the handle
        ready->set_exception(std::make_exception_ptr(std::runtime_error(ran.error_text())));
    });
    // If run failed, get rethrows that error. The thread is joined before rethrowing, because
    // destroying a joinable std::thread calls std::terminate.
    try {
      m_app = handle.get();
    } catch (...) {
      m_loop.join();
      throw;
    }
  }
  ~TaskApp() {
    // m_app is always set here, since the constructor throws otherwise. exit ends the loop, so run
    // returns and the thread can be joined.
    m_app->exit(0);
    m_loop.join();
  }
  TaskApp(const TaskApp &) = delete;
  TaskApp &operator=(const TaskApp &) = delete;

  const AppHandle &app() const { return *m_app; }
  HeadlessShell &shell() const { return *m_shell; }

  // The record once the loop has handled everything queued so far (progress and events are
  // queued to it).
  HeadlessShell::Record settled_record() const {
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    // A job queued to the main thread runs after everything queued before it. Once it has run, the
    // record holds every earlier progress change and event. The wait stops at 10 s, and the record
    // is read either way.
    m_app->run_on_main([done] { done->set_value(); });
    handled.wait_for(10s);
    return m_shell->record();
  }

  // Waits for the `count`th dialog to be shown and gives the record then.
  HeadlessShell::Record record_with_dialogs(std::size_t count) const {
    // Gives up after eventually's default 10 s and returns the record as it is; callers then check
    // the count themselves.
    eventually([&] { return m_shell->record().dialogs.size() >= count; });
    return m_shell->record();
  }

  // A failure dialog is shown from a thread of its own, a moment after the task has returned.
  bool no_dialog_shows() const {
    // Waits 200 ms first, so that a dialog shown shortly after update_task returned is already in
    // the record.
    std::this_thread::sleep_for(200ms);
    return m_shell->record().dialogs.empty();
  }

private:
  HeadlessShell *m_shell = nullptr;
  std::optional<AppHandle> m_app;
  std::thread m_loop;
};

// Progress changes and events in the order the shell got them, Normal states left out.
std::vector<std::string> timeline(const HeadlessShell::Record &record) {
  // Progress changes and events are kept in separate lists. Pairing each entry with its order
  // number lets std::sort merge them into one sequence, ordered by that number first.
  std::vector<std::pair<std::uint64_t, std::string>> all;
  for (const auto &change : record.progress) {
    if (change.status == ProgressStatus::Normal)
      continue;
    // Only None and Indeterminate get names. Any other non-Normal status shows as "other", which
    // no expected timeline contains.
    const char *name = change.status == ProgressStatus::None            ? "None"
                       : change.status == ProgressStatus::Indeterminate ? "Indeterminate"
                                                                        : "other";
    all.emplace_back(change.order,
                     std::string("progress ") + name + (change.percent ? " with a percent" : ""));
  }
  for (const auto &event : record.emitted)
    all.emplace_back(event.order, event.event + " " + event.payload_json);
  std::sort(all.begin(), all.end());
  std::vector<std::string> lines;
  for (auto &[order, line] : all)
    lines.push_back(std::move(line));
  return lines;
}

// Percents of the Normal changes, in the order they came. A Normal change without a percent shows
// as 999, which breaks the sorted and last-is-100 checks made on this list.
std::vector<std::uint64_t> normal_percents(const HeadlessShell::Record &record) {
  std::vector<std::uint64_t> percents;
  for (const auto &change : record.progress)
    if (change.status == ProgressStatus::Normal)
      percents.push_back(change.percent.value_or(999));
  return percents;
}

std::string event(const std::string &phase, const std::optional<std::string> &message = {}) {
  // Builds the expected emitted line: the event name, a space, then the payload. nlohmann dumps
  // object members in key order (message, phase, version), as update_event_payload's output has
  // them.
  return "qz-app-update " + json{{"message", message ? json(*message) : json(nullptr)},
                                 {"phase", phase},
                                 {"version", kNewVersion}}
                                .dump();
}

std::string offer_message(const std::string &whats_new) {
  // The offer text for 0.6.0 over 0.5.2. whats_new is either empty or starts with "\n\nWhat's
  // new:".
  return std::string("Brindlemar Qel 0.6.0 is available. You have 0.5.2.") + whats_new +
         "\n\nBrindlemar Qel will close, install the update and reopen by itself.";
}

// One CA, one HTTPS server it vouches for and one minisign key, shared by the suite; a runtime
// folder for the log, per test.
class UpdateTaskTest : public ::testing::Test {
protected:
  // Built once for the whole suite. Member order matters: certs and server use dir, and pubkey is
  // read from key. runs and files number the prefixes and the installer files, so each is unique
  // across tests.
  struct Shared {
    TempDir dir;
    TestCertificates certs{dir.path()};
    HttpsServer server{dir.path(), certs.server_cert, certs.server_key};
    MinisignTool key{dir / "key"};
    std::string pubkey = base64_encode(key.public_key_file());
    int runs = 0;
    int files = 0;
  };
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the server, certificates and
  // key outlive every test in the suite.
  static inline Shared *s = nullptr;
  static void SetUpTestSuite() {
    s = new Shared();
    // Every TaskApp built from here on trusts the suite's test CA instead of the system's store.
    TaskApp::s_trusted_roots = s->certs.ca_cert;
  }
  static void TearDownTestSuite() {
    TaskApp::s_trusted_roots.reset();
    delete s;
    s = nullptr;
  }

  // Fixture members are built in declaration order, so the runtime folder exists before
  // BRINDLEMAR_RUNTIME_DIR points at it. They are destroyed in reverse order, and each ScopedEnv
  // restores its variable.
  TempDir m_runtime;
  ScopedEnv m_runtime_env{"BRINDLEMAR_RUNTIME_DIR", m_runtime.path().string()};
  // Unset in every test unless a case sets a channel of its own.
  ScopedEnv m_channel{"BRINDLEMAR_UPDATE_CHANNEL", std::nullopt};
  // A port nothing listens on, until a test starts a backend.
  ScopedEnv m_port{"BRINDLEMAR_OVERLAY_PORT", std::to_string(test::unused_port())};
  // Declared before m_backend_port, so the port variable is restored before the backend it names
  // is destroyed.
  std::unique_ptr<SettingsBackend> m_backend;
  std::optional<ScopedEnv> m_backend_port;

  void start_backend(const std::string &settings, int post_status = 200) {
    // Puts back the fixture's unused port first, so the new ScopedEnv saves that value as its old
    // one and restores it at the end.
    m_backend_port.reset();
    m_backend = std::make_unique<SettingsBackend>(settings, post_status);
    m_backend_port.emplace("BRINDLEMAR_OVERLAY_PORT", m_backend->port());
  }

  // The shell's log under the runtime folder. When the file is missing, the read gives an empty
  // string; that is how "no line at all" is checked.
  std::string log() const { return read_file(m_runtime.path() / "state" / "overlay-shell.log"); }
  // fs::remove on a missing file returns false without throwing, so clearing before any line has
  // been written is fine.
  void clear_log() const { fs::remove(m_runtime.path() / "state" / "overlay-shell.log"); }

  // Each run serves its endpoint and installer under a path prefix of its own.
  static std::string new_prefix() { return "/run" + std::to_string(++s->runs); }
  // Paths the server saw under `prefix`, with the prefix cut off so they compare with kAskedPath
  // and "/installer". Requests made for other runs are left out.
  static std::vector<std::string> asked(const std::string &prefix) {
    std::vector<std::string> paths;
    for (const auto &request : s->server.requests()) {
      const auto path = request["path"].get<std::string>();
      if (path.starts_with(prefix + "/"))
        paths.push_back(path.substr(prefix.size()));
    }
    return paths;
  }
  static void serve(const std::string &path, int status, const std::string &body = "") {
    HttpsServer::Route route;
    route.status = status;
    route.body = body;
    s->server.route(path, route);
  }

  static json updater_settings(const json &endpoints) {
    return {
        {"endpoints", endpoints}, {"pubkey", s->pubkey}, {"windows", {{"installMode", "passive"}}}};
  }

  struct Installer {
    std::string bytes;
    bool content_length = true;
  };
  // Serves under `prefix`, at the configured path, a manifest offering `version` with `notes`
  // and the installer signed for that version (without one, its URL answers 404); gives the
  // configuration's "updater" entry that points at it.
  static json offer(const std::string &prefix, const std::optional<Installer> &installer = {},
                    const std::optional<std::string> &notes = {},
                    const std::string &version = kNewVersion) {
    const std::string installer_path = prefix + "/installer";
    // Without an installer, the text "unused" is signed only so the manifest has a signature.
    // Nothing is routed at installer_path, so the download fails with 404.
    const std::string signed_bytes = installer ? installer->bytes : "unused";
    json manifest = {{"version", version},
                     {"url", s->server.url(installer_path)},
                     {"signature", base64_encode(s->key.sign(signed_bytes, "version:" + version))}};
    if (notes)
      manifest["notes"] = *notes;
    serve(prefix + kAskedPath, 200, manifest.dump());
    if (installer) {
      HttpsServer::Route route;
      // Each installer is written to a new numbered file, so one run never serves another run's
      // bytes.
      route.body_file = s->dir / ("installer-" + std::to_string(++s->files));
      route.content_length = installer->content_length;
      write_file(*route.body_file, installer->bytes);
      s->server.route(installer_path, route);
    }
    // The returned entry points at the configured path with its placeholders. The manifest itself
    // is served at the expanded kAskedPath under the same prefix.
    return updater_settings({s->server.url(prefix + kConfiguredPath)});
  }
};

TEST_F(UpdateTaskTest, TheChannelChoosesTheEndpoints) {
  const std::string not_usable = " is not usable; not checking for updates";
  const struct {
    std::string_view name;
    std::optional<std::string> channel;
    std::vector<std::string> endpoint_paths; // under the run's prefix
    std::optional<std::string> log;          // nothing: no line at all
    std::optional<std::string> asked;        // nothing: no request
    bool component_keeps_the_configured = false;
  } kCases[] = {
      {"unset", std::nullopt, {kConfiguredPath}, std::nullopt, kAskedPath, false},
      {"empty", "", {kConfiguredPath}, std::nullopt, kAskedPath, false},
      {"not text", "st\xff", {kConfiguredPath}, std::nullopt, kAskedPath, false},
      {"capital S",
       "Staging",
       {kConfiguredPath},
       "update channel Staging" + not_usable,
       std::nullopt,
       false},
      {"leading space",
       " staging",
       {kConfiguredPath},
       "update channel  staging" + not_usable,
       std::nullopt,
       false},
      {"another channel",
       "beta",
       {kConfiguredPath},
       "update channel beta" + not_usable,
       std::nullopt,
       false},
      {"staging", "staging", {kConfiguredPath}, "update channel: staging", kStagingPath, false},
      {"\"/updates/\" twice, the first rewritten",
       "staging",
       {"/updates/updates/{{target}}-{{arch}}/latest-qel.json"},
       "update channel: staging",
       "/updates-staging/updates/linux-x86_64/latest-qel.json",
       false},
      {"no \"/updates/\"",
       "staging",
       {"/update/{{target}}-{{arch}}/latest-qel.json"},
       "update channel staging" + not_usable,
       std::nullopt,
       false},
      {"no endpoints", "staging", {}, "update channel staging" + not_usable, std::nullopt, false},
      {"no endpoints and no channel",
       std::nullopt,
       {},
       "updater unavailable: Updater does not have any endpoints set.",
       std::nullopt,
       false},
      {"the rewritten endpoint is not https",
       "staging",
       {"http-endpoint"},
       "update channel staging" + not_usable,
       std::nullopt,
       true},
      {"items that are no text are skipped",
       "staging",
       {"number", kConfiguredPath, "null"},
       "update channel: staging",
       kStagingPath,
       true},
  };
  // Each case gets its own prefix and 204 routes on all three paths it might ask for, so the
  // server's requests show which one was asked. A 204 means no update, so the log holds at most
  // the channel line.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    ScopedEnv channel("BRINDLEMAR_UPDATE_CHANNEL", c.channel);
    const std::string prefix = new_prefix();
    serve(prefix + kAskedPath, 204);
    serve(prefix + kStagingPath, 204);
    serve(prefix + "/updates-staging/updates/linux-x86_64/latest-qel.json", 204);

    json endpoints = json::array();
    for (const auto &path : c.endpoint_paths) {
      // "number", "null" and "http-endpoint" are markers for a non-text item, a null item and a
      // plain http URL to the same server. Any other entry is a path under the prefix.
      if (path == "number")
        endpoints.push_back(7);
      else if (path == "null")
        endpoints.push_back(nullptr);
      else if (path == "http-endpoint")
        endpoints.push_back("http://127.0.0.1:" + std::to_string(s->server.port()) + prefix +
                            kConfiguredPath);
      else
        endpoints.push_back(s->server.url(prefix + path));
    }
    // The component refuses such lists itself; the task reads the configuration on its own.
    std::optional<json> component;
    // In these cases the component gets a valid list so the app can start, while update_task reads
    // the odd list from the configuration.
    if (c.component_keeps_the_configured)
      component = updater_settings({s->server.url(prefix + kConfiguredPath)});
    TaskApp app(updater_settings(endpoints), {}, kQelIdentifier, component);
    // Runs on the test thread and returns once its check is done.
    update_task(app.app());

    EXPECT_EQ(log(), c.log ? log_line(*c.log) : "") << "204 adds no line of its own";
    EXPECT_EQ(asked(prefix),
              c.asked ? std::vector<std::string>{*c.asked} : std::vector<std::string>{});
    // No channel case shows a dialog, whether or not an endpoint was asked.
    EXPECT_TRUE(app.settled_record().dialogs.empty());
  }
}

TEST_F(UpdateTaskTest, NoNewerVersionEndsQuietlyAndAFailedCheckLogsOnce) {
  // auto_update is false, but the backend is never expected to be asked in this test, since no
  // case offers a newer version.
  start_backend(R"({"auto_update":false})");
  const struct {
    std::string_view name;
    std::optional<std::string> version; // nothing: the endpoint answers 500
    std::string log;
  } kCases[] = {
      {"same version", "0.5.2", ""},
      {"lower version", "0.5.1", ""},
      {"check failed", std::nullopt,
       log_line("update check failed: Could not fetch a valid release JSON from the remote")},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const std::string prefix = new_prefix();
    // With no version given, a manifest for 9.9.9 is served and its path is then routed to 500, so
    // the check fails instead.
    json settings = offer(prefix, std::nullopt, std::nullopt, c.version.value_or("9.9.9"));
    if (!c.version)
      serve(prefix + kAskedPath, 500, "{}");
    TaskApp app(settings);
    update_task(app.app());
    EXPECT_EQ(log(), c.log);
    const auto record = app.settled_record();
    EXPECT_TRUE(record.dialogs.empty());
    EXPECT_TRUE(record.emitted.empty());
    EXPECT_TRUE(record.progress.empty());
    // Every case, including the failed one, asks the manifest exactly once.
    EXPECT_EQ(asked(prefix), std::vector<std::string>{kAskedPath});
  }
  // Holds across all three cases, since the backend started once before the loop.
  EXPECT_EQ(m_backend->requests(), 0) << "the settings are read only for a newer version";
}

TEST_F(UpdateTaskTest, OnlyAJsonTrueAutoUpdateSkipsTheOffer) {
  const struct {
    std::string_view name;
    std::string settings;
    bool automatic;
  } kCases[] = {
      {"true", R"({"auto_update":true})", true},
      {"false", R"({"auto_update":false})", false},
      {"the text true", R"({"auto_update":"true"})", false},
      {"the number 1", R"({"auto_update":1})", false},
      {"null document", "null", false},
      {"member missing", R"({"theme":"dark"})", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    // A new backend per case, so each case's settings text is what the task reads.
    start_backend(c.settings);
    const std::string prefix = new_prefix();
    // A Cancel answer is scripted for every case; when the offer is skipped, it is never used.
    TaskApp app(offer(prefix), {ButtonRole::Cancel});
    update_task(app.app());
    const auto record = app.settled_record();
    if (!c.automatic) {
      ASSERT_EQ(record.dialogs.size(), 1u);
      EXPECT_EQ(record.dialogs[0].title, "Update Brindlemar Qel");
      // The offer was declined, so nothing beyond the manifest was asked.
      EXPECT_EQ(log(), log_line("update 0.6.0 offered; user chose not now"));
      EXPECT_EQ(asked(prefix), std::vector<std::string>{kAskedPath});
      continue;
    }
    // Silent: the failure is logged, the progress cleared and the page told; no dialog.
    EXPECT_EQ(log(), log_line("update 0.6.0: downloading (automatically)") +
                         log_line("update 0.6.0: " + kDownload404));
    // No installer is routed, so the automatic download fails with 404. Indeterminate and then
    // None show the progress being set and then cleared around it.
    EXPECT_EQ(timeline(record),
              (std::vector<std::string>{event("downloading"), "progress Indeterminate",
                                        "progress None", event("failed", kDownload404)}));
    EXPECT_TRUE(normal_percents(record).empty());
    EXPECT_TRUE(app.no_dialog_shows());
  }

  // No backend at all: the settings read gives nothing, which counts as off.
  ScopedEnv no_backend("BRINDLEMAR_OVERLAY_PORT", std::to_string(test::unused_port()));
  // With the port pointing where nothing listens, the settings read fails, and auto_update_enabled
  // treats that as off.
  EXPECT_FALSE(auto_update_enabled(fetch_settings(3, 10ms)));
}

TEST_F(UpdateTaskTest, OfferTexts) {
  // 590 letters, 20 spaces and "tail" make 614 characters, over the 600-character limit. The cut
  // falls inside the spaces, which are then trimmed, leaving the 590 letters and "...".
  const std::string long_notes = std::string(590, 'n') + std::string(20, ' ') + "tail";
  const struct {
    std::string_view name;
    std::optional<std::string> notes;
    std::string whats_new;
  } kCases[] = {
      {"no notes", std::nullopt, ""},
      {"white space only", " \n\t\xE3\x80\x80 \n", ""},
      {"blank lines around", "\n\n  Faster start.\n\nFewer crashes.\n\n\n",
       "\n\nWhat's new:\nFaster start.\n\nFewer crashes."},
      {"over 600 characters", "\n" + long_notes,
       "\n\nWhat's new:\n" + std::string(590, 'n') + "..."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    const UpdateOffer offer = update_offer("Brindlemar Qel", kNewVersion, kRunningVersion, c.notes);
    EXPECT_EQ(offer.title, "Update Brindlemar Qel");
    EXPECT_EQ(offer.message, offer_message(c.whats_new));
  }
  // Only the product name and the two versions change the text.
  EXPECT_EQ(update_offer("Brindlemar", "1.0.0", "0.9.0", std::nullopt).message,
            "Brindlemar 1.0.0 is available. You have 0.9.0.\n\nBrindlemar will close, install "
            "the update and reopen by itself.");

  // The dialog as the task shows it: the update's notes, information kind, the three roles.
  start_backend(R"({"auto_update":false})");
  // Notes with leading spaces and a trailing line feed appear trimmed in the dialog.
  TaskApp qel(offer(new_prefix(), std::nullopt, "  Faster start.\n"), {ButtonRole::Cancel});
  update_task(qel.app());
  auto dialogs = qel.settled_record().dialogs;
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update Brindlemar Qel");
  EXPECT_EQ(dialogs[0].message, offer_message("\n\nWhat's new:\nFaster start."));
  EXPECT_EQ(dialogs[0].kind, MessageKind::Info);
  ASSERT_EQ(dialogs[0].buttons.size(), 3u);
  EXPECT_EQ(dialogs[0].buttons[0].role, ButtonRole::Yes);
  EXPECT_EQ(dialogs[0].buttons[0].custom_label, "Update now");
  EXPECT_EQ(dialogs[0].buttons[1].role, ButtonRole::No);
  EXPECT_EQ(dialogs[0].buttons[1].custom_label, "Always update automatically");
  EXPECT_EQ(dialogs[0].buttons[2].role, ButtonRole::Cancel);
  EXPECT_EQ(dialogs[0].buttons[2].custom_label, "Not now");

  // Another identifier gives the name "Brindlemar" in both title and message, even though TaskApp
  // always sets the package name to "Brindlemar Qel".
  TaskApp full(offer(new_prefix()), {ButtonRole::Cancel}, "com.brindlemar.overlay");
  update_task(full.app());
  dialogs = full.settled_record().dialogs;
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update Brindlemar");
  EXPECT_TRUE(dialogs[0].message.starts_with("Brindlemar 0.6.0 is available."))
      << dialogs[0].message;
}

TEST_F(UpdateTaskTest, EachAnswerOfTheOffer) {
  const std::string downloading = log_line("update 0.6.0: downloading (user chose to update)");
  const std::string failed = log_line("update 0.6.0: " + kDownload404);
  const std::string not_now = log_line("update 0.6.0 offered; user chose not now");
  const struct {
    std::string_view name;
    HeadlessShell::DialogScript answer;
    int post_status;
    std::string log;
    bool posted;
  } kCases[] = {
      {"update now", ButtonRole::Yes, 200, downloading + failed, false},
      {"always, saved", ButtonRole::No, 200, downloading + failed, true},
      {"always, not saved", ButtonRole::No, 500,
       log_line("could not save auto_update; installing this one anyway") + downloading + failed,
       true},
      {"not now", ButtonRole::Cancel, 200, not_now, false},
      {"dismissed", std::nullopt, 200, not_now, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    // A POST status of 500 makes saving auto_update fail; the log then shows the install going
    // ahead anyway.
    start_backend(R"({"auto_update":false})", c.post_status);
    const std::string prefix = new_prefix();
    // The second answer closes the failure dialog of a download that went ahead.
    TaskApp app(offer(prefix), {c.answer, ButtonRole::Cancel});
    update_task(app.app());
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(m_backend->posted(), c.posted ? std::vector<std::string>{R"({"auto_update":true})"}
                                            : std::vector<std::string>{});
    // Only not now and dismissed give the not_now log, so a log different from it marks a case
    // whose download went ahead.
    const bool went_ahead = c.log != not_now;
    const std::vector<std::string> expected_asked =
        went_ahead ? std::vector<std::string>{kAskedPath, "/installer"}
                   : std::vector<std::string>{kAskedPath};
    // A download that went ahead also asked for the installer, which answered 404.
    EXPECT_EQ(asked(prefix), expected_asked);
    // After the user's own choice, also "always", a failure shows its dialog.
    const auto record = app.record_with_dialogs(went_ahead ? 2 : 1);
    ASSERT_EQ(record.dialogs.size(), went_ahead ? 2u : 1u);
    // The first dialog is the offer; the second is the failure dialog that the scripted Cancel
    // closes.
    if (went_ahead) {
      EXPECT_EQ(record.dialogs[1].title, "Brindlemar Qel update didn't install");
    }
  }
}

TEST_F(UpdateTaskTest, AnOfferThatNeverGetsAnAnswerCountsAsNotNow) {
  start_backend(R"({"auto_update":false})");
  const std::string prefix = new_prefix();
  TaskApp app(offer(prefix)); // no scripted answer: the dialog waits
  // No answer is scripted, so update_task blocks on the dialog. It runs on another thread while
  // this thread waits for the dialog to appear.
  auto task = std::async(std::launch::async, [&] { update_task(app.app()); });
  ASSERT_TRUE(eventually([&] { return app.shell().record().dialogs.size() == 1; }));
  // Ending the loop with the dialog still open must let the task return; its answer then counts as
  // not now.
  app.app().exit(0); // the loop ends with the dialog still open
  // A task still blocked after 20 s fails the assertion, and the log and request checks are not
  // reached.
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log(), log_line("update 0.6.0 offered; user chose not now"));
  EXPECT_EQ(asked(prefix), std::vector<std::string>{kAskedPath});
}

// Yes maps to UpdateNow and No to AlwaysUpdate. Custom labels must match exactly. Every other
// role, label or error maps to NotNow.
TEST_F(UpdateTaskTest, OfferAnswerMapping) {
  const struct {
    std::string_view name;
    Result<DialogAnswer> answer;
    UpdateOfferAnswer expected;
  } kCases[] = {
      {"Update now", DialogAnswer::custom("Update now"), UpdateOfferAnswer::UpdateNow},
      {"yes role", DialogAnswer{DialogAnswer::Kind::Yes, {}}, UpdateOfferAnswer::UpdateNow},
      {"Always", DialogAnswer::custom("Always update automatically"),
       UpdateOfferAnswer::AlwaysUpdate},
      {"no role", DialogAnswer{DialogAnswer::Kind::No, {}}, UpdateOfferAnswer::AlwaysUpdate},
      {"Not now", DialogAnswer::custom("Not now"), UpdateOfferAnswer::NotNow},
      {"labels compared byte for byte", DialogAnswer::custom("update now"),
       UpdateOfferAnswer::NotNow},
      {"label with a trailing space", DialogAnswer::custom("Update now "),
       UpdateOfferAnswer::NotNow},
      {"ok role", DialogAnswer{DialogAnswer::Kind::Ok, {}}, UpdateOfferAnswer::NotNow},
      {"cancel role", DialogAnswer{DialogAnswer::Kind::Cancel, {}}, UpdateOfferAnswer::NotNow},
      {"no answer", make_error("the event loop has ended"), UpdateOfferAnswer::NotNow},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer_answer(c.answer), c.expected);
  }
}

TEST_F(UpdateTaskTest, AFailedDownloadIsReportedWithTheDownloadsPageDialog) {
  const std::string host = build_settings::kDownloadsHost;
  const struct {
    std::string_view name;
    std::string identifier;
    HeadlessShell::DialogScript answer;
    std::vector<std::string> opened;
  } kCases[] = {
      {"open the downloads page", kQelIdentifier, ButtonRole::Ok, {"https://" + host + "/"}},
      {"close", kQelIdentifier, ButtonRole::Cancel, {}},
      {"dismissed", kQelIdentifier, std::nullopt, {}},
      {"another edition's name", "com.brindlemar.overlay", ButtonRole::Cancel, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    start_backend(R"({"auto_update":false})");
    // The first answer accepts the offer, so the download starts and fails with 404. The second
    // answers the failure dialog.
    TaskApp app(offer(new_prefix()), {ButtonRole::Yes, c.answer}, c.identifier);
    update_task(app.app());
    EXPECT_EQ(log(), log_line("update 0.6.0: downloading (user chose to update)") +
                         log_line("update 0.6.0: " + kDownload404));
    const auto record = app.record_with_dialogs(2);
    EXPECT_EQ(timeline(record),
              (std::vector<std::string>{event("downloading"), "progress Indeterminate",
                                        "progress None", event("failed", kDownload404)}));

    ASSERT_EQ(record.dialogs.size(), 2u);
    const DialogRequest &failure = record.dialogs[1];
    // The product name in the failure dialog follows the identifier, as the offer's name does.
    const std::string name = c.identifier == kQelIdentifier ? "Brindlemar Qel" : "Brindlemar";
    EXPECT_EQ(failure.title, name + " update didn't install");
    EXPECT_EQ(failure.message,
              name + " couldn't update to 0.6.0: " + kDownload404 +
                  ".\n\nNothing has changed: you are still on 0.5.2. You can install the new "
                  "version yourself from " +
                  host + ".");
    EXPECT_EQ(failure.kind, MessageKind::Info);
    ASSERT_EQ(failure.buttons.size(), 2u);
    EXPECT_EQ(failure.buttons[0].role, ButtonRole::Ok);
    EXPECT_EQ(failure.buttons[0].custom_label, "Open downloads page");
    EXPECT_EQ(failure.buttons[1].role, ButtonRole::Cancel);
    EXPECT_EQ(failure.buttons[1].custom_label, "Close");

    if (!c.opened.empty()) {
      // Ok opens the downloads page. The opening arrives from another thread, so it is waited for.
      EXPECT_TRUE(eventually([&] { return !app.shell().record().opened_urls.empty(); }));
    }
    std::this_thread::sleep_for(200ms); // a second or an unwanted opening would show by now
    EXPECT_EQ(app.shell().record().opened_urls, c.opened);
  }
}

TEST_F(UpdateTaskTest, DownloadProgressThenAnInstallerOfNeitherKind) {
  start_backend(R"({"auto_update":true})");
  // Large enough to arrive in many pieces; not a program this system can start.
  std::string text_file;
  // Grows the text to at least 700 KiB. Each line ends with the size so far, so no two lines are
  // alike.
  while (text_file.size() < 700 * 1024)
    text_file += "release notes, not an installer " + std::to_string(text_file.size()) + "\n";
  // The signed file downloads, and installing it then fails because the file is not an installer.
  const std::string failed = "installing it failed (invalid updater binary format)";
  const struct {
    std::string_view name;
    Installer installer;
    bool percents;
  } kCases[] = {
      {"with Content-Length", {text_file, true}, true},
      {"without Content-Length", {text_file, false}, false},
      {"Content-Length 0", {"", true}, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    clear_log();
    // auto_update is true, so no offer is shown and the installer is downloaded automatically.
    TaskApp app(offer(new_prefix(), c.installer));
    update_task(app.app());
    EXPECT_EQ(log(), log_line("update 0.6.0: downloading (automatically)") +
                         log_line("update 0.6.0: " + failed));
    const auto record = app.settled_record();
    // Progress goes Indeterminate again once installing starts, and None once it fails.
    EXPECT_EQ(timeline(record),
              (std::vector<std::string>{event("downloading"), "progress Indeterminate",
                                        event("installing"), "progress Indeterminate",
                                        "progress None", event("failed", failed)}));
    EXPECT_TRUE(app.no_dialog_shows()) << "installed automatically: a failure is silent";
    const auto percents = normal_percents(record);
    // Without Content-Length, or with a length of 0, there is no total to work a percent from.
    if (!c.percents) {
      EXPECT_TRUE(percents.empty());
      continue;
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // adjacent_find looks for two equal neighbours; finding none means no percent was sent twice.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end())
        << "a percent is sent once";
    EXPECT_EQ(percents.back(), 100u);
    // Every Normal state comes between the download's start and the install.
    const auto installing =
        std::find_if(record.emitted.begin(), record.emitted.end(), [](const auto &e) {
          return e.payload_json.find("installing") != std::string::npos;
        });
    ASSERT_NE(installing, record.emitted.end());
    for (const auto &change : record.progress) {
      if (change.status == ProgressStatus::Normal) {
        EXPECT_LT(change.order, installing->order);
      }
    }
  }
}

// The percent is the floor of bytes so far times 100 over the total, capped at 100, and is given
// only when it differs from the last one sent. For example, 999 of 1000 gives 99 and one more byte
// gives 100. Three pieces of 1 give 0 once. 1800 of 1000 stays at 100, and is not sent again.
TEST(DownloadProgress, SendsEachWholePercentOnce) {
  using Pieces = std::vector<std::uint64_t>;
  const struct {
    std::string_view name;
    Pieces pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> sent;
  } kCases[] = {
      {"ten pieces of 100 of 1,000",
       Pieces(10, 100),
       1000,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"no total", Pieces(10, 100), std::nullopt, {}},
      {"total 0", Pieces(3, 100), 0, {}},
      {"small pieces repeat a percent", Pieces(3, 1), 1000, {0}},
      {"more than announced stops at 100", {600, 600, 600}, 1000, {60, 100}},
      {"rounded down", {999, 1}, 1000, {99, 100}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    DownloadProgress progress;
    std::vector<std::uint64_t> sent;
    for (auto piece : c.pieces)
      if (auto percent = progress.add(piece, c.total))
        sent.push_back(*percent);
    EXPECT_EQ(sent, c.sent);
  }
}

// Gives the exit code of a child that ends within `limit`; kills it and gives nothing otherwise.
std::optional<int> run_child(const std::vector<std::string> &args, std::chrono::seconds limit) {
  // argv needs mutable char pointers, so the strings are copied and their buffers used. The copy
  // must outlive the spawn.
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (auto &arg : copy)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as the program's path, without a PATH search. It passes on this
  // process's environment, so the variables the test set with ScopedEnv reach the child.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 20 ms with WNOHANG; waitpid returns 0 while the child still runs.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A death by signal is reported as 128 plus the signal number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A packaged backend that reads {"auto_update": true} to whoever asks, and whose port stays
// taken for a second after it is killed: a helper process holds the listening socket on, as a
// backend slow to let its port go would. It ends with the shell that started it.
constexpr const char *kSlowToFreeBackend = R"(#!/usr/bin/python3
import http.server, os, threading, time

class Settings(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"auto_update": true}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

shell = os.getppid()
server = http.server.HTTPServer(("127.0.0.1", int(os.environ["BRINDLEMAR_SERVER_PORT"])), Settings)
backend = os.getpid()
if os.fork() == 0:
    while os.getppid() == backend:
        time.sleep(0.02)
    time.sleep(1)
    os._exit(0)

def end_with_the_shell():
    while os.getppid() == shell:
        time.sleep(0.1)
    os._exit(0)

threading.Thread(target=end_with_the_shell, daemon=True).start()
server.serve_forever()
)";

// The whole program on the headless shell (tests/update_task_probe.cpp): a successful install
// stops the backend and waits for its port before the installer starts, and the process ends
// with 0 without a restart.
TEST_F(UpdateTaskTest, ASuccessfulInstallStopsTheBackendFirstAndEndsTheProcess) {
  // Holds the installer's record, the packaged backend and, through TMPDIR, the child's temporary
  // files.
  TempDir dir;
  const std::string port = std::to_string(test::unused_port());
  // The child inherits this port, and the installer script checks the same variable to see whether
  // something still listens there.
  ScopedEnv overlay_port("BRINDLEMAR_OVERLAY_PORT", port);
  ScopedEnv tmp("TMPDIR", dir.path().string());

  const fs::path record = dir / "installer-record";
  // The script records its arguments and whether the port still accepts a connection. It writes to
  // a .part file and then renames it, so the record appears whole and is never read half written.
  const std::string installer =
      "#!/bin/bash\n"
      "if (exec 3<>/dev/tcp/127.0.0.1/$BRINDLEMAR_OVERLAY_PORT) 2>/dev/null; then port=taken; "
      "else port=free; fi\n"
      "printf '%s\\n' \"$*\" \"$port\" > '" +
      record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n";
  const json settings = offer(new_prefix(), Installer{installer, true});

  // The probe is given the resources folder, and the headless shell launches the backend from
  // backend/brindlemar-backend under it.
  const fs::path backend = dir / "resources" / "backend" / "brindlemar-backend";
  fs::create_directories(backend.parent_path());
  write_file(backend, kSlowToFreeBackend);
  // owner_all includes execute, so the script can be started directly through its shebang line.
  fs::permissions(backend, fs::perms::owner_all);

  const auto code =
      run_child({BRINDLEMAR_UPDATE_TASK_PROBE, settings["endpoints"][0].get<std::string>(),
                 s->pubkey, (dir / "resources").string(), s->certs.ca_cert.string()},
                60s);
  // Exit code 0 means the process ended after the hand-over, without a restart. The log is printed
  // when the assertion fails.
  ASSERT_EQ(code, 0) << log();
  // The installer may still be running when the probe exits, so the record is waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  // "/P /UPDATE" are the installer's arguments. "free" shows the port had been released before the
  // installer started, although the backend's helper holds it for a second after the backend ends.
  EXPECT_EQ(read_file(record), "/P /UPDATE\nfree\n");
  // Set-up's own lines (the port is not one the page's grants cover) come first.
  const std::string text = log();
  const std::string update_lines =
      text.substr(std::min(text.find("[overlay-shell] update "), text.size()));
  // Only the downloading line may follow the set-up lines, with no line for the installed version
  // after it.
  EXPECT_EQ(update_lines, log_line("update 0.6.0: downloading (automatically)"))
      << "nothing after the hand-over, in particular no \"" << format_installed_line(kNewVersion)
      << "\"";
}

} // namespace
} // namespace brindlemar
