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
};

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
