// The updater's signed download from a loopback HTTPS server next to the curl tool fetching the
// same URL, at several installer sizes, and the BLAKE2b-512 hash that the download's
// verification waits for, from each library that offers it. Figures only.
//
// Each round runs every contender once, in an order that rotates from round to round, after a
// warm-up round that is not counted (it also puts the file into the page cache). Every download
// is a process of its own timed the same way, from its exec to its exit: the updater (set-up,
// TLS, download with the verification of its signature, and giving the memory back), curl
// writing to /dev/null, and the updater's bare HTTP client dropping every piece. So its peak
// resident memory belongs to that one download. Figures are medians of the rounds [min–max];
// every ratio is the median of the rounds' paired ratios [min–max].
//
//   brindlemar_updater_bench [RUNS [MIB...]]          (defaults: 7 runs of 32, 128 and 256 MiB)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sodium.h>

#include "bench/bench_stats.h"
#include "config/embedded_config.h"
#include "platform/common/updater_internal.h"
#include "platform/large_buffer.h"
#include "platform/minisign.h"
#include "platform/updater.h"
#include "tests/updater_test_support.h"

using namespace brindlemar;
using namespace brindlemar::bench;
using namespace brindlemar::test;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kDefaultRuns = 7;
// The hash is fed in the steps the download's hash thread takes.
constexpr std::size_t kHashStep = 1u << 20;
constexpr std::size_t kHashBytes = 256u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This process's peak resident memory. Not getrusage's ru_maxrss: a spawned child inherits its
// parent's peak across exec, and the parent here holds a whole installer.
double peak_rss_mib() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:"))
      return std::atof(line.c_str() + 6) / 1024.0; // in KiB
  return 0;
}

// The processors this process may run on, e.g. "2 (0,1)".
std::string cores_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return "unknown";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set))
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return std::to_string(CPU_COUNT(&set)) + " (" + list + ")";
}

// The processor's model name, which the hash figures hold only for.
std::string processor() {
  std::istringstream info(read_file("/proc/cpuinfo"));
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("model name") && line.find(':') != std::string::npos)
      return line.substr(line.find(':') + 2);
  return "unknown";
}

// Pseudo-random bytes, which no hash or transfer can take a short cut through.
void fill_random(std::mt19937_64 &random, char *data, std::size_t size) {
  for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(data + i, &word, std::min(sizeof word, size - i));
  }
}

// A script header, then pseudo-random bytes, written in pieces so that the benchmark itself
// never holds the file.
void write_installer(const fs::path &path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::string head = "#!/bin/sh\nexit 0\n";
  out << head;
  std::vector<char> block(1u << 20);
  std::size_t left = size - head.size();
  std::mt19937_64 random(42);
  while (left > 0) {
    fill_random(random, block.data(), block.size());
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// --- One measured download, in a process of its own -------------------------------------------

int fill_fresh_buffer(std::size_t size) {
  constexpr std::size_t kPiece = 256u << 10; // the HTTP client's receive buffer
  std::vector<char> piece(kPiece);
  std::mt19937_64 random(42);
  fill_random(random, piece.data(), piece.size());
  const auto start = std::chrono::steady_clock::now();
  auto buffer = LargeBuffer::reserve(size, true);
  if (!buffer) {
    std::fprintf(stderr, "fill: %s\n", buffer.error_text().c_str());
    return 1;
  }
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = std::min(kPiece, size - at);
    std::memcpy(buffer->data() + at, piece.data(), n);
    buffer->wrote(at + n);
  }
  buffer->done_writing();
  std::printf("%.6f\n", seconds_since(start));
  return 0;
}

// `--download CA URL SIGNATURE PUBKEY`: the updater's download, which verifies the signature.
// Prints "in_process_seconds rss_before_mib peak_mib".
// `--transfer CA URL`: the updater's HTTP client with every piece dropped, what the client costs
// before the installer is held and verified. Prints nothing.
// CA is the file of the trusted roots.
// `--fill BYTES`: what holding the body costs without the network: a fresh buffer reserved as
// for an announced download and written in the client's largest pieces. Prints "seconds".
int run_one(int argc, char **argv) {
  const std::string mode = argv[1];
  if (mode == "--fill" && argc == 3)
    return fill_fresh_buffer(std::strtoull(argv[2], nullptr, 10));
  const UpdaterLimits limits = updater_limits(); // the product's bounds
  if (mode == "--transfer" && argc == 4) {
    updater_internal::HttpGet request;
    request.url = argv[3];
    request.accept = "application/octet-stream";
    request.time_limited = false;
    request.low_speed_bytes_per_second = limits.low_speed_bytes_per_second;
    request.low_speed_time = limits.low_speed_time;
    request.trusted_roots = argv[2];
    auto transfer = updater_internal::http_get(
        request, [](const updater_internal::HttpHead &) { return true; },
        [](std::string_view) -> Result<void> { return {}; });
    if (!transfer) {
      std::fprintf(stderr, "transfer: %s\n", transfer.error_text().c_str());
      return 1;
    }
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
  const auto start = std::chrono::steady_clock::now();
  // A progress callback, as the update task has one.
  std::size_t pieces = 0;
  auto bytes = updater->download(
      update, [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, [] {});
  const double seconds = seconds_since(start);
  if (!bytes) {
    std::fprintf(stderr, "download: %s\n", bytes.error_text().c_str());
    return 1;
  }
  std::printf("%.6f %.1f %.1f\n", seconds, rss_before, peak_rss_mib());
  return 0;
}

// Runs `args` with its standard output into `out`: seconds from exec to exit, or nothing when
// it failed.
std::optional<double> timed_run(const std::vector<std::string> &args, const fs::path &out) {
  const auto start = std::chrono::steady_clock::now();
  const int code = run_process(args, out);
  const double seconds = seconds_since(start);
  if (code != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", args.front().c_str(), code,
                 read_file(out).c_str());
    return std::nullopt;
  }
  return seconds;
}

std::vector<double> words_of(const fs::path &out) {
  std::istringstream words(read_file(out));
  std::vector<double> values;
  for (double v; words >> v;)
    values.push_back(v);
  return values;
}

// --- The hash ----------------------------------------------------------------------------------

using Digest = MinisignPrehash::Digest;
using HashFunction = std::function<std::optional<Digest>(const char *, std::size_t)>;

std::optional<Digest> hash_with_libsodium(const char *data, std::size_t size) {
  crypto_generichash_state state;
  Digest digest{};
  if (crypto_generichash_init(&state, nullptr, 0, digest.size()) != 0)
    return std::nullopt;
  for (std::size_t at = 0; at < size; at += kHashStep)
    if (crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(data + at),
                                  std::min(kHashStep, size - at)) != 0)
      return std::nullopt;
  if (crypto_generichash_final(&state, digest.data(), digest.size()) != 0)
    return std::nullopt;
  return digest;
}

std::optional<Digest> hash_with_libcrypto(const char *data, std::size_t size) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  Digest digest{};
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) == 1;
  for (std::size_t at = 0; ok && at < size; at += kHashStep)
    ok = EVP_DigestUpdate(context, data + at, std::min(kHashStep, size - at)) == 1;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
  EVP_MD_CTX_free(context);
  if (!ok)
    return std::nullopt;
  return digest;
}

