#include "src/main/sidecar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <csignal>
#include <stdexcept>

#include "src/main/local_http.h"
#include "tests/backend_test_support.h"
#include "tests/loopback_server.h"

namespace brindlemar {
namespace {

using namespace test;

constexpr const char *kPortVar = "BRINDLEMAR_OVERLAY_PORT";
constexpr const char *kNoWindow = "the headless shell could not open the overlay window";
// The product's number of probes without its pauses.
constexpr PortSchedule kQuickRound{kPortFreeWait.tries, 1ms};
// Pauses that only a wrong wait would ever sleep through.
constexpr PortSchedule kEndless{kPortFreeWait.tries, 24h};
// Probes that outlast any helper thread of the test, however busy the machine.
constexpr PortSchedule kPatientProbes{30000, 1ms};
constexpr auto kBound = 60s;

ChildProcess start_sleeper() {
  auto child = spawn(sleeper_command());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error_text());
  return std::move(child.value());
}

bool holds_child(Sidecar &sidecar) {
  bool held = false;
  EXPECT_TRUE(
      sidecar.with_child([&](std::optional<ChildProcess> &slot) { held = slot.has_value(); }));
  return held;
}

// Every test here starts real processes; none may leave a zombie behind.
class SidecarTest : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_TRUE(zombies_after_settling().empty()); }
  TempDir temp;
};

TEST_F(SidecarTest, PackagedBackendPath) {
  const auto with_file = temp.path() / "file";
  const auto with_folder = temp.path() / "folder";
  const auto without = temp.path() / "empty";
  write_file(with_file / "backend" / "brindlemar-backend", "");
  std::filesystem::create_directories(with_folder / "backend" / "brindlemar-backend");
  std::filesystem::create_directories(without / "backend");
  const struct {
    std::string_view name;
    std::optional<std::filesystem::path> resource_dir;
    bool found;
  } kCases[] = {
      {"no resource directory", std::nullopt, false},
      {"no executable", without, false},
      {"executable file", with_file, true},
      {"folder of that name", with_folder, true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    HeadlessApp app(c.resource_dir);
    auto path = packaged_backend_path(app.app());
    ASSERT_EQ(path.has_value(), c.found);
    if (path) {
      EXPECT_EQ(*path, *c.resource_dir / "backend" / "brindlemar-backend");
    }
  }
}

TEST_F(SidecarTest, ParentPidReplacesAnEarlierValue) {
  Command command("/bin/true");
  command.set_env("BRINDLEMAR_PARENT_PID", "stale").set_env("OTHER", "x");
  set_parent_pid_env(command);
  ASSERT_EQ(command.env.size(), 2u);
  EXPECT_EQ(*command.env_value("BRINDLEMAR_PARENT_PID"), std::to_string(::getpid()));
  EXPECT_EQ(*command.env_value("OTHER"), "x");
}

TEST_F(SidecarTest, StopBackendKillsWaitsAndReturnsOnceThePortIsFree) {
  auto listener = start_listener_child(temp.path());
  ASSERT_TRUE(listener);
  ScopedEnv port(kPortVar, listener->port);
  ASSERT_TRUE(port_in_use());
  HeadlessApp app;
  const auto pid = listener->process.id();
  ASSERT_TRUE(app.sidecar().store(std::move(listener->process)));

  // The port is free once the child is reaped: the first probe ends the wait, without a pause.
  ASSERT_TRUE(returns_within(kBound, [&] { stop_backend(app.app(), kEndless); }))
      << "stop_backend paused although the port was free";
  EXPECT_FALSE(process_state(pid)) << "waited for and reaped before returning";
  EXPECT_FALSE(port_in_use());
  EXPECT_FALSE(holds_child(app.sidecar()));
}

TEST_F(SidecarTest, StopBackendWaitsWhileThePortIsTakenAfterTheChildIsReaped) {
  HeadlessApp app;
  ChildProcess child = start_sleeper();
  const auto pid = child.id();
  ASSERT_TRUE(app.sidecar().store(std::move(child)));
  // The port stays taken after the child is gone, as a backend slow to let it go leaves it: a
  // server answers three probes, then a helper closes it.
  std::atomic<int> probes{0};
  std::atomic<bool> child_gone_at_every_probe{true};
  std::promise<void> answered_three;
  auto three = answered_three.get_future();
  auto server = LoopbackServer::start(0, [&](ServerConnection &) {
    if (process_state(pid))
      child_gone_at_every_probe = false;
    if (++probes == 3)
      answered_three.set_value();
  });
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  std::atomic<bool> closing{false};
  std::thread closer([&] {
    three.wait_for(kBound);
    closing = true;
    server.reset();
  });

  stop_backend(app.app(), kPatientProbes);
  const bool returned_after_closing = closing;
  closer.join();

  EXPECT_TRUE(returned_after_closing) << "stop_backend returned while the port was taken";
  EXPECT_GE(probes, 3);
  EXPECT_TRUE(child_gone_at_every_probe) << "the port was probed before the child was reaped";
  EXPECT_FALSE(holds_child(app.sidecar()));
}

TEST_F(SidecarTest, StopBackendWithoutAChildProbesAFullRound) {
  // The port stays taken throughout; what holds it is this test's own server, so a stop that
  // went after whatever listens there would end the test.
  auto server = LoopbackServer::start(0, {});
  ASSERT_TRUE(server);
  ScopedEnv port(kPortVar, server->port_text());
  HeadlessApp app;

  stop_backend(app.app(), kQuickRound);

  EXPECT_EQ(server->settled_accepts(kQuickRound.tries), kQuickRound.tries)
      << "one probe for each try, and none after the last";
}

TEST_F(SidecarTest, DestroyedEventKillsWithoutWaitingAndLeavesSidecarEmpty) {
  HeadlessApp app;
  if (!app.open_overlay_window())
    GTEST_SKIP() << kNoWindow;
  ChildProcess child = start_sleeper();
  const auto pid = child.id();
  ASSERT_TRUE(app.sidecar().store(std::move(child)));

  app.shell().destroy_window("overlay");
  ASSERT_TRUE(app.wait_for_loop_end(10s)) << "the last window's end ends the loop";
  EXPECT_FALSE(holds_child(app.sidecar()));
  EXPECT_TRUE(wait_until_gone(pid)) << "killed, and reaped although nobody waited";

  ScopedEnv port(kPortVar, std::to_string(unused_port()));
  // Nothing left to kill: one probe finds the port free, and no pause follows it.
  EXPECT_TRUE(returns_within(kBound, [&] { stop_backend(app.app(), kEndless); }));
}

// A stop signal takes the same path as the user's close: the hook kills the backend and the
// loop ends; without a window the loop just ends.
TEST_F(SidecarTest, StopSignalClosesTheWindowSoTheBackendIsKilled) {
  {
    HeadlessApp app;
    if (!app.open_overlay_window())
      GTEST_SKIP() << kNoWindow;
    ChildProcess child = start_sleeper();
    const auto pid = child.id();
    ASSERT_TRUE(app.sidecar().store(std::move(child)));
    app.shell().raise_stop_signal();
    ASSERT_TRUE(app.wait_for_loop_end(kBound));
    EXPECT_FALSE(holds_child(app.sidecar()));
    EXPECT_TRUE(wait_until_gone(pid));
  }
  HeadlessApp windowless;
  windowless.shell().raise_stop_signal();
  EXPECT_TRUE(windowless.wait_for_loop_end(kBound));
}

// The log line once the backend has ended, or nothing within the bound.
std::string wait_for_log(const std::filesystem::path &log) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms); // the line is written in one piece, but after the create
  return std::filesystem::exists(log) ? read_file(log) : "";
}

