#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

// glibc 2.36 declares the pidfd calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

extern char **environ;

namespace brindlemar {

namespace {

// Blocks until the child behind `pidfd` has ended and reaps it (with WNOHANG: only when it has
// ended). ECHILD means the system reaped it already (SIGCHLD ignored) once it ended; `status`
// then stays empty.
bool reap(int pidfd, int flags, ExitStatus *status = nullptr) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | flags) == 0) {
      if ((flags & WNOHANG) != 0 && info.si_pid == 0)
        return false;
      if (status != nullptr && info.si_code == CLD_EXITED)
        status->code = info.si_status;
      else if (status != nullptr)
        status->signal = info.si_status;
      return true;
    }
    if (errno == ECHILD)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// A child that ends while nobody waits for it stays a zombie until its parent reaps it. A
// dropped record hands its pidfd to a small detached thread that waits for the end instead.
void reap_in_background(int pidfd) noexcept {
  if (reap(pidfd, WNOHANG)) {
    ::close(pidfd);
    return;
  }
  try {
    std::thread([pidfd] {
      reap(pidfd, 0);
      ::close(pidfd);
    }).detach();
  } catch (...) {
    ::close(pidfd); // no thread to spare: the child is left for the system to collect
  }
}

class SpawnSetup {
public:
  SpawnSetup() {
    m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
    m_attr_ok = ::posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actions_ok)
      ::posix_spawn_file_actions_destroy(&m_actions);
    if (m_attr_ok)
      ::posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  // The error number, 0 on success.
  int prepare(const Command &command) {
    if (!m_actions_ok || !m_attr_ok)
      return ENOMEM;
    if (command.working_dir) {
      if (int err =
              ::posix_spawn_file_actions_addchdir_np(&m_actions, command.working_dir->c_str()))
        return err;
    }
    // The shell ignores SIGPIPE and its threads may block signals; the child starts clean.
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (int err = ::posix_spawnattr_setsigmask(&m_attr, &none))
      return err;
    if (int err = ::posix_spawnattr_setsigdefault(&m_attr, &pipe))
      return err;
    return ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t *actions() const { return &m_actions; }
  const posix_spawnattr_t *attr() const { return &m_attr; }

private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};
  bool m_actions_ok = false;
  bool m_attr_ok = false;
};

// posix_spawn cannot ask for a parent-death signal, so such a child is forked and set up before
// its exec. Between the fork and the exec only async-signal-safe calls run: everything the child
// needs is made beforehand. The child reports a failed set-up or exec as its errno through a
// pipe that the exec closes.
Result<pid_t> fork_tied_child(const Command &command, char *const argv[], char *const envp[]) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return make_error(system_error_text(errno));
  UniqueFd report_in(ends[0]);
  UniqueFd report_out(ends[1]);
  const char *dir = command.working_dir ? command.working_dir->c_str() : nullptr;
  const char *program = command.program.c_str();
  const pid_t parent = ::getpid();

  // No handler of this process may run in the child before its exec: the shell's own write to
  // descriptors that the child shares.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = report_out.get();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      ::sigaction(sig, &plain, nullptr); // SIGKILL and SIGSTOP refuse; nothing else matters
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (dir != nullptr && ::chdir(dir) != 0)
      err = errno;
    if (err == 0 && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
      err = errno;
    // The parent may have ended before the signal was asked for; then nothing would send it.
    if (err == 0 && ::getppid() != parent)
      ::_exit(1);
    if (err == 0) {
      ::execve(program, argv, envp);
      err = errno;
    }
    (void)!::write(out, &err, sizeof err);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0)
    return make_error(system_error_text(fork_err));

  report_out.reset();
  int child_err = 0;
  ssize_t got;
  do
    got = ::read(report_in.get(), &child_err, sizeof child_err);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return make_error(system_error_text(child_err));
  }
  return pid;
}

// The parent's environment without the names the command sets, then the command's own.
std::vector<std::string> child_environment(const Command &command) {
  std::vector<std::string> entries;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (command.env_value(name) == nullptr)
      entries.emplace_back(text);
  }
  for (const auto &[name, value] : command.env)
    entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  out.reserve(texts.size() + 1);
  for (auto &text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

Command &Command::set_env(std::string name, std::string value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto &kv) { return kv.first == name; });
  if (it != env.end())
    env.erase(it);
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

const std::string *Command::env_value(std::string_view name) const {
  for (const auto &[key, value] : env)
    if (key == name)
      return &value;
  return nullptr;
}

struct ChildProcess::Impl {
  Impl(pid_t child_pid, int child_pidfd) : pid(child_pid), pidfd(child_pidfd) {}
  ~Impl() {
    if (reaped)
      ::close(pidfd);
    else
      reap_in_background(pidfd);
  }
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  pid_t pid;
  int pidfd;
  bool reaped = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess &&) noexcept = default;
ChildProcess &ChildProcess::operator=(ChildProcess &&) noexcept = default;

std::uint32_t ChildProcess::id() const { return static_cast<std::uint32_t>(m_impl->pid); }

Result<void> ChildProcess::kill() {
  if (m_impl->reaped)
    return {};
  // Through the pidfd, the signal cannot reach another process that reused the id.
  if (::pidfd_send_signal(m_impl->pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH)
    return {};
  return make_error(system_error_text(errno));
}

Result<void> ChildProcess::wait() {
  if (m_impl->reaped)
    return {};
  if (!reap(m_impl->pidfd, 0))
    return make_error(system_error_text(errno));
  m_impl->reaped = true;
  return {};
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (m_impl->reaped)
    return std::optional<ExitStatus>(ExitStatus{});
  ExitStatus status;
  errno = 0;
  if (!reap(m_impl->pidfd, WNOHANG, &status)) {
    if (errno != 0)
      return make_error(system_error_text(errno));
    return std::optional<ExitStatus>();
  }
  m_impl->reaped = true;
  return std::optional<ExitStatus>(status);
}

int ChildProcess::exit_notice() const { return ::fcntl(m_impl->pidfd, F_DUPFD_CLOEXEC, 0); }

std::string describe_exit(const ExitStatus &status) {
  if (status.code)
    return "exit code " + std::to_string(*status.code);
  if (status.signal) {
    const char *name = ::sigabbrev_np(*status.signal);
    return "signal " + std::to_string(*status.signal) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "an unknown status";
}

Result<ChildProcess> spawn(const Command &command) {
  SpawnSetup setup;
  if (int err = setup.prepare(command))
    return make_error(system_error_text(err));

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program.string());
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char *> argv = pointers(argv_texts);
  std::vector<char *> envp = pointers(env_texts);

  pid_t pid = 0;
  if (command.end_with_parent) {
    auto forked = fork_tied_child(command, argv.data(), envp.data());
    if (!forked)
      return forked.error();
    pid = forked.value();
  } else if (int err = ::posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attr(),
                                     argv.data(), envp.data())) {
    return make_error(system_error_text(err));
  }

  // Until reaped, the id cannot be reused, so this pidfd names our child.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL); // nothing could ever stop it otherwise
    ::waitpid(pid, nullptr, 0);
    return make_error(system_error_text(err));
  }
  return ChildProcess(std::make_unique<ChildProcess::Impl>(pid, pidfd));
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

} // namespace brindlemar
