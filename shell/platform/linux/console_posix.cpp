#include "platform/console.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace brindlemar {

void write_stderr(std::string_view text) {
  // SIGPIPE is ignored at entry, so a closed pipe only gives EPIPE here.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exit_process(int code) {
  std::fflush(nullptr);
  // Worker threads may still run (the update task); skip static destructors under them.
  ::_exit(code);
}

} // namespace brindlemar

namespace brindlemar {

void fatal_stop(std::string_view message) {
  write_stderr(message);
  write_stderr("\n");
  exit_process(101);
}

} // namespace brindlemar
