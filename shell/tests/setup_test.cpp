/*
 * Tests the shell's start-up in two layers. The first covers pure helpers: reading a running
 * backend's health reply, choosing and wording the can't-start dialog, warning about a port the
 * grants do not cover, and filtering downloads. The second runs the real setup_app on a headless
 * shell through run_setup, which assembles the application as main does. run_setup can run a
 * Beside thread next to the hook, and it records the dialogs, the windows and the child Sidecar
 * holds. Loopback servers act as a backend already on the port, and packaged shell or Python
 * scripts act as one the shell launches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "backend_test_support.h"
#include "config/app_context_builder.h"
#include "config/capability.h"
#include "config/embedded_config.h"
#include "config/permission_catalogue.h"
#include "loopback_server.h"
#include "platform/dialog.h"
#include "platform/opener.h"
#include "platform/updater.h"
#include "src/main/local_http.h"
#include "src/main/setup.h"
#include "src/main/sidecar.h"

namespace brindlemar {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScopedEnv;
using test::ServerConnection;
using test::TempDir;

// The product's health retries and port wait without their pauses.
constexpr HealthRetry kQuickRetry{kHealthRetry.tries, 1ms, kHealthRetry.budget};
// Keeps the product's try counts but pauses only 1 ms. The product's port wait of 50 tries at 200
// ms (10 s) then runs out in about 50 ms.
constexpr SetupSchedule kQuick{{kBackendPortWait.tries, 1ms}, kQuickRetry};
// A port wait that outlasts any helper thread of the test, however busy the machine.
constexpr SetupSchedule kPatientSetup{{30000, 1ms}, kQuickRetry};

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

// A bare HTTP/1.0 reply with no Content-Length, so the body runs to the end of the stream. The
// status is a parameter because a 500 reply is judged by its body all the same.
std::string health_reply(std::string_view body, int status = 200) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
         std::string(body);
}

TEST(ReadRunningInstance, ReadsBuildByTheRules) {
  // About 140,000 bytes of nested brackets follow a well-formed build object. The expected nullopt
  // shows that input nested too deeply is refused whole, not answered with the build already read.
  const std::string too_deep = R"({"build":{"edition":"qel"},"x":)" + std::string(70'000, '[') +
                               std::string(70'000, ']') + "}";
  const struct {
    const char *name;
    const char *body;
    std::optional<RunningInstance> expected;
  } kCases[] = {
      {"edition and version", R"({"build":{"edition":"qel","version":"0.5.2"}})",
       RunningInstance{"qel", "0.5.2"}},
      {"white space around", " \n{\"build\":{\"edition\":\"full\"}}\t ",
       RunningInstance{"full", {}}},
      {"build without edition", R"({"build":{"version":"1.0.0"}})",
       RunningInstance{"full", "1.0.0"}},
      {"non-text edition", R"({"build":{"edition":7,"version":""}})", RunningInstance{"full", ""}},
      {"non-text version", R"({"build":{"edition":"qel","version":5}})",
       RunningInstance{"qel", {}}},
      {"build not an object", R"({"build":"x"})", RunningInstance{"full", {}}},
      {"no build", R"({"status":"ok"})", std::nullopt},
      {"not an object", R"([{"build":{}}])", std::nullopt},
      {"two JSON values", R"({"build":{}} {})", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"empty", "", std::nullopt},
      {"nested too deeply", too_deep.c_str(), std::nullopt},
  };
  // By the table, a missing or non-text edition reads as "full" and a non-text version reads as
  // absent. Only a missing build key, a top level that is not one object, or text that is not JSON
  // gives nullopt.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto running = read_running_instance(c.body);
    // Stops the case before c.expected is dereferenced when only one side has a value.
    ASSERT_EQ(running.has_value(), c.expected.has_value());
    if (running) {
      EXPECT_EQ(running->edition, c.expected->edition);
      EXPECT_EQ(running->version, c.expected->version);
    }
  }
}

TEST(CantStartDialog, DecisionTableAndTexts) {
  const std::string other_edition =
      "Brindlemar is already running.\n\nBrindlemar Qel and Brindlemar cannot run at the same "
      "time. Close Brindlemar first, then open Brindlemar Qel again.";
  const std::string other_version =
      "Brindlemar Qel v0.5.2 is already running.\n\nThis is Brindlemar Qel 0.5.2. Two versions "
      "cannot share the port they both use, and the running one would answer for this window. "
      "Close Brindlemar Qel v0.5.2 first, then open this one again.";
  const struct {
    const char *name;
    RunningInstance running;
    std::optional<std::string> message;
  } kCases[] = {
      {"other edition", {"full", "0.5.2"}, other_edition},
      {"unknown edition is named Brindlemar", {"pro", std::nullopt}, other_edition},
      {"same edition without version", {"qel", std::nullopt}, std::nullopt},
      {"same edition and version", {"qel", "0.5.2"}, std::nullopt},
      {"version with a leading v", {"qel", "v0.5.2"}, other_version},
  };
  // The shell here is qel 0.5.2. A dialog appears when the edition differs, or when the version
  // text differs. An unknown edition is named plain Brindlemar, a missing version counts as the
  // same, and "v0.5.2" is a different text with no leading v stripped.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto dialog = cant_start_dialog(c.running, "qel", "0.5.2");
    ASSERT_EQ(dialog.has_value(), c.message.has_value());
    if (dialog) {
      EXPECT_EQ(dialog->title, "Brindlemar Qel can't start");
      EXPECT_EQ(dialog->message, *c.message);
    }
  }
  // A version text longer than any of the product's is cut, in whole characters, before any
  // dialog lays it out; it is still compared whole.
  const struct {
    const char *name;
    std::string version;
    std::string shown;
  } kLong[] = {
      {"a megabyte", std::string(1'000'000, '7'), std::string(64, '7') + "\u2026"},
      {"two-byte characters", repeat("\u00e9", 65), repeat("\u00e9", 64) + "\u2026"},
      {"64 characters are shown whole", repeat("\u00e9", 64), repeat("\u00e9", 64)},
  };
  // The shown version is cut to 64 characters plus an ellipsis. For 65 copies of é (130 bytes), 64
  // copies (128 bytes) are kept, so the cut counts characters, not bytes. Exactly 64 characters
  // get no ellipsis.
  for (const auto &c : kLong) {
    SCOPED_TRACE(c.name);
    auto dialog = cant_start_dialog({"qel", c.version}, "qel", "0.5.2");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->message,
              "Brindlemar Qel " + c.shown +
                  " is already running.\n\nThis is Brindlemar Qel 0.5.2. "
                  "Two versions cannot share the port they both use, and the running one would "
                  "answer for this window. Close Brindlemar Qel " +
                  c.shown + " first, then open this one again.");
  }
  // "0.5.2" plus 100 spaces is 105 characters. The expected text shows the spaces dropped before
  // the ellipsis, leaving "0.5.2…", yet a dialog still appears because the comparison uses the
  // whole 105-character text.
  auto padded = cant_start_dialog({"qel", "0.5.2" + std::string(100, ' ')}, "qel", "0.5.2");
  ASSERT_TRUE(padded) << "a longer text is another version, whatever its cut shows";
  EXPECT_EQ(padded->message.rfind("Brindlemar Qel 0.5.2\u2026 is already running.", 0), 0u);

  // A full shell meeting a qel backend names itself Brindlemar and the other Brindlemar Qel.
  auto full = cant_start_dialog({"qel", "0.5.2"}, "full", "0.5.2");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Brindlemar can't start");
  EXPECT_EQ(full->message.rfind("Brindlemar Qel is already running.\n\n", 0), 0u);
}

TEST(UngrantedPortLine, OnlyForAPortTheGrantsDoNotCover) {
  // The grants come from the product's own permission catalogue, so the expected line lists its
  // real patterns for ports 8420 and 8421.
  const auto capability = build_resolved_capability(build_permission_catalogue());
  ASSERT_TRUE(capability.ok()) << capability.error_text();
  const struct {
    std::string_view port;
    bool warned;
  } kCases[] = {{"8420", false}, {"8421", false}, {"08421", false}, {"24680", true}, {"80", true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.port);
    const auto url = Url::parse("http://127.0.0.1:" + std::string(c.port) + "/overlay");
    ASSERT_TRUE(url);
    const auto line = ungranted_port_line(*capability, *url, c.port);
    ASSERT_EQ(line.has_value(), c.warned);
    if (line) {
      EXPECT_EQ(*line, "BRINDLEMAR_OVERLAY_PORT is \"" + std::string(c.port) +
                           "\", but the page's commands are granted only to pages under "
                           "http://127.0.0.1:8420/*, http://127.0.0.1:8421/*: on this port the "
                           "page cannot resize, move or close its window");
    }
  }
}

// Pins the product's schedules: 50 tries at 200 ms make the ten-second backend wait, and 25 at 200
// ms the five-second wait for a free port.
TEST(PortSchedules, TheProductWaitsTenSecondsForItsBackendAndFiveForThePortToBeFree) {
  EXPECT_EQ(kBackendPortWait.tries, 50);
  EXPECT_EQ(kBackendPortWait.pause, 200ms);
  EXPECT_EQ(kPortFreeWait.tries, 25);
  EXPECT_EQ(kPortFreeWait.pause, 200ms);
}

TEST(GuardDownload, OnlyTheOverlayPortOnLoopback) {
  const struct {
    const char *name;
    const char *port_text;
    const char *url;
    bool allowed;
  } kCases[] = {
      {"overlay port", "8420", "http://127.0.0.1:8420/export/run.csv", true},
      {"any scheme and path", "8420", "https://127.0.0.1:8420/x?y#z", true},
      {"localhost", "8420", "http://localhost:8420/file", false},
      {"no port", "8420", "http://127.0.0.1/file", false},
      {"default port named", "80", "http://127.0.0.1:80/file", true},
      {"default port left out", "80", "http://127.0.0.1/file", true},
      {"another scheme's default port", "80", "https://127.0.0.1/file", false},
      {"another port", "8420", "http://127.0.0.1:8421/file", false},
      {"blob", "8420", "blob:http://127.0.0.1:8420/0f5e", false},
      {"data", "8420", "data:text/plain,hello", false},
      {"port text with a leading zero", "08420", "http://127.0.0.1:8420/file", true},
      {"port text that is no port", "abc", "http://127.0.0.1/file", false},
      {"not a URL", "8420", "::", false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own port text, and results differ per case, so guard_download goes by the
    // environment's value at the time of the call.
    ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", c.port_text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(guard_download({DownloadEvent::Kind::Requested, c.url, false}), c.allowed);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each blocked download writes exactly one line naming its URL; an allowed one writes nothing.
    EXPECT_EQ(err, c.allowed
                       ? ""
                       : std::string("Brindlemar: blocked download from unexpected origin: ") +
                             c.url + "\n");
  }
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", "8420");
  // A Finished event passes even for a data URL, which a Requested event would have blocked.
  EXPECT_TRUE(guard_download({DownloadEvent::Kind::Finished, "data:text/plain,x", true}));
}

// One run of the real setup hook on the headless shell, as main assembles the application.
struct SetupRun {
  // Holds the exit code builder.run returned, or the error that stopped the run before or during
  // setup.
  Result<int> code = make_error("not run");
  // The headless shell's record of dialogs and windows, copied inside the hook before the overlay
  // window is destroyed.
  HeadlessShell::Record record;
  std::optional<std::uint32_t> child; // what Sidecar held after setup
};

// Runs beside the setup hook on a thread of its own; `done` turns true when the hook returns.
using Beside = std::function<void(const AppHandle &app, const std::atomic<bool> &done)>;

// Builds the application as main does, with the given resource folder, scripted dialog answers,
// schedule, Beside thread and optional window-creation error. It then runs it to the end and
// returns what happened.
SetupRun run_setup(std::optional<std::filesystem::path> resource_dir,
                   std::vector<HeadlessShell::DialogScript> answers = {},
                   const SetupSchedule &schedule = {kBackendPortWait, kQuickRetry},
                   Beside beside = {}, std::optional<std::string> window_error = std::nullopt) {
  SetupRun run;
  std::optional<AppHandle> tasks;
  HeadlessShell::Options options;
  options.resource_dir = std::move(resource_dir);
  options.create_window_error = std::move(window_error);
  // The shell is owned by the unique_ptr handed to builder.run. The raw pointer stays usable
  // inside the hook, which runs before run returns.
  auto owned = std::make_unique<HeadlessShell>(options);
  HeadlessShell *shell = owned.get();
  // Answers are queued before the run starts, so they are in place for any dialog setup shows.
  for (const auto &answer : answers)
    shell->script_dialog(answer);
  AppBuilder builder;
  builder.plugin(UpdaterComponent::plugin(updater_limits()))
      .plugin(DialogComponent::plugin())
      .plugin(OpenerComponent::plugin(true))
      .manage<Sidecar>()
      .on_window_event(on_overlay_window_event)
      .setup([&](const AppHandle &app) -> Result<void> {
        // returned flips only after setup_app returns, and the helper is joined before anything is
        // read. So whatever the helper does happens before the record is copied and before the
        // overlay is destroyed.
        std::atomic<bool> returned{false};
        std::thread helper;
        if (beside)
          helper = std::thread([&] { beside(app, returned); });
        // The code under test, with the given schedule in place of the product's pauses where a
        // test asks.
        auto done = setup_app(app, schedule);
        returned = true;
        if (helper.joinable())
          helper.join();
        run.record = shell->record();
        (void)app.state<Sidecar>()->with_child([&](std::optional<ChildProcess> &child) {
          if (child)
            run.child = child->id();
        });
        // Kept so the run's background tasks can be waited for after builder.run returns.
        tasks = app;
        // Only a successful setup that made an overlay has a window to destroy; on the dialog path
        // and on errors nothing is destroyed here.
        if (done && app.window("overlay"))
          shell->destroy_window("overlay"); // kills the child, ends the loop with 0
        // A setup error is returned from the hook, and builder.run passes it on: the window-error
        // case expects its exact text in run.code.
        return done;
      });
  auto context = build_app_context(embedded_page_assets(), *owned);
  // A context that fails to build is reported as the run's error, and the application never runs.
  if (!context) {
    run.code = context.error();
    return run;
  }
  run.code = std::move(builder).run(std::move(context.value()), std::move(owned));
  // The update task reads the environment and the log folder, which the test is about to change.
  if (tasks) {
    // Fails the case if the tasks are still running after 30 s.
    EXPECT_TRUE(tasks->wait_for_tasks(30s));
  }
  return run;
}

// Declaration order matters: m_runtime is constructed before m_runtime_env reads its path. Each
// case gets a fresh runtime folder, with the update channel set to "off".
class SetupAppTest : public testing::Test {
protected:
  TempDir m_runtime;
  ScopedEnv m_runtime_env{"BRINDLEMAR_RUNTIME_DIR", m_runtime.path().string()};
  ScopedEnv m_channel{"BRINDLEMAR_UPDATE_CHANNEL", "off"};

  // The shell's log file under the runtime folder's state directory, compared whole by most cases
  // below.
  std::string log() const {
    return test::read_file(m_runtime.path() / "state" / "overlay-shell.log");
  }
};

// On the dialog path the run still exits with 0, writes nothing to standard error or the log, and
// shows one warning dialog with no buttons. It makes no window and holds no child.
TEST_F(SetupAppTest, OtherEditionOrVersionShowsTheDialogAndExitsWithoutAWindow) {
  const struct {
    const char *name;
    std::string reply;
    std::string headline;
  } kCases[] = {
      {"full backend", health_reply(R"({"build":{"edition":"full","version":"0.5.2"}})"),
       "Brindlemar is already running."},
      {"other version", health_reply(R"({"build":{"edition":"qel","version":"0.6.0"}})"),
       "Brindlemar Qel 0.6.0 is already running."},
      {"status 500 is judged alike", health_reply(R"({"build":{"edition":"x"}})", 500),
       "Brindlemar is already running."},
      {"a megabyte of version",
       health_reply(R"({"build":{"edition":"qel","version":")" + std::string(1'000'000, 'x') +
                    "\"}}"),
       "Brindlemar Qel " + std::string(64, 'x') + "\u2026 is already running."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port, which then becomes the overlay port through the
    // environment.
    auto server = LoopbackServer::replying(0, {c.reply});
    ASSERT_TRUE(server);
    ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
    // Removing the log makes each case's log check start empty.
    std::filesystem::remove(m_runtime.path() / "state" / "overlay-shell.log");
    testing::internal::CaptureStderr();
    // One OK answer is scripted for the single dialog the case expects.
    SetupRun run = run_setup(std::nullopt, {ButtonRole::Ok});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.code.ok()) << run.code.error_text();
    EXPECT_EQ(*run.code, 0);
    // The port is none the grants cover, but no window opens on it to say so about.
    EXPECT_EQ(err, "");
    EXPECT_EQ(log(), "");
    ASSERT_EQ(run.record.dialogs.size(), 1u);
    EXPECT_EQ(run.record.dialogs[0].title, "Brindlemar Qel can't start");
    EXPECT_EQ(run.record.dialogs[0].kind, MessageKind::Warning);
    EXPECT_TRUE(run.record.dialogs[0].buttons.empty());
    EXPECT_EQ(run.record.dialogs[0].message.rfind(c.headline + "\n\n", 0), 0u);
    EXPECT_TRUE(run.record.windows_created.empty());
    EXPECT_FALSE(run.child);
    // The server saw one connection in all. A port probe after the health request would have made
    // a second.
    EXPECT_EQ(server->settled_accepts(1), 1); // the health request only: no port probe
  }
}

TEST_F(SetupAppTest, ARunningBackendThatMayBeSharedIsReused) {
  const struct {
    const char *name;
    std::string reply;
    int connections;
  } kCases[] = {
      // The health request and one port probe, no wait.
      {"same version", health_reply(R"({"build":{"edition":"qel","version":"0.5.2"}})"), 2},
      {"no version", health_reply(R"({"build":{"edition":"qel"}})"), 2},
      // No usable reply: asked again as often as the schedule says, then shared all the same.
      {"not HTTP", "SSH-2.0-something\r\n", 2 + kHealthRetry.tries},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackServer::replying(0, {c.reply});
    ASSERT_TRUE(server);
    ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
    SetupRun run = run_setup(std::nullopt);
    ASSERT_TRUE(run.code.ok()) << run.code.error_text();
    EXPECT_EQ(*run.code, 0);
    EXPECT_TRUE(run.record.dialogs.empty());
    EXPECT_FALSE(run.child); // nothing launched, nothing held
    ASSERT_EQ(run.record.windows_created.size(), 1u);
    // The probe that finds the port in use is what lets the shell share the backend instead of
    // launching one.
    EXPECT_EQ(server->settled_accepts(c.connections), c.connections);
  }
}

TEST_F(SetupAppTest, ASlowFirstAnswerIsAskedForAgainBeforeTheListenerIsShared) {
  // A backend of another version that is still busy: its first answer comes only after the
  // shell has given up on it; later ones come at once.
  const std::string reply = health_reply(R"({"build":{"edition":"qel","version":"0.6.0"}})");
  std::atomic<int> health_requests{0};
  // The first health request is held until the shell closes its end, for up to 60 s; every later
  // one is answered at once.
  auto server = LoopbackServer::start(0, [&](ServerConnection &c) {
    if (c.read_request().empty())
      return; // a port probe sends nothing
    if (health_requests++ == 0)
      c.wait_for_peer_close(60s);
    c.send(reply);
  });
  ASSERT_TRUE(server);
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
  // The port wait comes from kQuick, and the health retry allows 10 tries 1 ms apart within 60 s.
  // The exchange waits 1 s with the product's reply cap, so the held first request is given up
  // long before 60 s.
  const SetupSchedule schedule{kQuick.port_wait, {10, 1ms, 60s}, {1s, kExchangeLimits.reply_cap}};
  SetupRun run = run_setup(std::nullopt, {ButtonRole::Ok}, schedule);
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  EXPECT_EQ(*run.code, 0);
  // Had the shell shared after the failed first exchange, no dialog would appear and a window
  // would open.
  ASSERT_EQ(run.record.dialogs.size(), 1u) << "the listener was shared without a usable answer";
  EXPECT_EQ(run.record.dialogs[0].message.rfind("Brindlemar Qel 0.6.0 is already running.", 0), 0u);
  EXPECT_TRUE(run.record.windows_created.empty());
  EXPECT_FALSE(run.child);
  // At least two: the held one and the retry that was answered; more can follow before the shell
  // judges.
  EXPECT_GE(health_requests.load(), 2);
}

TEST_F(SetupAppTest, ABackendOfAnotherVersionThatAlwaysAnswersSlowlyIsNotShared) {
  // Every answer comes 2.5 s after its request: later than the first exchange waits for one,
  // within what each request asked again waits. The real schedule's bounds, pauses aside.
  const std::string reply = health_reply(R"({"build":{"edition":"qel","version":"0.6.0"}})");
  std::atomic<int> health_requests{0};
  // A concurrent server, so a new request is not queued behind the one still waiting out its 2.5
  // s.
  auto server = LoopbackServer::concurrent(0, [&](ServerConnection &c) {
    if (c.read_request().empty())
      return; // a port probe sends nothing
    ++health_requests;
    c.wait_for_peer_close(2500ms); // a peer that gave up is not answered
    c.send(reply);
  });
  ASSERT_TRUE(server);
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
  // The product's retry counts and exchange limits, with only the pause between retries shortened.
  SetupSchedule schedule{kQuick.port_wait, kHealthRetry, kExchangeLimits};
  schedule.health_retry.pause = 1ms;
  SetupRun run = run_setup(std::nullopt, {ButtonRole::Ok}, schedule);
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  EXPECT_EQ(*run.code, 0);
  ASSERT_EQ(run.record.dialogs.size(), 1u) << "shared after " << health_requests << " requests";
  EXPECT_EQ(run.record.dialogs[0].message.rfind("Brindlemar Qel 0.6.0 is already running.", 0), 0u);
  EXPECT_TRUE(run.record.windows_created.empty());
  EXPECT_FALSE(run.child);
  // The first request is given up before 2.5 s, and the one asked again waits long enough to read
  // the 0.6.0 reply that keeps the shell from sharing.
  EXPECT_EQ(health_requests.load(), 2) << "the first request and one asked again";
}

TEST_F(SetupAppTest, APortTheGrantsDoNotCoverIsNamedOnceAtStartUp) {
  // The server's port is random, so it is never one of the granted ports 8420 or 8421.
  auto server = LoopbackServer::replying(0, {health_reply(R"({"build":{"edition":"qel"}})")});
  ASSERT_TRUE(server);
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
  testing::internal::CaptureStderr();
  SetupRun run = run_setup(std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  EXPECT_EQ(run.record.windows_created.size(), 1u); // the overlay still opens
  const std::string line = "BRINDLEMAR_OVERLAY_PORT is \"" + server->port_text() +
                           "\", but the page's commands are granted only to pages under";
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  // Searching from position 1 finds any second copy of the line on standard error.
  EXPECT_EQ(err.find(line, 1), std::string::npos) << err;
  EXPECT_EQ(log().rfind("[overlay-shell] " + line, 0), 0u) << log();
  // Starting just past the prefix, the same search finds any second copy in the log.
  EXPECT_EQ(log().find(line, std::string_view("[overlay-shell] ").size() + 1), std::string::npos)
      << log();
}

// Pins every overlay window option setup passes to the shell, including that a download handler is
// set.
TEST_F(SetupAppTest, OverlayWindowSettings) {
  auto server = LoopbackServer::replying(0, {health_reply(R"({"build":{"edition":"qel"}})")});
  ASSERT_TRUE(server);
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
  SetupRun run = run_setup(std::nullopt);
  ASSERT_EQ(run.record.windows_created.size(), 1u);
  const WindowOptions &w = run.record.windows_created[0];
  EXPECT_EQ(w.label, "overlay");
  EXPECT_EQ(w.url, "http://127.0.0.1:" + server->port_text() + "/overlay");
  EXPECT_EQ(w.title, "Brindlemar");
  EXPECT_EQ(w.inner_size.width, 88);
  EXPECT_EQ(w.inner_size.height, 88);
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 80);
  EXPECT_EQ(w.min_inner_size->height, 80);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_FALSE(w.always_on_bottom);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.skip_taskbar); // the task-bar entry carries update progress
  EXPECT_TRUE(w.on_download);
}

TEST_F(SetupAppTest, APageThatDoesNotLoadIsNamedOnStandardErrorAndInTheLog) {
  auto server = LoopbackServer::replying(0, {health_reply(R"({"build":{"edition":"qel"}})")});
  ASSERT_TRUE(server);
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", server->port_text());
  const std::string address = "http://127.0.0.1:" + server->port_text() + "/overlay";
  // The shell calls the window's handler once the page has failed, while the application runs.
  std::string log_before;
  // Waits for setup to return, then for the update task so its lines cannot interleave. It then
  // snapshots the log and fires the load-failed handler once, so the log must grow by exactly one
  // line.
  Beside fail_the_page = [&](const AppHandle &app, const std::atomic<bool> &done) {
    while (!done)
      std::this_thread::sleep_for(1ms);
    // The update task logs too, and lines written at the same moment may interleave.
    ASSERT_TRUE(app.wait_for_tasks(30s));
    // The cast holds because run_setup always builds the application on a HeadlessShell.
    const auto windows = static_cast<HeadlessShell &>(app.shell()).record().windows_created;
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(windows[0].on_load_failed);
    log_before = log();
    windows[0].on_load_failed({address, "HTTP 404"});
  };
  testing::internal::CaptureStderr();
  SetupRun run = run_setup(std::nullopt, {}, {kBackendPortWait, kQuickRetry}, fail_the_page);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  const std::string line = "the overlay page " + address + " did not load: HTTP 404";
  EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
  EXPECT_EQ(log(), log_before + "[overlay-shell] " + line + "\n");
}

// A packaged backend in a resource folder: `script` becomes backend/brindlemar-backend.
std::filesystem::path packaged(const TempDir &dir, std::string_view script, bool executable) {
  // The script goes where the shell looks inside the resource folder. Mode 0644 makes the launch
  // fail, while 0755 lets it run through its #! line.
  const auto exe = dir.path() / "resources" / "backend" / "brindlemar-backend";
  test::write_file(exe, script);
  ::chmod(exe.c_str(), executable ? 0755 : 0644);
  return dir.path() / "resources";
}

// Waits, while setup runs, for `ready` to hold, then listens on `port`; nothing when setup
// returned first.
Beside listen_once(std::function<bool(const AppHandle &)> ready, std::uint16_t port,
                   std::unique_ptr<LoopbackServer> &server) {
  // server is captured by reference so the caller's pointer gets set. If setup returns first it
  // stays null, which the cases check to tell that the wait ended early.
  return [ready = std::move(ready), port, &server](const AppHandle &app,
                                                   const std::atomic<bool> &done) {
    while (!done && !ready(app))
      std::this_thread::sleep_for(1ms);
    if (!done)
      server = LoopbackServer::start(port, {});
  };
}

// Reads, through Sidecar, whether a launched backend is held at this moment.
bool holds_a_child(const AppHandle &app) {
  bool held = false;
  (void)app.state<Sidecar>()->with_child(
      [&](std::optional<ChildProcess> &child) { held = child.has_value(); });
  return held;
}

TEST_F(SetupAppTest, FailedLaunchIsReportedAndTheWindowOpensOnceTheWaitRunsOut) {
  // A port nobody listens on, so the shell goes on to launch the packaged backend.
  const std::string port = std::to_string(test::unused_port());
  ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", port);
  TempDir dir;
  testing::internal::CaptureStderr();
  // A non-executable script makes the launch fail. With kQuick, the 50-try wait then runs out in
  // about 50 ms and the window opens anyway.
  SetupRun run = run_setup(packaged(dir, "not a program\n", /*executable=*/false), {}, kQuick);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  // Before the line that names a port the grants do not cover, written as the window opens.
  ASSERT_EQ(err.rfind("failed to start backend: ", 0), 0u) << err;
  // The first line of standard error; the ungranted-port line must begin right after its newline.
  const std::string line = err.substr(0, err.find('\n'));
  const std::string ungranted = "BRINDLEMAR_OVERLAY_PORT is \"" + port + "\", but";
  EXPECT_EQ(err.find(ungranted), line.size() + 1) << err;
  // The log keeps the same order, each line with its prefix.
  EXPECT_EQ(log().rfind("[overlay-shell] " + line + "\n[overlay-shell] " + ungranted, 0), 0u)
      << log();
  EXPECT_FALSE(run.child);
  EXPECT_EQ(run.record.windows_created.size(), 1u);
}

