#include "src/main/sidecar.h"

#include <gtest/gtest.h>

#include <barrier>
#include <csignal>
#include <stdexcept>

#include "src/main/local_http.h"
#include "tests/backend_test_support.h"
#include "tests/loopback_server.h"

namespace brindlemar {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr const char *kPortVar = "BRINDLEMAR_OVERLAY_PORT";
constexpr const char *kNoWindow = "the headless shell could not open the overlay window";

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

  const auto start = Clock::now();
  stop_backend(app.app());
  const auto took = Clock::now() - start;

  EXPECT_FALSE(process_state(pid)) << "waited for and reaped before returning";
  EXPECT_FALSE(port_in_use());
  EXPECT_FALSE(holds_child(app.sidecar()));
  EXPECT_LT(took, 4s) << "a full round of 25 probes takes 5 s";
}

TEST_F(SidecarTest, StopBackendWithoutAChildProbesAFullRound) {
  auto listener = start_listener_child(temp.path());
  ASSERT_TRUE(listener);
  ScopedEnv port(kPortVar, listener->port);
  HeadlessApp app;

  const auto start = Clock::now();
  stop_backend(app.app());
  const auto took = Clock::now() - start;

  EXPECT_GE(took, 25 * 200ms);
  EXPECT_LT(took, 25 * 500ms + 10s);
  EXPECT_TRUE(is_running(listener->process.id())) << "a backend it does not own is left alone";
  (void)listener->process.kill();
  (void)listener->process.wait();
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
  const auto start = Clock::now();
  stop_backend(app.app()); // nothing left to kill: one probe finds the port free
  EXPECT_LT(Clock::now() - start, 4s);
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
