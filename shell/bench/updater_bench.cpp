// The updater's signed download from a loopback HTTPS server next to the curl tool fetching the
// same URL, at several installer sizes. For each size the contenders take turns (updater, curl,
// the bare HTTP client, updater, curl, …) so that a busy machine slows them alike; the figures
// are medians over the runs, with the updater's time as a ratio of curl's. Each updater run is a
// process of its own, so that its peak resident memory belongs to that one download. Figures
// only.
//
//   brindlemar_updater_bench [RUNS [MIB...]]          (defaults: 3 runs of 32, 128 and 256 MiB)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include <sys/resource.h>

#include "config/embedded_config.h"
#include "platform/common/updater_internal.h"
#include "platform/minisign.h"
#include "platform/updater.h"
#include "tests/updater_test_support.h"

using namespace brindlemar;
using namespace brindlemar::test;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A script header, then pseudo-random bytes, written in pieces so that the benchmark itself
// never holds the file.
void write_installer(const fs::path &path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string head = "#!/bin/sh\nexit 0\n";
  out << head;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::size_t left = size - head.size();
  while (left > 0) {
    for (auto &word : block)
      word = random();
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// --- One measured run, in a process of its own ------------------------------------------------

// `--download CA URL SIGNATURE PUBKEY`: the updater's download, which verifies the signature,
// then the verification alone once more. Prints "seconds verify_seconds rss_before_mib peak_mib".
// `--transfer CA URL`: the updater's HTTP client with every piece dropped, what the client costs
// before the installer is held and verified. Prints "seconds". CA is the file of the trusted
// roots.
int run_one(int argc, char **argv) {
  const std::string mode = argv[1];
  const UpdaterLimits limits = updater_limits(); // the product's bounds
  if (mode == "--transfer" && argc == 4) {
    updater_internal::HttpGet request;
    request.url = argv[3];
    request.accept = "application/octet-stream";
    request.time_limited = false;
    request.low_speed_bytes_per_second = limits.low_speed_bytes_per_second;
    request.low_speed_time = limits.low_speed_time;
    request.trusted_roots = argv[2];
    const auto start = std::chrono::steady_clock::now();
    auto transfer = updater_internal::http_get(
        request, [](const updater_internal::HttpHead &) { return true; },
        [](std::string_view) -> Result<void> { return {}; });
    const double seconds = seconds_since(start);
    if (!transfer) {
      std::fprintf(stderr, "transfer: %s\n", transfer.error_text().c_str());
      return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
  }
  if (mode != "--download" || argc != 6)
    return 2;

  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = argv[3];
  update.signature = argv[4];
  UpdaterSettings settings;
  settings.endpoints.push_back(*Url::parse(update.download_url));
  settings.pubkey = argv[5];
  settings.limits = limits;
  settings.trusted_roots = argv[2];
  auto updater = UpdaterBuilder(settings, *SemVer::parse("0.5.2"), nullptr).build();
  if (!updater) {
    std::fprintf(stderr, "updater: %s\n", updater.error_text().c_str());
    return 1;
  }
  const double rss_before = peak_rss_mib();
  auto start = std::chrono::steady_clock::now();
  // A progress callback, as the update task has one.
  std::size_t pieces = 0;
  auto bytes = updater->download(
      update, [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, [] {});
  const double seconds = seconds_since(start);
  if (!bytes) {
    std::fprintf(stderr, "download: %s\n", bytes.error_text().c_str());
    return 1;
  }
  const double peak = peak_rss_mib();
  start = std::chrono::steady_clock::now();
  auto verified = updater_internal::verify_update(settings.pubkey, update, *bytes);
  const double verify_seconds = seconds_since(start);
  if (!verified) {
    std::fprintf(stderr, "verify: %s\n", verified.error_text().c_str());
    return 1;
  }
  std::printf("%.6f %.6f %.1f %.1f\n", seconds, verify_seconds, rss_before, peak);
  return 0;
}

// Runs `args` with its standard output into `out`; the words it printed, or nothing when it
// failed.
std::optional<std::vector<double>> figures_of(const std::vector<std::string> &args,
                                              const fs::path &out) {
  if (run_process(args, out) != 0) {
    std::fprintf(stderr, "%s failed: %s\n", args.front().c_str(), read_file(out).c_str());
    return std::nullopt;
  }
  std::istringstream words(read_file(out));
  std::vector<double> values;
  for (double v; words >> v;)
    values.push_back(v);
  return values;
}

struct Row {
  double mib = 0;
  std::vector<double> updater, verify, curl, transfer, rss_before, peak;
};

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--"))
    return run_one(argc, argv);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))) << 20);
  if (sizes.empty())
    sizes = {32u << 20, 128u << 20, 256u << 20};

  TempDir dir;
  TestCertificates certs(dir.path());
  HttpsServer server(dir.path(), certs.server_cert, certs.server_key);
  MinisignTool key(dir / "key");
  const std::string pubkey = base64_encode(key.public_key_file());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path out = dir / "figures.txt";
  const std::string ca = certs.ca_cert.string();

  std::vector<Row> rows;
  for (const std::size_t size : sizes) {
    const std::string name = "/installer-" + std::to_string(size >> 20) + ".bin";
    const fs::path installer = dir / name.substr(1);
    write_installer(installer, size);
    HttpsServer::Route route;
    route.body_file = installer;
    server.route(name, route);
    const std::string url = server.url(name);
    const std::string signature = base64_encode(key.sign_file(installer, "version:1.2.3"));

    Row row;
    row.mib = static_cast<double>(size) / kMiB;
    // Run 0 puts the file into the page cache and is not counted.
    for (int run = 0; run <= runs; ++run) {
      auto updater = figures_of({self, "--download", ca, url, signature, pubkey}, out);
      const auto start = std::chrono::steady_clock::now();
      const int curl_code = run_process({"curl", "--silent", "--show-error", "--fail", "--cacert",
                                         certs.ca_cert.string(), "-o", "/dev/null", url});
      const double curl_seconds = seconds_since(start);
      auto transfer = figures_of({self, "--transfer", ca, url}, out);
      if (!updater || updater->size() != 4 || curl_code != 0 || !transfer ||
          transfer->size() != 1) {
        std::fprintf(stderr, "%.0f MiB: a run failed (curl exit code %d)\n", row.mib, curl_code);
        return 1;
      }
      if (run == 0)
        continue;
      row.updater.push_back((*updater)[0]);
      row.verify.push_back((*updater)[1]);
      row.rss_before.push_back((*updater)[2]);
      row.peak.push_back((*updater)[3]);
      row.curl.push_back(curl_seconds);
      row.transfer.push_back((*transfer)[0]);
    }
    rows.push_back(row);
    fs::remove(installer);
  }

  std::printf("update download + verify over loopback HTTPS, %d interleaved runs; medians\n"
              "(speed as a ratio of curl's: above 1 is faster than curl)\n",
              runs);
  std::printf("  %8s %12s %10s %9s %14s %11s %15s %16s\n", "size", "updater s", "curl s", "× curl",
              "client only s", "× curl", "verify again s", "peak RSS MiB");
  for (const Row &row : rows) {
    const double updater = median(row.updater), curl = median(row.curl);
    const double transfer = median(row.transfer);
    std::printf("  %4.0f MiB %12.3f %10.3f %9.2f %14.3f %11.2f %15.3f %7.0f (%.0f idle)\n", row.mib,
                updater, curl, curl / updater, transfer, curl / transfer, median(row.verify),
                median(row.peak), median(row.rss_before));
  }
  return 0;
}
