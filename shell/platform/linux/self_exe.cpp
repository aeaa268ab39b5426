/*
 * Finds and re-runs the running program through the /proc/self/exe link. executable_dir gives the
 * folder of the link's target. exec_self replaces the process with the same binary and the saved
 * arguments, and stops fatally if the exec fails.
 */
#include "platform/linux/self_exe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "platform/console.h"
#include "platform/shell.h"

namespace brindlemar {

namespace {
constexpr const char *kSelfExe = "/proc/self/exe";
} // namespace

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec || !exe.has_parent_path())
    return std::nullopt;
  return exe.parent_path();
}

void exec_self() {
  std::vector<std::string> args = process_args();
  // With no saved arguments, the link path itself becomes argv[0].
  if (args.empty())
    args.push_back(kSelfExe);
  std::vector<char *> argv;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Buffered stdio output would be lost on exec, so every stream is flushed first.
  std::fflush(nullptr);
  execv(kSelfExe, argv.data());
  fatal_stop(std::string("failed to restart the program: ") + std::strerror(errno));
}

} // namespace brindlemar