std::optional<Digest> hash_as_the_product(const char *data, std::size_t size) {
  MinisignPrehash hash;
  for (std::size_t at = 0; at < size; at += kHashStep)
    hash.update(std::string_view(data + at, std::min(kHashStep, size - at)));
  auto digest = hash.finish();
  if (!digest)
    return std::nullopt;
  return *digest;
}

// BLAKE2b-512 of the same buffer by each library on this one thread, in rotating order.
bool report_hashes(int runs) {
  struct Contender {
    const char *name;
    HashFunction hash;
    std::vector<double> speeds; // MiB/s, one per counted round
  };
  std::vector<Contender> contenders = {{"libsodium", hash_with_libsodium, {}},
                                       {"libcrypto", hash_with_libcrypto, {}},
                                       {"the product's MinisignPrehash", hash_as_the_product, {}}};
  std::vector<char> buffer(kHashBytes);
  std::mt19937_64 random(42);
  fill_random(random, buffer.data(), buffer.size());
  std::optional<Digest> first;
  for (int round = 0; round <= runs; ++round) {
    for (const std::size_t c : rotated(contenders.size(), static_cast<std::size_t>(round))) {
      const auto start = std::chrono::steady_clock::now();
      const auto digest = contenders[c].hash(buffer.data(), buffer.size());
      const double seconds = seconds_since(start);
      // All of them compute the same hash, or the race is not a fair one.
      if (!digest || (first && *digest != *first)) {
        std::fprintf(stderr, "%s: the hash failed or differs\n", contenders[c].name);
        return false;
      }
      first = digest;
      if (round > 0)
        contenders[c].speeds.push_back(static_cast<double>(kHashBytes) / kMiB / seconds);
    }
  }
  std::printf("BLAKE2b-512 of %.0f MiB in memory on one thread (in %zu KiB steps, as the "
              "download's hash thread takes them), %d runs after a warm-up, rotating order;\n"
              "libsodium %s after sodium_init (its vector code for this processor), %s\n",
              static_cast<double>(kHashBytes) / kMiB, kHashStep / 1024, runs,
              sodium_version_string(), OpenSSL_version(OPENSSL_VERSION));
  std::printf("  %-30s%s%s\n", "", align_right("MiB/s", 22).c_str(),
              align_right("× libsodium", 20).c_str());
  for (const Contender &c : contenders)
    std::printf(
        "  %-30s%s%s\n", c.name, align_right(format_spread(c.speeds, 0), 22).c_str(),
        align_right(format_spread(paired_ratios(c.speeds, contenders[0].speeds)), 20).c_str());
  return true;
}

