#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace brindlemar {

// The one owner of a file descriptor; dropping it closes the descriptor.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0)
      ::close(m_fd);
    m_fd = fd;
  }
  // Closes now and tells whether the close succeeded (a write may only fail here).
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int m_fd;
};

// Hands all of `bytes` to `put` (a write or send of the system) piece by piece, calling again
// when a call is interrupted; false once a call fails or takes nothing.
template <class Put> bool put_all(std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool write_all(int fd, std::string_view bytes) {
  return put_all(bytes,
                 [fd](const char *data, std::size_t size) { return ::write(fd, data, size); });
}

} // namespace brindlemar
