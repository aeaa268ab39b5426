/*
 * Keeps the process arguments in a function-local static, replaced by set_process_args and read by
 * process_args.
 */
#include "platform/shell.h"

namespace brindlemar {

namespace {
std::vector<std::string> &stored_args() {
  static std::vector<std::string> args;
  return args;
}
} // namespace

void set_process_args(int argc, const char *const *argv) {
  auto &args = stored_args();
  args.clear();
  // Stops early at a null argv or a null entry.
  for (int i = 0; i < argc && argv && argv[i]; ++i)
    args.emplace_back(argv[i]);
}

const std::vector<std::string> &process_args() { return stored_args(); }

} // namespace brindlemar
