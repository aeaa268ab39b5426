#include "platform/net.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace brindlemar {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoList {
  addrinfo *head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr)
      freeaddrinfo(head);
  }
};

// The resolver accepts " 80", "+80" and wraps "65536" to 0; the port must be plain digits that
// fit in 16 bits before it is handed over.
bool is_decimal_port(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  unsigned long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  return err == std::errc() && end == text.data() + text.size() && value <= 65535;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Waits for a connect that is under way to finish; true when it connected.
bool finish_connect(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// Waits up to `timeout` for data or the peer's close; false when neither came.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    return ready > 0;
  }
}

} // namespace

struct TcpStream::Impl {
  explicit Impl(int socket_fd) : socket(socket_fd) {}
  int fd() const { return socket.get(); }
  UniqueFd socket;
  // The bound the socket itself puts on each receive; none until set_timeouts.
  std::optional<std::chrono::milliseconds> receive_timeout;
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TcpStream::~TcpStream() = default;
TcpStream::TcpStream(TcpStream &&) noexcept = default;
TcpStream &TcpStream::operator=(TcpStream &&) noexcept = default;

std::optional<TcpStream> TcpStream::connect(std::string_view address,
                                            std::chrono::milliseconds timeout) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!is_decimal_port(port))
    return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  AddrInfoList found;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.head) != 0 || found.head == nullptr)
    return std::nullopt;
  const addrinfo &first = *found.head;

  const int fd = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol);
  if (fd < 0)
    return std::nullopt;
  auto impl = std::make_unique<Impl>(fd);
  // A blocking connect gives up once the send time-out has passed, which spares switching the
  // socket to non-blocking and back and a separate wait. A zero time-out would mean none.
  const auto deadline = Clock::now() + timeout;
  const timeval bound = to_timeval(std::max(timeout, std::chrono::milliseconds(1)));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0)
    return std::nullopt;
  if (::connect(fd, first.ai_addr, first.ai_addrlen) != 0) {
    // A signal leaves the connect going on its own: wait for it for the rest of the time.
    if (errno != EINTR ||
        !finish_connect(fd, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))
      return std::nullopt;
  }
  return TcpStream(std::move(impl));
}

bool TcpStream::set_timeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  const timeval rcv = to_timeval(receive);
  const timeval snd = to_timeval(send);
  if (::setsockopt(m_impl->fd(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
    return false;
  m_impl->receive_timeout = receive;
  return ::setsockopt(m_impl->fd(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
}

bool TcpStream::send_all(std::string_view bytes, More more) {
  const int flags = MSG_NOSIGNAL | (more == More::yes ? MSG_MORE : 0);
  return put_all(bytes, [fd = m_impl->fd(), flags](const char *data, std::size_t size) {
    return ::send(fd, data, size, flags);
  });
}

std::optional<std::size_t> TcpStream::receive(std::span<char> buffer,
                                              std::optional<std::chrono::milliseconds> within) {
  // The socket's own time-out already ends a receive in time unless `within` is the shorter:
  // only then is a wait before the receive worth its system call.
  const bool socket_bound_suffices =
      m_impl->receive_timeout && within && *m_impl->receive_timeout <= *within;
  if (within && !socket_bound_suffices && !wait_readable(m_impl->fd(), *within))
    return std::nullopt;
  for (;;) {
    const ssize_t n = ::recv(m_impl->fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::nullopt;
  }
}

} // namespace brindlemar
