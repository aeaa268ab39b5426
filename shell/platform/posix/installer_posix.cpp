// The installer hand-over on POSIX systems: the update is itself a program, saved privately and
// started in a session of its own so that it outlives this process.

#include "platform/installer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace brindlemar {

namespace {

constexpr const char *kTempFolderTemplate = "brindlemar-update-XXXXXX";
constexpr const char *kInstallerName = "brindlemar-installer";
constexpr mode_t kOwnerOnly = 0700;

void remove_quietly(const std::filesystem::path &dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_installer(char *const argv[], int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // This program ignores SIGPIPE; the installer should not inherit that.
  std::signal(SIGPIPE, SIG_DFL);
  // Nothing of this process's open files goes to the installer.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(argv[0], argv);
  int error = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

} // namespace

std::optional<InstallerKind> detect_installer_kind(std::string_view bytes) {
  return posix_installer_kind(bytes);
}

Result<SavedInstaller> save_installer(InstallerKind kind, std::string_view bytes) {
  std::string folder = (temp_dir() / kTempFolderTemplate).string();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr)
    return make_error("failed to create a private folder for the installer: " +
                      system_message(errno));
  const std::filesystem::path dir(folder);
  const std::filesystem::path path =
      dir / (kInstallerName + std::string(installer_file_suffix(kind)));

  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
  if (fd.get() < 0 || ::fchmod(fd.get(), kOwnerOnly) != 0 || !write_all(fd.get(), bytes) ||
      !fd.close()) {
    const int error = errno;
    fd.reset();
    remove_quietly(dir);
    return make_error("failed to write the installer to " + path.string() + ": " +
                      system_message(error));
  }
  return SavedInstaller{kind, path};
}

Result<void> start_installer(const SavedInstaller &installer) {
  const InstallerLaunch launch = posix_installer_launch(installer.path);
  std::vector<std::string> args{launch.program};
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char *> argv;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return make_error("failed to start the installer: " + system_message(errno));
  UniqueFd read_end(report[0]);
  UniqueFd write_end(report[1]);

  // Two forks: the installer ends up without a parent here, in a session of its own, so it
  // is neither a zombie of this process nor ended with its terminal.
  const pid_t child = ::fork();
  if (child < 0)
    return make_error("failed to start the installer: " + system_message(errno));
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int error = errno;
      [[maybe_unused]] ssize_t n = ::write(write_end.get(), &error, sizeof error);
      ::_exit(1);
    }
    if (grandchild > 0)
      ::_exit(0);
    exec_installer(argv.data(), write_end.get());
  }

  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    remove_quietly(installer.path.parent_path());
    return make_error("failed to start the installer " + installer.path.string() + ": " +
                      system_message(error));
  }
  return {};
}

} // namespace brindlemar
