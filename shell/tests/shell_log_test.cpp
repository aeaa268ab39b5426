/*
 * Tests where the overlay shell's log file lands and what each append leaves in it. The cases
 * cover each combination of the runtime variable, the data and home folders, and packaged or
 * development layout. They also check lines from desktop limits and failed background tasks, that
 * nothing is written where a regular file is not, and that concurrent appends lose no line. Each
 * test builds a HeadlessApp on the fixture's temporary folder, sets the environment it needs
 * through ScopedEnv, and reads the file back byte for byte.
 */
#include "src/main/shell_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_context_builder.h"
#include "config/page_assets.h"
#include "src/main/backend_launch.h"
#include "src/main/entry.h"
#include "tests/backend_test_support.h"

namespace brindlemar {
namespace {

using namespace test;
namespace fs = std::filesystem;

class ShellLogTest : public ::testing::Test {
protected:
  // An empty file is put where the packaged backend executable is looked for, so an app built on
  // packaged_resources() takes the packaged layout.
  ShellLogTest() { write_file(packaged_resources() / "backend" / "brindlemar-backend", ""); }
  fs::path packaged_resources() const { return temp.path() / "resources"; }
  fs::path root() const { return temp.path(); }
  TempDir temp;
};

// A non-empty runtime variable wins in both layouts and gives <runtime>/state. Otherwise
// development falls back to the project root. Packaged uses an absolute XDG_DATA_HOME, else
// HOME/.local/share, each followed by Brindlemar/state.
TEST_F(ShellLogTest, StateFolderOfEachLayout) {
  const fs::path home = root() / "home";
  const fs::path data = root() / "data";
  const fs::path runtime = root() / "runtime";
  const fs::path raw_runtime = root() / "r\xff\xfe";
  const struct {
    std::string_view name;
    std::optional<std::string> runtime_dir;
    bool packaged;
    std::optional<std::string> xdg_data_home;
    fs::path expected_dir;
    bool write = true; // the development folder is the real project's: only its path is checked
  } kCases[] = {
      {"runtime folder, development", runtime.string(), false, std::nullopt, runtime / "state"},
      {"runtime folder, packaged", runtime.string(), true, data.string(), runtime / "state"},
      {"runtime folder taken as raw bytes", raw_runtime.string(), true, std::nullopt,
       raw_runtime / "state"},
      {"empty runtime folder, development", "", false, std::nullopt, *project_root() / "state",
       false},
      {"packaged, data folder", std::nullopt, true, data.string(), data / "Brindlemar" / "state"},
      {"packaged, no data folder: home", std::nullopt, true, std::nullopt,
       home / ".local" / "share" / "Brindlemar" / "state"},
      {"packaged, relative data folder ignored", "", true, "relative/data",
       home / ".local" / "share" / "Brindlemar" / "state"},
  };
  // HOME is set once for all cases, as only the packaged cases without a usable data folder read
  // it.
  ScopedEnv home_var("HOME", home.string());
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's variables hold only for its own pass.
    ScopedEnv runtime_var(kRuntimeVar, c.runtime_dir);
    ScopedEnv data_var("XDG_DATA_HOME", c.xdg_data_home);
    // A folder without the backend file, so the app takes the development layout.
    HeadlessApp app(c.packaged ? packaged_resources() : root() / "no-backend");
    const fs::path log = c.expected_dir / "overlay-shell.log";
    // The path is checked before any write, so the development case that must not be written is
    // still covered.
    EXPECT_EQ(shell_log_path(app.app()), log);
    if (c.write) {
      append_shell_log(app.app(), "abc");
      EXPECT_EQ(read_file(log), "[overlay-shell] abc\n");
      // The first two cases share runtime/state, so the exact comparison for the next case needs
      // an empty start.
      fs::remove(log);
    }
  }
}

TEST_F(ShellLogTest, ADesktopThatCannotKeepTheWindowAboveIsNoted) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  const fs::path log = root() / "state" / "overlay-shell.log";
  for (bool keeps_above : {true, false}) {
    SCOPED_TRACE(keeps_above);
    // Cleared each pass, so the false pass cannot see a line left by an earlier run.
    fs::remove(log);
    auto options = HeadlessApp::shell_options(std::nullopt);
    options.keeps_windows_above = keeps_above;
    HeadlessApp app(std::move(options));
    note_desktop_limits(app.app());
    // A missing log and an empty one both pass when the window can be kept above.
    EXPECT_EQ(fs::exists(log) ? read_file(log) : "",
              keeps_above ? ""
                          : "[overlay-shell] this desktop session has only Wayland: the "
                            "overlay window cannot be kept above other windows\n");
  }
}

