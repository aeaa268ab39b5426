/*
 * Tests how the shell finds and starts its backend process and the spawn layer beneath it. Covered
 * are the project root, the development and packaged command lines, the command chosen for a
 * folder layout and the current port, and a real launch checked by a script that reports its own
 * start. Also covered are spawn's error texts, its exit reporting, the signal a tied child gets
 * when its parent ends and kills of children that already ended. The tests use temporary folders
 * and scoped environment variables.
 */
#include "src/main/backend_launch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "src/main/local_http.h"
#include "tests/backend_test_support.h"

namespace brindlemar {
namespace {

using namespace test;
using Env = std::vector<std::pair<std::string, std::string>>;

// Every command is expected to pass this process's id as BRINDLEMAR_PARENT_PID.
const std::string kPid = std::to_string(::getpid());

// A trailing separator is ignored, and "/" and the empty path have no parent, so they give
// nothing.
TEST(BackendLaunch, ProjectRootIsTheParentOfTheProjectFolder) {
  const struct {
    std::string_view name;
    std::filesystem::path project_dir;
    std::optional<std::filesystem::path> root;
  } kCases[] = {
      {"absolute", "/src/brindlemar/shell", "/src/brindlemar"},
      {"trailing separator", "/src/brindlemar/shell/", "/src/brindlemar"},
      {"top-level folder", "/shell", "/"},
      {"file-system root", "/", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_root_of(c.project_dir), c.root);
  }
  // With no argument, the root must match the build's BRINDLEMAR_SOURCE_ROOT.
  EXPECT_EQ(project_root(), std::filesystem::path(BRINDLEMAR_SOURCE_ROOT));
}

// Development runs the project's venv python with -m server.run in the root. Packaged runs the
// executable in its own folder with the resource dir's "weights" subfolder. Without a resource dir
// that variable is absent, and an empty port is passed as it is.
TEST(BackendLaunch, CommandLinesOfBothLayouts) {
  const std::filesystem::path res = "/opt/brindlemar";
  const std::filesystem::path exe = res / "backend" / "brindlemar-backend";
  const struct {
    std::string_view name;
    Command command;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    Env env;
  } kCases[] = {
      {"development",
       development_backend_command("/src/brindlemar", "8420"),
       "/src/brindlemar/.venv/bin/python",
       {"-m", "server.run"},
       "/src/brindlemar",
       Env{{"BRINDLEMAR_SERVER_PORT", "8420"}, {"BRINDLEMAR_PARENT_PID", kPid}}},
      {"packaged",
       packaged_backend_command(exe, res, "9000"),
       exe,
       {},
       res / "backend",
       Env{{"BRINDLEMAR_SERVER_PORT", "9000"},
           {"BRINDLEMAR_RESOURCE_DIR", "/opt/brindlemar/weights"},
           {"BRINDLEMAR_PARENT_PID", kPid}}},
      {"packaged without a resource directory",
       packaged_backend_command(exe, std::nullopt, ""),
       exe,
       {},
       res / "backend",
       Env{{"BRINDLEMAR_SERVER_PORT", ""}, {"BRINDLEMAR_PARENT_PID", kPid}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command.program, c.program);
    EXPECT_EQ(c.command.args, c.args);
    EXPECT_EQ(c.command.working_dir, c.working_dir);
    EXPECT_EQ(c.command.env, c.env);
    // Both flags are set in every layout.
    EXPECT_TRUE(c.command.no_console_window);
    EXPECT_TRUE(c.command.end_with_parent);
  }
}

TEST(BackendLaunch, CommandFollowsTheLayoutAndThePortOfTheMoment) {
  TempDir temp;
  // An empty file at backend/brindlemar-backend makes the folder a packaged layout; "elsewhere"
  // has none and gets the development command.
  write_file(temp.path() / "backend" / "brindlemar-backend", "");
  // The port is read when the command is built, so this value becomes BRINDLEMAR_SERVER_PORT.
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", "8421");
  {
    HeadlessApp packaged(temp.path());
    const Command command = backend_command(packaged.app());
    EXPECT_EQ(command.program, temp.path() / "backend" / "brindlemar-backend");
    EXPECT_EQ(*command.env_value("BRINDLEMAR_SERVER_PORT"), "8421");
    EXPECT_EQ(*command.env_value("BRINDLEMAR_RESOURCE_DIR"), (temp.path() / "weights").string());
  }
  HeadlessApp development(temp.path() / "elsewhere");
  const Command command = backend_command(development.app());
  EXPECT_EQ(command.program, *project_root() / ".venv" / "bin" / "python");
  EXPECT_EQ(command.working_dir, project_root());
  // An absent variable gives a null pointer, not an empty text.
  EXPECT_EQ(command.env_value("BRINDLEMAR_RESOURCE_DIR"), nullptr);
}

// A stand-in backend that writes what it was started with to the file its environment names.
constexpr const char *kReportingBackend = R"(
import json, os, sys
report = {"cwd": os.getcwd(), "args": sys.argv[1:], "env": dict(os.environ)}
with open(os.environ["BRINDLEMAR_TEST_REPORT"], "w") as f:
    json.dump(report, f)
)";

TEST(BackendLaunch, StartsTheBackendWithItsEnvironmentAndFolder) {
  TempDir temp;
  const auto exe = temp.path() / "backend" / "brindlemar-backend";
  // The shebang points at the python3 found on the system; chmod makes the script executable.
  write_file(exe, "#!" + find_program("python3").string() + "\n" + kReportingBackend);
  ::chmod(exe.c_str(), 0755);
  const auto report_path = temp.path() / "report.json";
  ScopedEnv report("BRINDLEMAR_TEST_REPORT", report_path.string());
  // A stale inherited port must be replaced by the command's value.
  ScopedEnv stale("BRINDLEMAR_SERVER_PORT", "stale");
  ScopedEnv inherited("BRINDLEMAR_TEST_INHERITED", "a=b c");
  ScopedEnv port("BRINDLEMAR_OVERLAY_PORT", "8421");
  HeadlessApp app(temp.path());

  auto child = launch_backend(app.app());
  ASSERT_TRUE(child.ok()) << child.error_text();
  // Waiting ensures the script has written its report before it is read.
  ASSERT_TRUE(child->wait().ok());

  // Parsing without exceptions: bad JSON gives a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(read_file(report_path), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["cwd"], (temp.path() / "backend").string());
  EXPECT_EQ(json["args"], nlohmann::json::array());
  const auto &env = json["env"];
  EXPECT_EQ(env["BRINDLEMAR_SERVER_PORT"], "8421") << "the command's value replaces the inherited";
  EXPECT_EQ(env["BRINDLEMAR_PARENT_PID"], kPid);
  EXPECT_EQ(env["BRINDLEMAR_RESOURCE_DIR"], (temp.path() / "weights").string());
  EXPECT_EQ(env["BRINDLEMAR_TEST_INHERITED"], "a=b c") << "the rest is inherited";
}

TEST(Spawn, FailuresCarryTheSystemText) {
  TempDir temp;
  const auto not_executable = temp.path() / "not-executable";
  write_file(not_executable, "#!/bin/sh\n");
  Command missing_program(temp.path() / "no-such-program");
  Command missing_folder(find_program("true"));
  missing_folder.working_dir = temp.path() / "no-such-folder";
  Command refused(not_executable);
  // The expected texts are the system message followed by "(os error N)".
  const std::string kMissing = "No such file or directory (os error 2)";
  const std::string kDenied = "Permission denied (os error 13)";
  // A child tied to its parent starts another way; it fails the same.
  for (bool tied : {false, true}) {
    for (const auto &[command, text] :
         {std::pair{&missing_program, kMissing}, std::pair{&missing_folder, kMissing},
          std::pair{&refused, kDenied}}) {
      SCOPED_TRACE(command->program.string() + (tied ? ", tied" : ""));
      Command tried = *command;
      tried.end_with_parent = tied;
      auto child = spawn(tried);
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error_text(), text);
    }
  }
  // Failed spawns must leave no unreaped children behind.
  EXPECT_TRUE(zombies_after_settling().empty());
}

TEST(Spawn, TryWaitGivesTheExitCodeOrTheSignalOnce) {
  Command exits(find_program("sh"));
  exits.args = {"-c", "exit 3"};
  exits.end_with_parent = true;
  auto child = spawn(exits);
  ASSERT_TRUE(child.ok()) << child.error_text();
  // Waiting for the zombie state makes the first try_wait see the exit instead of racing it.
  ASSERT_TRUE(wait_until_state_is_zombie(child->id()));
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ(describe_exit(**status), "exit code 3");
  EXPECT_FALSE(process_state(child->id())) << "reaped";
  // The status is given once; after reaping, a second try_wait reports "an unknown status".
  status = child->try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ(describe_exit(**status), "an unknown status");

  auto sleeper = spawn(sleeper_command());
  ASSERT_TRUE(sleeper.ok()) << sleeper.error_text();
  status = sleeper->try_wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value()) << "still running";
  ASSERT_TRUE(sleeper->kill().ok());
  ASSERT_TRUE(wait_until_state_is_zombie(sleeper->id()));
  status = sleeper->try_wait();
  ASSERT_TRUE(status.ok() && status->has_value());
  // kill sends SIGKILL, reported with both its number and its name.
  EXPECT_EQ(describe_exit(**status), "signal 9 (SIGKILL)");
}

