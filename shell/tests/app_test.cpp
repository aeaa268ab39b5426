/*
 * Tests the application layer on the headless shell: plugin and state registration around setup,
 * how setup and shell-start errors end a run, window events and exit codes, restarting from a
 * task, non-UTF-8 event text, tasks that throw, and dialog answers both blocking and through
 * handlers. Most tests configure an AppBuilder, run it on this thread through run_app and read
 * what the shell recorded. Tests that look past the run keep an AppHandle in `keep`, which keeps
 * the shell alive, and wait for tasks before checking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/dialog.h"
#include "platform/headless/headless_shell.h"
#include "platform/opener.h"
#include "platform/updater.h"
#include "tests/test_support.h"

namespace brindlemar {
namespace {

// Managed state for the lookup test; only its type matters.
struct Counter {
  std::atomic<int> value{0};
};

// The package name doubles as the default dialog title the dialog test expects.
AppContext test_context() {
  AppContext context;
  context.package_info.name = "Brindlemar Qel";
  return context;
}

// Runs an application on the headless shell on this thread; `shell_out` sees the shell.
Result<int> run_app(AppBuilder builder, HeadlessShell **shell_out = nullptr,
                    HeadlessShell::Options options = {}) {
  // The pointer is handed out before ownership passes to the run, so it stays valid only while the
  // run lasts or an AppHandle is kept.
  auto shell = std::make_unique<HeadlessShell>(std::move(options));
  if (shell_out)
    *shell_out = shell.get();
  return std::move(builder).run(test_context(), std::move(shell));
}

TEST(App, RegistersComponentsAndStateBeforeSetupRunsOnce) {
  std::vector<std::string> names;
  int setups = 0;
  bool state_found = false;
  AppBuilder builder;
  builder.plugin(UpdaterComponent::plugin(UpdaterLimits{}))
      .plugin(DialogComponent::plugin())
      .plugin(OpenerComponent::plugin(true))
      .manage<Counter>()
      .setup([&](const AppHandle &app) -> Result<void> {
        ++setups;
        names = app.plugin_names();
        // A managed type must be found, and a type never managed must give null.
        state_found = app.state<Counter>() != nullptr && app.state<int>() == nullptr;
        // Exiting inside setup ends the run with this code once setup returns, so setup runs once
        // and the run returns 7.
        app.exit(7);
        return {};
      });
  auto code = run_app(std::move(builder));
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(setups, 1);
  // Names come back in registration order.
  EXPECT_EQ(names, (std::vector<std::string>{"updater", "dialog", "opener"}));
  EXPECT_TRUE(state_found);
}

TEST(App, SetupErrorAndShellStartErrorEndTheRun) {
  AppBuilder failing_setup;
  // The setup's error text becomes the run's error text.
  failing_setup.setup([](const AppHandle &) -> Result<void> { return make_error("no window"); });
  auto code = run_app(std::move(failing_setup));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error_text(), "no window");

  HeadlessShell::Options options;
  // A shell that refuses to start ends the run with its own text.
  options.start_error = "cannot open display";
  auto refused = run_app(AppBuilder{}, nullptr, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "cannot open display");
}

TEST(App, LastWindowDestroyedEndsTheLoopWithZeroAfterTheHooks) {
  HeadlessShell *shell = nullptr;
  std::vector<WindowEventKind> seen;
  AppBuilder builder;
  builder
      .setup([&](const AppHandle &app) -> Result<void> {
        auto url = Url::parse("http://127.0.0.1:8420/overlay");
        if (!url)
          return make_error("the test URL does not parse");
        auto window = app.build_window("overlay", *url).title("Brindlemar").build();
        if (!window)
          return window.error();
        // Destroying the only window ends the loop with 0, after the hook has seen CloseRequested
        // and then Destroyed.
        shell->destroy_window("overlay");
        return {};
      })
      .on_window_event([&](const WindowRef &window, const WindowEvent &event) {
        EXPECT_EQ(window.label(), "overlay");
        seen.push_back(event.kind);
      });
  auto code = run_app(std::move(builder), &shell);
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen, (std::vector{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

// As the desktop shell's restart ends the process, the double's ends the run; its windows go
// with the run, as the desktop shell's do.
TEST(App, RestartFromATaskEndsTheRunAndTheWindowsGoWithIt) {
  HeadlessShell *shell = nullptr;
  std::optional<AppHandle> keep; // keeps the application, and its shell, past the run
  std::optional<WindowRef> window;
  AppBuilder builder;
  builder.setup([&](const AppHandle &app) -> Result<void> {
    keep = app;
    auto built = app.build_window("overlay", *Url::parse("http://127.0.0.1:8420/overlay")).build();
    if (!built)
      return built.error();
    window = *built;
    // The restart comes from a spawned task, not from setup, and counts once in the record.
    app.spawn([app] { app.restart(); });
    return {};
  });
  auto code = run_app(std::move(builder), &shell);
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_EQ(*code, 0);
  // The task must have finished before the record is read.
  EXPECT_TRUE(keep->wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_EQ(shell->record().restarts, 1);

  // After the run the window no longer records progress and its page no longer answers.
  window->set_progress_bar(ProgressStatus::Normal, 10);
  EXPECT_TRUE(shell->record().progress.empty());
  EXPECT_FALSE(shell->page_call("overlay", "{}")) << "the window's page still answers";
  // The window goes before the handle that keeps the shell alive.
  window.reset();
  keep.reset();
}

// Error texts from the system need not be UTF-8: the event still goes out, with U+FFFD in
// place of the bad bytes, and a task that throws ends alone, leaving the process and the other
// tasks running.
TEST(App, NonUtf8EventTextsAndThrowingTasksDoNotEndTheProcess) {
  HeadlessShell *shell = nullptr;
  std::optional<AppHandle> keep;
  AppBuilder builder;
  builder.setup([&](const AppHandle &app) -> Result<void> {
    keep = app;
    app.spawn([app] {
      // The two bad bytes each become U+FFFD, which is why the expected text at the check holds EF
      // BF BD twice.
      app.emit("qz-app-update", {{"message", "cannot start /tmp/\xff\xfe/installer"}});
      throw std::runtime_error("a failure in /tmp/\xff");
    });
    app.spawn([app, &shell] {
      // The run ends once the event has reached the loop.
      test::eventually([&] { return !shell->record().emitted.empty(); });
      app.restart();
    });
    return {};
  });
  auto code = run_app(std::move(builder), &shell);
  ASSERT_TRUE(code.ok()) << code.error_text();
  EXPECT_TRUE(keep->wait_for_tasks(std::chrono::seconds(10)));
  const auto emitted = shell->record().emitted;
  // Exactly one event: the throw after the emit adds nothing and ends only its own task.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload_json,
            "{\"message\":\"cannot start /tmp/\xEF\xBF\xBD\xEF\xBF\xBD/installer\"}");
  keep.reset();
}

// A task that ends by an exception says so on standard error and to the application's hook,
// once, with what the exception says when it says anything.
TEST(App, ATaskThatEndsByAnExceptionIsReportedToTheFailureHook) {
  std::mutex mutex;
  std::vector<std::string> reported;
  std::optional<AppHandle> keep;
  AppBuilder builder;
  builder
      .on_task_failure([&](const AppHandle &, std::string_view line) {
        std::lock_guard lock(mutex);
        reported.emplace_back(line);
      })
      .setup([&](const AppHandle &app) -> Result<void> {
        keep = app;
        app.spawn([] { throw std::runtime_error("no thread to spare"); });
        // A non-standard exception gives the line without ": " and a text; the task that ends
        // normally reports nothing, so two lines are expected.
        app.spawn([] { throw 42; });
        app.spawn([] {});
        // The run ends while the tasks may still be running; the wait after the run lets them
        // finish before the checks.
        app.exit(0);
        return {};
      });
  testing::internal::CaptureStderr();
  auto code = run_app(std::move(builder));
  ASSERT_TRUE(code.ok()) << code.error_text();
  ASSERT_TRUE(keep->wait_for_tasks(std::chrono::seconds(10)));
  const std::string err = testing::internal::GetCapturedStderr();
  // Task order is not fixed, so the lines are sorted before comparing.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"a background task failed",
                                                "a background task failed: no thread to spare"}));
  EXPECT_NE(err.find("Brindlemar: a background task failed: no thread to spare\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Brindlemar: a background task failed\n"), std::string::npos) << err;
  keep.reset();
}

TEST(Dialog, AnswersMapRolesAndLabels) {
  // Yes maps to the first custom label, No to the second, and a dismissed dialog to the third;
  // plain buttons give the Ok and Cancel kinds.
  const auto offer = MessageButtons::yes_no_cancel_custom("Update now", "Always", "Not now");
  const auto plain = MessageButtons::ok();
  const struct {
    const char *name;
    MessageButtons buttons;
    std::optional<ButtonRole> chosen;
    DialogAnswer expected;
  } kCases[] = {
      {"custom yes", offer, ButtonRole::Yes, DialogAnswer::custom("Update now")},
      {"custom no", offer, ButtonRole::No, DialogAnswer::custom("Always")},
      {"dismissed with custom cancel", offer, std::nullopt, DialogAnswer::custom("Not now")},
      {"plain ok", plain, ButtonRole::Ok, {DialogAnswer::Kind::Ok, {}}},
      {"plain dismissed", plain, std::nullopt, {DialogAnswer::Kind::Cancel, {}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_for(c.buttons.buttons(), c.chosen), c.expected);
  }
}

TEST(Dialog, BlockingShowOnTheLoopAndFromAnotherThreadAndShowWithHandler) {
  HeadlessShell *shell = nullptr;
  // Starts as an error, so a setup that never sets it fails the check below.
  Result<DialogAnswer> on_loop = make_error("not run");
  std::promise<Result<DialogAnswer>> from_worker;
  std::promise<bool> handler_answer;
  std::vector<DialogRequest> dialogs;
  AppBuilder builder;
  builder.plugin(DialogComponent::plugin()).setup([&](const AppHandle &app) -> Result<void> {
    // Scripts the answer of the next dialog; each show is preceded by its own script call.
    shell->script_dialog(ButtonRole::Ok);
    // A blocking show on the loop thread itself, inside setup, must still return.
    on_loop = app.dialog().message("first").kind(MessageKind::Warning).blocking_show();
    // The detached worker first shows a blocking dialog from off the loop, then one with a
    // handler; that handler's exit(0) ends the run.
    std::thread([&, app] {
      shell->script_dialog(ButtonRole::No);
      from_worker.set_value(app.dialog()
                                .message("second")
                                .buttons(MessageButtons::yes_no_cancel_custom("a", "b", "c"))
                                .blocking_show());
      // No role means dismissed, which the ok-cancel handler receives as false.
      shell->script_dialog(std::nullopt);
      app.dialog()
          .message("third")
          .title("Custom title")
          .buttons(MessageButtons::ok_cancel_custom("Open", "Close"))
          .show([&, app](bool chosen_ok) {
            // The record is copied inside the handler because the shell ends with the run.
            dialogs = shell->record().dialogs; // the shell ends with the run
            handler_answer.set_value(chosen_ok);
            app.exit(0);
          });
    }).detach();
    return {};
  });
  auto code = run_app(std::move(builder), &shell);
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(on_loop.ok());
  EXPECT_EQ(on_loop->kind, DialogAnswer::Kind::Ok);
  auto second = from_worker.get_future().get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, DialogAnswer::custom("b"));
  EXPECT_FALSE(handler_answer.get_future().get());

  ASSERT_EQ(dialogs.size(), 3u);
  // With no title set, the package name from test_context is used.
  EXPECT_EQ(dialogs[0].title, "Brindlemar Qel"); // the product name unless replaced
  EXPECT_EQ(dialogs[0].kind, MessageKind::Warning);
  // A dialog built without buttons records an empty list.
  EXPECT_TRUE(dialogs[0].buttons.empty());
  EXPECT_EQ(dialogs[2].title, "Custom title");
}

} // namespace
} // namespace brindlemar
