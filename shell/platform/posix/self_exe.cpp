/*
 * Finds and re-runs the running program through the /proc/self/exe link, which names the program's
 * own file on Linux.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/console.h"

namespace brindlemar {

namespace {
constexpr const char *kSelfExe = "/proc/self/exe";
} // namespace

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(kSelfExe, ec);
  if (ec || path.empty())
    return std::nullopt;
  return path;
}

void exec_current_exe(std::vector<std::string> args) {
  if (args.empty())
    args.push_back(kSelfExe);
  std::vector<char *> argv;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Empties every stdio buffer so that output written so far survives execv replacing the process.
  std::fflush(nullptr);
  execv(kSelfExe, argv.data());
  // Reached only when execv returned, which means it failed.
  fatal_stop(std::string("failed to restart the program: ") + std::strerror(errno));
}

} // namespace brindlemar
