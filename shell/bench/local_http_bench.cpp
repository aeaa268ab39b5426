// The loopback client's cost: a whole exchange through local_http_request next to the same
// exchange over a raw socket written in one piece, and a bare connect probe. The three take
// turns in rounds (A, B, C, A, B, C …) so that a busy machine slows them alike; each round times
// a batch, and the figures are the medians over the rounds. Figures only.
//
//   brindlemar_bench_local_http [ROUNDS [BATCH]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "src/main/local_http.h"
#include "tests/loopback_server.h"

namespace {

using brindlemar::test::LoopbackServer;
using brindlemar::test::ServerConnection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                                    "{\"auto_update\":false}";

std::unique_ptr<LoopbackServer> start_server() {
  auto server = LoopbackServer::start(0, [](ServerConnection &c) {
    c.read_request();
    c.send(kReply);
  });
  if (server)
    ::setenv("BRINDLEMAR_OVERLAY_PORT", server->port_text().c_str(), 1);
  return server;
}

// One request in a single send, read until the server closes.
bool raw_round_trip(std::uint16_t port, const std::string &request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return ok && reply == kReply;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Path {
  const char *name;
  std::function<bool()> once;
  std::vector<double> micros; // per exchange, one figure a round
  int failures = 0;
};

} // namespace

int main(int argc, char **argv) {
  // Each exchange leaves a closed connection in TIME_WAIT; the defaults stay well inside the
  // ephemeral port range.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int batch = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  auto server = start_server();
  if (!server) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 1;
  }
  const std::string request = "GET /api/settings HTTP/1.0\r\nHost: 127.0.0.1:" +
                              server->port_text() + "\r\nConnection: close\r\n\r\n";
  std::vector<Path> paths = {
      {"local_http_request",
       [] { return brindlemar::local_http_request("GET", "api/settings", std::nullopt).has_value(); },
       {}},
      {"raw socket, one send", [&] { return raw_round_trip(server->port(), request); }, {}},
      {"port_in_use (connect only)", [] { return brindlemar::port_in_use(); }, {}},
  };

  for (int round = -1; round < rounds; ++round) { // round -1 warms up and is not counted
    for (auto &path : paths) {
      const auto start = Clock::now();
      for (int i = 0; i < batch; ++i)
        if (!path.once())
          ++path.failures;
      const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
      if (round >= 0)
        path.micros.push_back(spent.count() / batch);
    }
  }

  std::printf("loopback exchange, %d rounds of %d, interleaved; median per exchange\n", rounds,
              batch);
  const double raw = median(paths[1].micros);
  for (const auto &path : paths) {
    const double m = median(path.micros);
    std::printf("  %-28s %8.1f µs  %5.2f× raw  (min %.1f, max %.1f%s)\n", path.name, m,
                raw > 0 ? m / raw : 0.0,
                *std::min_element(path.micros.begin(), path.micros.end()),
                *std::max_element(path.micros.begin(), path.micros.end()),
                path.failures ? ", with failures" : "");
  }
  return 0;
}