// The safety net for a shell that ends without closing its window (killed, or a crash): a
// helper process starts a tied child and ends at once; the child comes to this process, which
// takes in orphans for the test, and must have been ended by SIGTERM.
TEST(Spawn, ATiedChildIsSentSigtermWhenItsParentEnds) {
  // As subreaper, this process takes in the orphaned child and can waitpid on it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The forked helper spawns a tied sleeper, sends its pid through the pipe and leaves with _exit,
  // skipping the exit handlers of the test process it copies.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    Command command = sleeper_command();
    command.end_with_parent = true;
    auto child = spawn(command);
    // -1 tells the parent that spawn failed, which the check below reports.
    const pid_t pid = child.ok() ? static_cast<pid_t>(child->id()) : -1;
    (void)!::write(ends[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t tied = -1;
  ASSERT_EQ(::read(ends[0], &tied, sizeof tied), static_cast<ssize_t>(sizeof tied));
  ::close(ends[0]);
  ASSERT_GT(tied, 0) << "the helper could not start the child";
  int status = 0;
  // Reaping the helper confirms it has ended, which should send the tied child its signal.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);

  // Bounded: a child that was not sent the signal is killed here, and the test fails.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  pid_t reaped = 0;
  // Polls every 10 ms until the child is reaped or 30 s pass.
  while ((reaped = ::waitpid(tied, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // On timeout the child is killed and reaped, so no stray process outlives the test.
  if (reaped == 0) {
    ::kill(tied, SIGKILL);
    ::waitpid(tied, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, tied) << "the child outlived its parent by 30 s";
  // Only an end by SIGTERM passes; an exit or any other signal fails.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

TEST(Spawn, AChildThatEndedCountsAsKilled) {
  // `true` exits at once, so the child has ended before it is killed.
  auto child = spawn(Command(find_program("true")));
  ASSERT_TRUE(child.ok()) << child.error_text();
  const auto pid = child->id();
  // Ended but not yet reaped, then reaped: neither makes the kill an error.
  ASSERT_TRUE(wait_until_state_is_zombie(pid));
  // Killing an ended child, and killing and waiting again after reaping, must all succeed.
  EXPECT_TRUE(child->kill().ok());
  EXPECT_TRUE(child->wait().ok());
  EXPECT_FALSE(process_state(pid));
  EXPECT_TRUE(child->kill().ok());
  EXPECT_TRUE(child->wait().ok());
}

} // namespace
} // namespace brindlemar
