#pragma once

// A small TCP server on 127.0.0.1 for tests and benchmarks: it accepts connections on a thread
// of its own and hands each one to a handler, one after another, or each on a thread of its own.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace brindlemar::test {

class ServerConnection {
public:
  ServerConnection(int fd, std::size_t index, std::function<void(const std::string &)> keep)
      : m_fd(fd), m_index(index), m_keep(std::move(keep)) {}
  ~ServerConnection() { ::close(m_fd); }
  ServerConnection(const ServerConnection &) = delete;
  ServerConnection &operator=(const ServerConnection &) = delete;

  // Which connection of the server this is, counting from 0.
  std::size_t index() const { return m_index; }

  // Reads one request: its head through the empty line and as many body bytes as its
  // Content-Length names. Gives what arrived, whole or not, and the server keeps it.
  std::string read_request(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!complete(data)) {
      if (!wait_readable(deadline))
        break;
      char buffer[4096];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    m_keep(data);
    return data;
  }

  // False once the peer is gone (it closed or reset the connection).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Blocks until the peer closes its end or `timeout` passes.
  void wait_for_peer_close(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[256];
    while (wait_readable(deadline) && ::recv(m_fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

private:
  static bool complete(const std::string &data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos)
      return false;
    std::size_t length = 0;
    const std::string key = "\r\nContent-Length: ";
    if (const auto at = data.find(key); at != std::string::npos && at < end)
      length = std::stoul(data.substr(at + key.size()));
    return data.size() >= end + 4 + length;
  }

  bool wait_readable(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd pfd{m_fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(left.count())) > 0;
  }

  int m_fd;
  std::size_t m_index;
  std::function<void(const std::string &)> m_keep;
};

class LoopbackServer {
public:
  using Handler = std::function<void(ServerConnection &)>;

  // Listens on 127.0.0.1 at `port` (0: a free one); nullptr when it cannot be bound.
  static std::unique_ptr<LoopbackServer> start(std::uint16_t port, Handler handler) {
    return open_listener(port, std::move(handler), false);
  }

  // The same, with each connection's handler on a thread of its own, so that a slow answer
  // holds up no other connection. The handler must bear being called on several at once.
  static std::unique_ptr<LoopbackServer> concurrent(std::uint16_t port, Handler handler) {
    return open_listener(port, std::move(handler), true);
  }

  // A server that reads each request and answers with the next of `replies` (the last one
  // again once they run out), closing the connection after it.
  static std::unique_ptr<LoopbackServer> replying(std::uint16_t port,
                                                  std::vector<std::string> replies) {
    return start(port, [replies = std::move(replies)](ServerConnection &c) {
      c.read_request();
      if (!replies.empty())
        c.send(replies[std::min(c.index(), replies.size() - 1)]);
    });
  }

  ~LoopbackServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  std::uint16_t port() const { return m_port; }
  std::string port_text() const { return std::to_string(m_port); }

  // Every request a handler read, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  int accepted() const { return m_accepted; }

  // The number of connections taken once no more are coming in: the server takes them off its
  // backlog on its own thread, so give it up to 10 s to reach `expected`, then a moment more.
  int settled_accepts(int expected) const {
    eventually([&] { return accepted() >= expected; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return accepted();
  }

private:
  static std::unique_ptr<LoopbackServer> open_listener(std::uint16_t port, Handler handler,
                                                       bool concurrent) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return nullptr;
    const int on = 1;
    // Earlier runs leave their closed connections in TIME_WAIT on this port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<LoopbackServer>(
        new LoopbackServer(fd, ntohs(addr.sin_port), std::move(handler), concurrent));
  }

  LoopbackServer(int fd, std::uint16_t port, Handler handler, bool concurrent)
      : m_fd(fd), m_port(port), m_handler(std::move(handler)), m_concurrent(concurrent) {
    m_thread = std::thread([this] { serve(); });
  }

  void serve() {
    while (!m_stop) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0)
        continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      const auto index = static_cast<std::size_t>(m_accepted++);
      auto connection =
          std::make_unique<ServerConnection>(client, index, [this](const std::string &request) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
          });
      if (!m_handler)
        continue;
      if (!m_concurrent) {
        m_handler(*connection);
        continue;
      }
      m_connections.emplace_back(
          [this, connection = std::move(connection)] { m_handler(*connection); });
    }
    for (auto &thread : m_connections)
      thread.join();
  }

  int m_fd;
  std::uint16_t m_port;
  Handler m_handler;
  bool m_concurrent = false;
  std::vector<std::thread> m_connections; // the serving thread's own
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

} // namespace brindlemar::test
