/*
 * Runs the entry probe and the real overlay program as child processes and checks their exit codes
 * and output for each fatal start-up stop. run() spawns the program with standard output, and
 * standard error unless it is closed, routed into pipes. It reads both pipes to end of file, then
 * waits and turns the wait status into one exit code. Variables set with ScopedEnv in this process
 * reach the child through environ, and run() can remove named ones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

// The child's environment is built from this list, filtered by run()'s `unset` names.
extern char **environ;

namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A read error ends the text early without any report; the descriptor is closed either way.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Runs the program with the arguments; standard error closed when `close_stderr`.
Outcome run(const std::vector<std::string> &argv, bool close_stderr = false,
            const std::vector<std::string> &unset = {}) {
  // O_CLOEXEC keeps the original pipe ends out of the child, so only its descriptors 1 and 2 hold
  // write ends after dup2.
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // With close_stderr the child starts with descriptor 2 closed; the err pipe then has no writer
  // once err[1] is closed below, so its text comes back empty.
  if (close_stderr)
    posix_spawn_file_actions_addclose(&actions, 2);
  else
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const auto &name : unset)
      drop = drop || entry.rfind(name + "=", 0) == 0;
    if (!drop)
      env_text.push_back(entry);
  }
  std::vector<char *> args, env;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (auto &e : env_text)
    env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid;
  // posix_spawn does no PATH search, so args[0] must be a path to the program file itself.
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed here; otherwise read_all would never reach end of file.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  outcome.out = read_all(out[0]);
  outcome.err = read_all(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, the shell's convention, so
  // SIGKILL (9) gives 137.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(Entry, FatalStopsEndWithCode101AndTheirMessage) {
  const struct {
    const char *name;
    const char *mode;
    std::vector<std::string> stderr_lines;
  } kCases[] = {
      {"context build fails",
       "context-fails",
       {"thread 'app-context' failed: the icon table is broken\n",
        "creating the generated application context failed; the overlay cannot start\n"}},
      {"start-up thread cannot be created",
       "thread-fails",
       {"unable to create thread with 8MiB stack: "}},
      {"shell cannot be built",
       "shell-fails",
       {"error while running the Brindlemar overlay: no display\n"}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = run({BRINDLEMAR_ENTRY_PROBE, c.mode});
    EXPECT_EQ(outcome.exit_code, 101);
    // The expected lines must appear in order: each search starts after the previous match, and a
    // missing line leaves `at` unchanged so later lines are still searched.
    std::size_t at = 0;
    for (const auto &line : c.stderr_lines) {
      auto found = outcome.err.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << line << "in: " << outcome.err;
      at = found == std::string::npos ? at : found + line.size();
    }
  }
}

TEST(Entry, FatalStopWithoutStandardErrorStillExits101) {
  EXPECT_EQ(run({BRINDLEMAR_ENTRY_PROBE, "context-fails"}, /*close_stderr=*/true).exit_code, 101);
  EXPECT_EQ(run({BRINDLEMAR_ENTRY_PROBE, "shell-fails"}, /*close_stderr=*/true).exit_code, 101);
}

TEST(Entry, ContextIsBuiltOnAnEightMebibyteStack) {
  Outcome outcome = run({BRINDLEMAR_ENTRY_PROBE, "stack"});
  // 8388608 is 8 × 1024 × 1024 bytes, the 8MiB stack named in the thread-fails message.
  EXPECT_EQ(outcome.out, "stack=8388608\n");
  EXPECT_EQ(outcome.exit_code, 101); // the stand-in shell then refuses to start
}

TEST(Entry, RealProgramWithoutDisplayStopsWithShellError) {
  // Both display variables are removed so the real program finds no display and stops at the
  // shell.
  Outcome outcome = run({BRINDLEMAR_OVERLAY_EXE}, false, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(outcome.err.rfind("error while running the Brindlemar overlay: ", 0), 0u)
      << outcome.err;
}

TEST(Entry, APortTextThatIsNoPortStopsStartUpWithOneLine) {
  brindlemar::test::TempDir runtime;
  // The child inherits these variables through environ; the temporary runtime directory keeps the
  // run away from any real one.
  brindlemar::test::ScopedEnv runtime_env("BRINDLEMAR_RUNTIME_DIR", runtime.path().string());
  brindlemar::test::ScopedEnv port_env("BRINDLEMAR_OVERLAY_PORT", "abc");
  Outcome outcome = run({BRINDLEMAR_ENTRY_PROBE, "headless"});
  EXPECT_EQ(outcome.exit_code, 101);
  // The whole standard error must be exactly this one line, with nothing printed before or after
  // it.
  EXPECT_EQ(outcome.err, "error while running the Brindlemar overlay: BRINDLEMAR_OVERLAY_PORT is "
                         "\"abc\", which is no port number: it must be 1 to 5 digits with a value "
                         "from 1 to 65535\n");
}

} // namespace
