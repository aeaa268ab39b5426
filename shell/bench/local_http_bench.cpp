// The loopback client's cost: a whole exchange through local_http_request next to the same
// exchange over a raw socket written in one piece, and a bare connect probe. Each round runs the
// three once, in an order that rotates from round to round, after a warm-up round that is not
// counted; each is timed the same way (the wall time of a fixed number of exchanges in this
// process). The figures are the medians of the rounds with their ranges, and each ratio the
// median of the rounds' paired ratios to the raw round trip, with its range. Figures only.
//
//   brindlemar_bench_local_http [--rounds=N] [Google Benchmark's flags]   (15 rounds by default)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_stats.h"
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
constexpr int kDefaultRounds = 15;

struct Contender {
  const char *name;
  void (*run)(benchmark::State &);
};
// The first is the one the others are a ratio of.
constexpr Contender kContenders[] = {{"raw socket round trip", BM_RawSocketRoundTrip},
                                     {"local_http_request", BM_LocalHttpRequest},
                                     {"port_in_use probe", BM_PortInUse}};
constexpr std::size_t kCount = std::size(kContenders);

// The rounds' figures (µs per exchange) by contender; round 0 is the warm-up.
class RoundReporter : public benchmark::ConsoleReporter {
public:
  explicit RoundReporter(int rounds) : ConsoleReporter(OO_None), m_rounds(rounds) {
    for (auto &figures : m_figures)
      figures.assign(static_cast<std::size_t>(rounds), 0.0);
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        m_failed = true;
        continue;
      }
      // Registered as "<contender>/round:<n>".
      const std::string &name = run.run_name.function_name;
      const std::size_t slash = name.rfind("/round:");
      const std::size_t round = std::stoul(name.substr(slash + 7));
      for (std::size_t c = 0; c < kCount; ++c)
        if (name.compare(0, slash, kContenders[c].name) == 0)
          m_figures[c][round] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    if (m_failed)
      return;
    using namespace brindlemar::bench;
    std::printf("loopback exchange: %d rounds of %lld each after a warm-up round, in an order that "
                "rotates each round;\nmedians of the rounds [min–max]; ratios are medians of the "
                "rounds' paired ratios to the raw round trip\n",
                m_rounds - 1, static_cast<long long>(kIterations));
    std::printf("  %-24s%s%s\n", "", align_right("µs per exchange", 22).c_str(),
                align_right("× raw round trip", 22).c_str());
    const std::vector<double> raw = counted(0);
    for (std::size_t c = 0; c < kCount; ++c) {
      const std::vector<double> mine = counted(c);
      const std::string ratio = c == 0 ? "" : format_spread(paired_ratios(mine, raw));
      std::printf("  %-24s%s%s\n", kContenders[c].name,
                  align_right(format_spread(mine, 1), 22).c_str(), align_right(ratio, 22).c_str());
    }
  }

private:
  std::vector<double> counted(std::size_t c) const {
    return {m_figures[c].begin() + 1, m_figures[c].end()};
  }

  int m_rounds;
  std::vector<double> m_figures[kCount];
  bool m_failed = false;
};

} // namespace

int main(int argc, char **argv) {
  // The library's own lines go to standard error; keep the two in order in a saved report.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = kDefaultRounds;
  std::vector<char *> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds="))
      rounds = std::max(1, std::atoi(argv[i] + 9));
    else
      args.push_back(argv[i]);
  }
  ++rounds; // the warm-up
  for (int round = 0; round < rounds; ++round)
    for (const std::size_t c : brindlemar::bench::rotated(kCount, static_cast<std::size_t>(round)))
      benchmark::RegisterBenchmark(
          (std::string(kContenders[c].name) + "/round:" + std::to_string(round)).c_str(),
          kContenders[c].run)
          ->Iterations(kIterations)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 2;
  RoundReporter reporter(rounds); // without colours, which would end up in a saved report
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
