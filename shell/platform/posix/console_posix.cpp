#include "platform/console.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace brindlemar {

void prepare_process() {
  // Sockets and a closed standard error report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void write_stderr(std::string_view text) {
  // SIGPIPE is ignored at entry, so a closed pipe only gives EPIPE here.
  (void)write_all(STDERR_FILENO, text);
}

void exit_process(int code) {
  std::fflush(nullptr);
  // Worker threads may still run (the update task); skip static destructors under them.
  ::_exit(code);
}

void fatal_stop(std::string_view message) {
  write_stderr(message);
  write_stderr("\n");
  exit_process(kFatalExitCode);
}

} // namespace brindlemar