TEST_F(SidecarTest, ABackendThatEndsByItselfIsReapedAndLoggedOnce) {
  ScopedEnv runtime(kRuntimeVar, temp.path().string());
  const auto log = temp.path() / "state" / "overlay-shell.log";
  const struct {
    const char *name;
    int signal; // sent to the child, 0 for none
    Command command;
    std::string ends;
  } kCases[] = {
      {"exit code", 0,
       [] {
         Command c(find_program("sh"));
         c.args = {"-c", "sleep 0.2; exit 3"};
         return c;
       }(),
       "exit code 3"},
      {"signal", SIGTERM, sleeper_command(), "signal 15 (SIGTERM)"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    HeadlessApp app;
    auto child = spawn(c.command);
    ASSERT_TRUE(child.ok()) << child.error_text();
    const auto pid = child->id();
    ASSERT_TRUE(app.sidecar().store(std::move(child.value())));
    app.app().run_on_main([&] { watch_backend(app.app()); });
    if (c.signal != 0)
      ::kill(static_cast<pid_t>(pid), c.signal);
    EXPECT_EQ(wait_for_log(log), "[overlay-shell] the backend (pid " + std::to_string(pid) +
                                     ") ended: " + c.ends + "\n");
    EXPECT_FALSE(holds_child(app.sidecar())) << "taken out, and never started again";
    EXPECT_FALSE(process_state(pid)) << "reaped";
  }
}

// Killed by the window's hook (or stopped for an update): the taker reaps it and nothing is
// logged, as the end was the shell's own.
TEST_F(SidecarTest, ABackendTakenOutBeforeItEndsIsNotLogged) {
  ScopedEnv runtime(kRuntimeVar, temp.path().string());
  HeadlessApp app;
  ChildProcess child = start_sleeper();
  const auto pid = child.id();
  ASSERT_TRUE(app.sidecar().store(std::move(child)));
  app.app().run_on_main([&] { watch_backend(app.app()); });
  ScopedEnv port(kPortVar, std::to_string(unused_port()));
  stop_backend(app.app(), kQuickRound);
  EXPECT_FALSE(process_state(pid));
  std::this_thread::sleep_for(300ms); // the time a wrong line would have had to show
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "state" / "overlay-shell.log"));
}

