#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace brindlemar {

namespace {

// A standard stream that the starting process closed would otherwise be handed to the next
// descriptor opened (the display connection, a socket) and take whatever is written there.
void fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free descriptor is this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd)
      ::close(opened);
  }
}

} // namespace

void prepare_process() {
  fill_closed_standard_streams();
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
