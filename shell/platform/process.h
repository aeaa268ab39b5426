#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brindlemar {

// What to start: the child inherits this process's whole environment, with `env` added on top,
// and its standard streams.
struct Command {
  explicit Command(std::filesystem::path program_path) : program(std::move(program_path)) {}

  // Sets a variable for the child; a later value of the same name replaces an earlier one.
  Command &set_env(std::string name, std::string value);
  // The value this command sets for `name`, if any.
  const std::string *env_value(std::string_view name) const;

  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;
  // Keeps a console window from opening for the child where the system would open one.
  bool no_console_window = false;
  // The child is sent SIGTERM when the thread that starts it ends, which for the program's main
  // thread is the end of the process, however it comes: a safety net for a child that must not
  // outlive its parent. Only a thread that lives as long as the child should ask for it.
  bool end_with_parent = false;
};

// How a child ended: its exit code, or the signal that ended it. Neither when the system reaped
// it before anybody could ask (SIGCHLD ignored).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

// "exit code 3", "signal 9 (SIGKILL)" or "an unknown status".
std::string describe_exit(const ExitStatus &status);

// A started child process. Dropping the record closes its handle and never ends the process;
// once it ends, it is reaped even when nobody waited for it.
class ChildProcess {
public:
  ~ChildProcess();
  ChildProcess(ChildProcess &&) noexcept;
  ChildProcess &operator=(ChildProcess &&) noexcept;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  std::uint32_t id() const;
  // Forced termination. A child that has already ended counts as killed.
  Result<void> kill();
  // Blocks until the child has ended.
  Result<void> wait();
  // Reaps the child when it has ended and gives how; nothing while it still runs. The status is
  // given once: afterwards the child counts as ended with an unknown status.
  Result<std::optional<ExitStatus>> try_wait();
  // A descriptor of its own for the caller, which becomes readable once the child has ended,
  // also after this record is gone; -1 with errno when none can be made.
  int exit_notice() const;

private:
  struct Impl;
  friend Result<ChildProcess> spawn(const Command &command);
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Starts the program directly, without a shell. The error is the system's text.
Result<ChildProcess> spawn(const Command &command);

std::uint32_t current_pid();

// The running program's own file; nothing when the system cannot say.
std::optional<std::filesystem::path> current_exe();

// Runs the program's own file anew in this process with `args` as its command line (the file
// alone when empty). Stops the process with a fatal error when that cannot be done.
[[noreturn]] void exec_current_exe(std::vector<std::string> args);

} // namespace brindlemar