TEST_F(SetupAppTest, TheWaitAfterAFailedLaunchStillEndsAtTheFirstProbeThatConnects) {
  const auto port = test::unused_port();
  ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", std::to_string(port));
  TempDir dir;
  // Something starts listening once the failure is logged, while setup waits.
  std::unique_ptr<LoopbackServer> server;
  // The listener starts only after the failure is in the log, so any connection it gets comes from
  // probes made after the failed launch.
  const auto failure_logged = [this](const AppHandle &) {
    return log().find("failed to start backend: ") != std::string::npos;
  };
  testing::internal::CaptureStderr();
  SetupRun run = run_setup(packaged(dir, "not a program\n", /*executable=*/false), {},
                           kPatientSetup, listen_once(failure_logged, port, server));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  ASSERT_TRUE(server) << "setup returned before the failure was logged";
  // One accept means the wait stopped at its first connecting probe; probing on would have added
  // more.
  EXPECT_EQ(server->settled_accepts(1), 1) << "the wait probes on after a failed launch, and "
                                              "ends at the first probe that connects";
  EXPECT_EQ(run.record.windows_created.size(), 1u);
}

TEST_F(SetupAppTest, BackendThatStartsListeningDuringTheWaitEndsIt) {
  const auto port = test::unused_port();
  ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", std::to_string(port));
  TempDir dir;
  // The port starts listening once the launched backend is held, as a slow backend would.
  std::unique_ptr<LoopbackServer> server;
  // The script execs sleep, so the held child is a long-lived process that never listens itself.
  SetupRun run = run_setup(packaged(dir, "#!/bin/sh\nexec sleep 60\n", /*executable=*/true), {},
                           kPatientSetup, listen_once(holds_a_child, port, server));
  ASSERT_TRUE(run.code.ok()) << run.code.error_text();
  ASSERT_TRUE(run.child);
  ASSERT_TRUE(server) << "setup returned before it held the backend";
  EXPECT_EQ(server->settled_accepts(1), 1) << "the wait should end at the first successful probe";
  EXPECT_EQ(run.record.windows_created.size(), 1u);
  // Destroying the window killed the child; it must not stay behind.
  EXPECT_TRUE(test::wait_until_gone(*run.child));
}