TEST_F(SidecarTest, OtherWindowEventsLeaveTheChildAlone) {
  HeadlessApp app;
  const auto window = app.open_overlay_window();
  if (!window)
    GTEST_SKIP() << kNoWindow;
  ChildProcess child = start_sleeper();
  const auto pid = child.id();
  ASSERT_TRUE(app.sidecar().store(std::move(child)));
  for (auto kind :
       {WindowEventKind::Resized, WindowEventKind::Moved, WindowEventKind::CloseRequested,
        WindowEventKind::Focused, WindowEventKind::Unfocused}) {
    on_overlay_window_event(*window, WindowEvent{kind});
  }
  EXPECT_TRUE(holds_child(app.sidecar()));
  EXPECT_TRUE(is_running(pid));
  on_overlay_window_event(*window, WindowEvent{WindowEventKind::Destroyed});
  EXPECT_TRUE(wait_until_gone(pid));
}

TEST_F(SidecarTest, StoringASecondChildReleasesTheFirst) {
  HeadlessApp app;
  ChildProcess first = start_sleeper();
  ChildProcess second = start_sleeper();
  const auto first_pid = first.id();
  const auto second_pid = second.id();
  ASSERT_TRUE(app.sidecar().store(std::move(first)));
  ASSERT_TRUE(app.sidecar().store(std::move(second)));

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(is_running(first_pid)) << "released, not killed";
  auto taken = app.sidecar().take();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->id(), second_pid);
  (void)(*taken)->kill();
  (void)(*taken)->wait();

  // The released one still ends up reaped once it ends.
  ::kill(static_cast<pid_t>(first_pid), SIGKILL);
  EXPECT_TRUE(wait_until_gone(first_pid));
}

TEST_F(SidecarTest, APoisonedLockKeepsTheChildFromStopBackend) {
  std::uint32_t pid = 0;
  std::uint32_t refused_pid = 0;
  {
    HeadlessApp app;
    ChildProcess child = start_sleeper();
    pid = child.id();
    ASSERT_TRUE(app.sidecar().store(std::move(child)));
    EXPECT_FALSE(app.sidecar().with_child([](auto &) { throw std::runtime_error("boom"); }));

    EXPECT_FALSE(app.sidecar().take());
    ChildProcess refused = start_sleeper();
    refused_pid = refused.id();
    EXPECT_FALSE(app.sidecar().store(std::move(refused)));
    ScopedEnv port(kPortVar, std::to_string(unused_port()));
    stop_backend(app.app());
    EXPECT_TRUE(is_running(pid)) << "the child stays where it is";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(refused_pid), SIGKILL);
  }
  // Both records were dropped without a wait; both children are reaped all the same.
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_TRUE(wait_until_gone(refused_pid));
}

TEST_F(SidecarTest, APoisonedLockStopsTheWindowHook) {
  if (!HeadlessApp().open_overlay_window())
    GTEST_SKIP() << kNoWindow;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HeadlessApp app;
        const WindowRef window = *app.open_overlay_window();
        (void)app.sidecar().with_child([](auto &) { throw std::runtime_error("boom"); });
        on_overlay_window_event(window, WindowEvent{WindowEventKind::Destroyed});
      },
      ::testing::ExitedWithCode(101), "poisoned");
}

// The destroyed event on the main thread and stop_backend on the update task's thread may meet:
// the lock makes exactly one of them the owner that kills the child.
TEST_F(SidecarTest, DestroyedEventAndStopBackendRace) {
  ScopedEnv port(kPortVar, std::to_string(unused_port()));
  HeadlessApp app;
  const auto window = app.open_overlay_window();
  if (!window)
    GTEST_SKIP() << kNoWindow;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess child = start_sleeper();
    const auto pid = child.id();
    ASSERT_TRUE(app.sidecar().store(std::move(child)));
    std::barrier start(2);
    std::thread main_thread([&] {
      start.arrive_and_wait();
      on_overlay_window_event(*window, WindowEvent{WindowEventKind::Destroyed});
    });
    std::thread update_thread([&] {
      start.arrive_and_wait();
      stop_backend(app.app());
    });
    main_thread.join();
    update_thread.join();
    EXPECT_FALSE(holds_child(app.sidecar()));
    EXPECT_TRUE(wait_until_gone(pid));
  }
}

} // namespace
} // namespace brindlemar
