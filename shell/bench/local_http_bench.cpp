// The loopback client's cost: a whole exchange through local_http_request next to the same
// exchange over a raw socket written in one piece, and a bare connect probe. The repetitions of
// the three run interleaved, so that a busy machine slows them alike; the figures are medians,
// followed by their ratios to the raw round trip. Figures only; Google Benchmark's flags apply
// (--benchmark_repetitions=N and so on).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "src/main/local_http.h"
#include "tests/loopback_server.h"

namespace {

using brindlemar::test::LoopbackServer;
using brindlemar::test::ServerConnection;

constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                                    "{\"auto_update\":false}";
constexpr const char *kRaw = "BM_RawSocketRoundTrip";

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

// Against a listener that this thread drains itself: a server thread that falls behind on a
// busy machine would let the queue fill, and a dropped connect times the probe's time-out.
void BM_PortInUse(benchmark::State &state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(listener);
    state.SkipWithError("no listener");
    return;
  }
  ::setenv("BRINDLEMAR_OVERLAY_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
  for (auto _ : state) {
    if (!brindlemar::port_in_use()) {
      state.SkipWithError("no connection");
      break;
    }
    ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); // connected, so queued
  }
  ::close(listener);
}

// Each exchange leaves a closed connection behind in TIME_WAIT for a minute, the probe's on this
// side's ephemeral port; a fixed count keeps a run, and the next one, well inside the ephemeral
// port range, where a crowded range would slow the connects down.
constexpr benchmark::IterationCount kIterations = 300;
BENCHMARK(BM_LocalHttpRequest)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSocketRoundTrip)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortInUse)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, then each median as a ratio of the raw round trip's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto raw = m_medians.find(kRaw);
    if (raw == m_medians.end() || raw->second <= 0)
      return;
    std::printf("medians as a ratio of the raw round trip (%.1f µs):\n", raw->second);
    for (const auto &[name, median] : m_medians)
      std::printf("  %-24s %6.2f×\n", name.c_str(), median / raw->second);
  }

private:
  std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char **argv) {
  // The library's own lines go to standard error; keep the two in order in a saved report.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Defaults first, so that flags given on the command line win.
  std::vector<char *> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (auto &flag : defaults)
    args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 2;
  RatioReporter reporter; // without colours, which would end up in a saved report
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