TEST_F(SetupAppTest, ASecondCopyWaitsForTheFirstCopysBackendAndSharesIt) {
  const auto port = test::unused_port();
  ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", std::to_string(port));
  TempDir dir;
  // A backend that takes a second to listen, then answers every request as this edition; each
  // start adds a line to `launches`.
  const auto launches = dir.path() / "launches";
  const auto server = dir.path() / "backend.py";
  // The Python backend appends a line to launches on each start and waits 1 s before listening. It
  // then answers any non-empty request as the qel edition, and drops silent connections such as
  // port probes.
  test::write_file(server, R"(import os, socket, sys, time
with open(sys.argv[1], "a") as f:
    f.write("launched\n")
time.sleep(1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(os.environ["BRINDLEMAR_SERVER_PORT"])))
s.listen(16)
while True:
    c = s.accept()[0]
    c.settimeout(5)
    try:
        if c.recv(4096):
            c.sendall(b'HTTP/1.0 200 OK\r\n\r\n{"build":{"edition":"qel"}}')
    except OSError:
        pass
    c.close()
)");
  // A shell wrapper that execs python3 on the script, with each path single-quoted.
  const auto resources = packaged(dir,
                                  "#!/bin/sh\nexec '" + test::find_program("python3").string() +
                                      "' '" + server.string() + "' '" + launches.string() + "'\n",
                                  /*executable=*/true);
  // The second copy starts once the first has launched its backend, before that listens.
  std::optional<SetupRun> second;
  // Starts the second copy's whole run from inside the first copy's hook, once the first holds its
  // child and while that child is still sleeping before it listens.
  const Beside start_second = [&](const AppHandle &app, const std::atomic<bool> &done) {
    while (!done && !holds_a_child(app))
      std::this_thread::sleep_for(1ms);
    if (!done)
      second = run_setup(resources, {}, kPatientSetup);
  };
  SetupRun first = run_setup(resources, {}, kPatientSetup, start_second);
  ASSERT_TRUE(first.code.ok()) << first.code.error_text();
  ASSERT_TRUE(first.child);
  ASSERT_TRUE(second) << "the first set-up returned before it held its backend";
  ASSERT_TRUE(second->code.ok()) << second->code.error_text();
  // Exactly one line, so only the first copy launched a backend.
  EXPECT_EQ(test::read_file(launches), "launched\n") << "the second copy launched a backend too";
  EXPECT_FALSE(second->child);
  // Neither gave up on the lock: in particular the backend did not inherit it.
  EXPECT_EQ(log().find("without the start-up lock"), std::string::npos) << log();
  EXPECT_EQ(first.record.windows_created.size(), 1u);
  EXPECT_EQ(second->record.windows_created.size(), 1u);
  EXPECT_TRUE(test::wait_until_gone(*first.child));
}

