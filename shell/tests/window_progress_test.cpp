#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless_shell.h"

namespace brindlemar {
namespace {

// Task-bar progress asked for from a worker thread reaches the window through the loop, in
// order; once the window is gone it is dropped.
TEST(WindowProgress, QueuedFromAnotherThreadInOrderAndDroppedAfterTheWindow) {
  auto owned = std::make_unique<HeadlessShell>();
  HeadlessShell *shell = owned.get();
  std::optional<AppHandle> keep; // keeps the application, and its shell, past the run
  AppBuilder builder;
  builder.setup([&](const AppHandle &app) -> Result<void> {
    keep = app;
    auto url = Url::parse("http://127.0.0.1:8420/overlay");
    if (!url)
      return make_error("the test URL does not parse");
    auto window = app.build_window("overlay", *url).build();
    if (!window)
      return window.error();
    std::thread([window = *window, shell] {
      window.set_progress_bar(ProgressStatus::Indeterminate, std::nullopt);
      window.set_progress_bar(ProgressStatus::Normal, 42);
      shell->destroy_window("overlay");
      window.set_progress_bar(ProgressStatus::Normal, 43);
    }).join();
    return {};
  });
  auto code = std::move(builder).run(AppContext{}, std::move(owned));
  ASSERT_TRUE(code.ok()) << code.error_text();

  const auto progress = shell->record().progress;
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].status, ProgressStatus::Indeterminate);
  EXPECT_EQ(progress[0].percent, std::nullopt);
  EXPECT_EQ(progress[1].status, ProgressStatus::Normal);
  EXPECT_EQ(progress[1].percent, 42u);
  keep.reset();
}

} // namespace
} // namespace brindlemar