// On the application as main assembles it, a background task that ends by an exception leaves
// its line in the log as well as on standard error.
TEST_F(ShellLogTest, ATaskThatEndsByAnExceptionLeavesItsLine) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  // The same startup steps main uses, with a headless shell in place of the real one.
  StartupSteps steps = default_startup_steps([] { return std::make_unique<HeadlessShell>(); });
  std::unique_ptr<Shell> shell = steps.make_shell();
  auto context = build_app_context(embedded_page_assets(), *shell);
  ASSERT_TRUE(context.ok()) << context.error_text();
  // Holds the handle past run(), so the spawned task can still be waited for afterwards.
  std::optional<AppHandle> keep;
  AppBuilder builder = assemble_app(steps);
  builder.setup([&](const AppHandle &app) -> Result<void> {
    keep = app;
    // exit(0) follows at once, so the throwing task may still be running when run() returns.
    app.spawn([] { throw std::runtime_error("no thread to spare"); });
    app.exit(0);
    return {};
  });
  ::testing::internal::CaptureStderr();
  auto code = std::move(builder).run(std::move(context.value()), std::move(shell));
  ASSERT_TRUE(code.ok()) << code.error_text();
  // Both checks below need the task to have finished and reported first; ten seconds bounds the
  // wait.
  ASSERT_TRUE(keep->wait_for_tasks(10s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Brindlemar: a background task failed: no thread to spare\n");
  EXPECT_EQ(read_file(root() / "state" / "overlay-shell.log"),
            "[overlay-shell] a background task failed: no thread to spare\n");
  keep.reset();
}

// Appends keep earlier content, and an empty message still yields its prefix and newline. Embedded
// newlines pass through unescaped, and bytes are copied as given, with one newline added after
// each message.
TEST_F(ShellLogTest, AppendsOneLinePerMessage) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  HeadlessApp app;
  const fs::path log = root() / "state" / "overlay-shell.log";
  // Content written before the first append proves the file is appended to, not truncated.
  write_file(log, "earlier\n");
  append_shell_log(app.app(), "abc");
  append_shell_log(app.app(), "");
  append_shell_log(app.app(), "two\nlines");
  append_shell_log(app.app(), "caf\xc3\xa9");
  EXPECT_EQ(read_file(log), "earlier\n"
                            "[overlay-shell] abc\n"
                            "[overlay-shell] \n"
                            "[overlay-shell] two\nlines\n"
                            "[overlay-shell] caf\xc3\xa9\n");
}

TEST_F(ShellLogTest, AFileInPlaceOfTheStateFolderWritesAndReportsNothing) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  // A regular file takes the place of the state folder, so the log's folder cannot be created.
  write_file(root() / "state", "not a folder");
  HeadlessApp app;
  ::testing::internal::CaptureStderr();
  append_shell_log(app.app(), "lost");
  // The failure is silent: nothing goes to standard error and the file in the way is untouched.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(root() / "state"), "not a folder");
}

// Something other than a regular file where the log goes gets nothing and never holds the
// caller: a named pipe without a reader would block an open until one came, one with a reader
// would take the lines, and a link to one is the same pipe.
TEST_F(ShellLogTest, OnlyARegularFileIsWrittenTo) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  HeadlessApp app;
  const fs::path log = root() / "state" / "overlay-shell.log";
  const fs::path pipe = root() / "pipe";
  const fs::path elsewhere = root() / "elsewhere.log";
  // A second pipe outside the state folder, the target of the link case.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const struct {
    std::string_view name;
    std::function<void()> place; // puts the log's stand-in at `log`
    bool reader;                 // a reader holds the pipe open while the line is written
    std::string expected;        // what `elsewhere.log` holds afterwards
  } kCases[] = {
      {"a named pipe, no reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false, ""},
      {"a named pipe with a reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, true, ""},
      {"a link to a named pipe with a reader", [&] { fs::create_symlink(pipe, log); }, true, ""},
      {"a link to a regular file", [&] { fs::create_symlink(elsewhere, log); }, false,
       "[overlay-shell] a line\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Recreated each pass, since the first pass starts without the state folder.
    fs::create_directories(log.parent_path());
    fs::remove(log);
    fs::remove(elsewhere);
    c.place();
    // Resolves a link, so the reader and the release below open the pipe itself.
    const fs::path target = fs::is_symlink(log) ? fs::read_symlink(log) : log;
    // O_NONBLOCK keeps this read-side open from waiting for a writer.
    const int reader = c.reader ? ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const bool returned =
        returns_within(10s, [app = app.app()] { append_shell_log(app, "a line"); });
    // A writer still waiting in its open is let go, so that nothing stays behind.
    const int release = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_TRUE(returned) << "the log writer waited for a reader of the named pipe";
    if (reader >= 0) {
      char buffer[64];
      // A read gives 0 at end of file or -1 with no data, both at most 0; any positive count means
      // a line reached the pipe.
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "a line went into the named pipe";
      ::close(reader);
    }
    if (release >= 0)
      ::close(release);
    // Only the link to a regular file is followed and written through.
    EXPECT_EQ(fs::exists(elsewhere) ? read_file(elsewhere) : "", c.expected);
  }
}

// Lines of overlapping calls may interleave piece by piece; none may go missing.
TEST_F(ShellLogTest, ConcurrentAppendsLoseNoLine) {
  ScopedEnv runtime_var(kRuntimeVar, root().string());
  HeadlessApp app;
  // 8 threads times 200 lines gives 1600 lines in all.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  auto message = [](int thread, int line) {
    char text[32];
    // %03d pads the line number, so every message is the same 17 bytes (for example
    // "thread-0-line-000"), as long as the thread number stays one digit.
    std::snprintf(text, sizeof text, "thread-%d-line-%03d", thread, line);
    return std::string(text);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        append_shell_log(app.app(), message(t, i));
    });
  for (auto &writer : writers)
    writer.join();

  const std::string text = read_file(root() / "state" / "overlay-shell.log");
  auto occurrences = [&](std::string_view needle) {
    std::size_t count = 0;
    // The search resumes one byte past each hit, so overlapping matches are counted too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++count;
    return count;
  };
  const std::size_t lines = kThreads * kLines;
  // Each line is the 16-byte prefix, the 17-byte message and a newline, 34 bytes: 1600 × 34 =
  // 54400, so no byte is lost or doubled.
  EXPECT_EQ(text.size(), lines * (16 + message(0, 0).size() + 1));
  EXPECT_EQ(occurrences("[overlay-shell] "), lines);
  EXPECT_EQ(occurrences("\n"), lines);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      ASSERT_EQ(occurrences(message(t, i)), 1u) << message(t, i);
}

} // namespace
} // namespace brindlemar
