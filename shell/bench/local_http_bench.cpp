// The loopback client's cost: a whole exchange through local_http_request next to the same
// exchange over a raw socket written in one piece, and a bare connect probe.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "src/main/local_http.h"
#include "tests/loopback_server.h"

namespace {

using brindlemar::test::LoopbackServer;
using brindlemar::test::ServerConnection;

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

void BM_LocalHttpRequest(benchmark::State &state) {
  auto server = start_server();
  for (auto _ : state) {
    auto reply = brindlemar::local_http_request("GET", "api/settings", std::nullopt);
    if (!reply)
      state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_RawSocketRoundTrip(benchmark::State &state) {
  auto server = start_server();
  const std::string request =
      "GET /api/settings HTTP/1.0\r\nHost: 127.0.0.1:" + server->port_text() +
      "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    if (!raw_round_trip(server->port(), request))
      state.SkipWithError("no reply");
  }
}

void BM_PortInUse(benchmark::State &state) {
  auto server = start_server();
  for (auto _ : state)
    benchmark::DoNotOptimize(brindlemar::port_in_use());
}

// Each exchange leaves a closed connection behind in TIME_WAIT; a bounded time keeps the run
// well inside the ephemeral port range.
BENCHMARK(BM_LocalHttpRequest)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_RawSocketRoundTrip)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_PortInUse)->MinTime(0.5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