TEST_F(SetupAppTest, ASetupErrorAfterTheLaunchKillsTheBackend) {
  ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", std::to_string(test::unused_port()));
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The script writes its own process id, then execs sleep, so the id in the file is the sleeping
  // process.
  const auto resources =
      packaged(dir, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", true);
  testing::internal::CaptureStderr();
  // Window creation fails with the given text, after the backend has been launched.
  SetupRun run = run_setup(resources, {}, kQuick, {}, "no window today");
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(run.code.ok());
  EXPECT_EQ(run.code.error_text(), "no window today");
  EXPECT_FALSE(run.child) << "Sidecar still holds the backend";
  // The file is read only once the id is written; an empty file means the backend has not run yet.
  ASSERT_TRUE(test::eventually([&] { return !test::read_file(pid_file).empty(); }))
      << "the backend never wrote its process id";
  const auto pid = static_cast<std::uint32_t>(std::stoul(test::read_file(pid_file)));
  const bool gone = test::wait_until_gone(pid);
  // Kills a backend left running, so the case does not leave it behind before reporting the
  // failure.
  if (!gone)
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(gone) << "the backend " << pid << " outlived the failed set-up";
}

TEST_F(SetupAppTest, APortTextThatIsNoPortEndsSetupBeforeAnythingStarts) {
  TempDir dir;
  const auto launched = dir.path() / "launched";
  const auto resources =
      packaged(dir, "#!/bin/sh\ntouch '" + launched.string() + "'\n", /*executable=*/true);
  // Each text is outside "1 to 5 digits from 1 to 65535": 0 and 65536 are out of range, 123456 has
  // six digits, and the others carry spaces, a sign, a path or no digits at all.
  const char *kTexts[] = {"abc",    "",      "8420/x", "0",  "65536",
                          "123456", " 8420", "8420 ",  "+1", "84 20"};
  for (const char *text : kTexts) {
    SCOPED_TRACE(std::string("port text '") + text + "'");
    ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", text);
    // Each case starts from an empty log so that exactly one line is expected.
    std::filesystem::remove(m_runtime.path() / "state" / "overlay-shell.log");
    testing::internal::CaptureStderr();
    SetupRun run = run_setup(resources, {}, kQuick);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(run.code.ok());
    const std::string line = std::string("BRINDLEMAR_OVERLAY_PORT is \"") + text +
                             "\", which is no port number: it must be 1 to 5 digits with a value "
                             "from 1 to 65535";
    EXPECT_EQ(run.code.error_text(), line);
    // Standard error gets it once, from the shell as it stops on the error.
    EXPECT_EQ(err, "");
    EXPECT_EQ(log(), "[overlay-shell] " + line + "\n");
    EXPECT_TRUE(run.record.windows_created.empty());
    EXPECT_FALSE(run.child);
    // The packaged script would create this file if run, so its absence shows nothing was
    // launched.
    EXPECT_FALSE(std::filesystem::exists(launched)) << "a backend was launched";
  }
}

} // namespace
} // namespace brindlemar
