#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace brindlemar {

bool append_to_file(const std::filesystem::path &path,
                    std::initializer_list<std::string_view> pieces) {
  // Without O_NONBLOCK a named pipe in the file's place holds the open until a reader comes;
  // with it the open returns at once, and whatever it opened other than a regular file (a pipe,
  // a terminal, a device) is left unwritten.
  const UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  if (fd.get() < 0)
    return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  for (std::string_view piece : pieces)
    (void)write_all(fd.get(), piece);
  return true;
}

struct FileLock::Impl {
  explicit Impl(UniqueFd file) : fd(std::move(file)) {}
  UniqueFd fd; // closing it gives the lock up
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock &&) noexcept = default;
FileLock &FileLock::operator=(FileLock &&) noexcept = default;

std::optional<FileLock> FileLock::acquire(const std::filesystem::path &path,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds pause) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return FileLock(std::make_unique<Impl>(std::move(fd)));
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

} // namespace brindlemar