// --- The downloads -----------------------------------------------------------------------------

struct Row {
  double mib = 0;
  std::vector<double> updater, curl, client, in_process, fill, verify, rss_before, peak;
};

enum Contender : std::size_t { kUpdater, kCurl, kClient, kFill, kContenders };

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string_view(argv[1]).starts_with("--"))
    return run_one(argc, argv);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i)
    sizes.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))) << 20);
  if (sizes.empty())
    sizes = {32u << 20, 128u << 20, 256u << 20};
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium could not be initialised\n");
    return 1;
  }

  std::printf("on %s cores of %s\n", cores_allowed().c_str(), processor().c_str());
  if (!report_hashes(runs))
    return 1;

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
    AvailableUpdate update;
    update.version = "1.2.3";
    update.signature = signature;
    const std::string held = read_file(installer); // what the install verifies again

    const std::vector<std::string> commands[kContenders] = {
        {self, "--download", ca, url, signature, pubkey},
        {"curl", "--silent", "--show-error", "--fail", "--cacert", ca, "-o", "/dev/null", url},
        {self, "--transfer", ca, url},
        {self, "--fill", std::to_string(size)}};
    Row row;
    row.mib = static_cast<double>(size) / kMiB;
    for (int round = 0; round <= runs; ++round) {
      double seconds[kContenders] = {};
      for (const std::size_t c : rotated(kContenders, static_cast<std::size_t>(round))) {
        const auto took = timed_run(commands[c], out);
        if (!took) {
          std::fprintf(stderr, "%.0f MiB: a run failed\n", row.mib);
          return 1;
        }
        seconds[c] = *took;
        if (c == kUpdater) {
          const std::vector<double> figures = words_of(out);
          if (figures.size() != 3) {
            std::fprintf(stderr, "%.0f MiB: the updater printed no figures\n", row.mib);
            return 1;
          }
          if (round > 0) {
            row.in_process.push_back(figures[0]);
            row.rss_before.push_back(figures[1]);
            row.peak.push_back(figures[2]);
          }
        }
        if (c == kFill && round > 0)
          row.fill.push_back(words_of(out).at(0));
      }
      // The install's second verification, of the bytes held in memory.
      const auto start = std::chrono::steady_clock::now();
      if (auto verified = updater_internal::verify_update(pubkey, update, held); !verified) {
        std::fprintf(stderr, "verify: %s\n", verified.error_text().c_str());
        return 1;
      }
      const double verify_seconds = seconds_since(start);
      if (round == 0)
        continue;
      row.updater.push_back(seconds[kUpdater]);
      row.curl.push_back(seconds[kCurl]);
      row.client.push_back(seconds[kClient]);
      row.verify.push_back(verify_seconds);
    }
    rows.push_back(row);
    fs::remove(installer);
  }

  std::printf("\nupdate download + verify over loopback HTTPS, %d runs after a warm-up, rotating "
              "order; every download a whole process, exec to exit\n"
              "(× curl: curl's time over the other's in the same round; above 1 is faster than "
              "curl)\n",
              runs);
  std::printf("  %8s%s%s%s%s%s\n", "size", align_right("updater s", 21).c_str(),
              align_right("curl s", 21).c_str(), align_right("updater × curl", 18).c_str(),
              align_right("client only s", 21).c_str(), align_right("client × curl", 18).c_str());
  for (const Row &row : rows)
    std::printf("  %4.0f MiB%s%s%s%s%s\n", row.mib,
                align_right(format_spread(row.updater, 3), 21).c_str(),
                align_right(format_spread(row.curl, 3), 21).c_str(),
                align_right(format_spread(paired_ratios(row.curl, row.updater)), 18).c_str(),
                align_right(format_spread(row.client, 3), 21).c_str(),
                align_right(format_spread(paired_ratios(row.curl, row.client)), 18).c_str());
  std::printf("inside the processes: the updater's download from its call to its return; a fresh "
              "buffer of that size\nreserved and written as the download does, without the "
              "network; the install's second verification of the bytes\nin memory; the updater's "
              "peak resident memory, and before its download\n");
  std::printf("  %8s%s%s%s%s%s\n", "size", align_right("download s", 21).c_str(),
              align_right("fresh buffer s", 21).c_str(), align_right("verify again s", 21).c_str(),
              align_right("peak RSS MiB", 14).c_str(), align_right("before", 8).c_str());
  for (const Row &row : rows)
    std::printf("  %4.0f MiB%s%s%s%14.0f%8.0f\n", row.mib,
                align_right(format_spread(row.in_process, 3), 21).c_str(),
                align_right(format_spread(row.fill, 3), 21).c_str(),
                align_right(format_spread(row.verify, 3), 21).c_str(), spread(row.peak).median,
                spread(row.rss_before).median);
  return 0;
}
