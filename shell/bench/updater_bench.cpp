// Downloads and verifies a 256 MiB installer from a loopback HTTPS server, next to the curl
// tool fetching the same URL, and reports the updater's peak resident memory. Figures only.

#include <chrono>
#include <cstdio>
#include <random>

#include <sys/resource.h>

#include "platform/common/updater_internal.h"
#include "platform/minisign.h"
#include "platform/updater.h"
#include "tests/updater_test_support.h"

using namespace brindlemar;
using namespace brindlemar::test;

namespace {

constexpr std::size_t kInstallerBytes = 256u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
}

// A script header, then pseudo-random bytes, written in pieces so that the benchmark itself
// never holds the file.
void write_installer(const fs::path &path) {
  std::ofstream out(path, std::ios::binary);
  const std::string head = "#!/bin/sh\nexit 0\n";
  out << head;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);
  std::size_t left = kInstallerBytes - head.size();
  while (left > 0) {
    for (auto &word : block)
      word = random();
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

} // namespace

int main() {
  TempDir dir;
  TestCertificates certs(dir.path());
  ScopedEnv trust("SSL_CERT_FILE", certs.ca_cert.string());
  HttpsServer server(dir.path(), certs.server_cert, certs.server_key);
  MinisignTool key(dir / "key");

  const fs::path installer = dir / "installer.bin";
  write_installer(installer);
  HttpsServer::Route route;
  route.body_file = installer;
  server.route("/installer.bin", route);

  AvailableUpdate update;
  update.version = "1.2.3";
  update.download_url = server.url("/installer.bin");
  update.signature = base64_encode(key.sign_file(installer, "version:1.2.3"));

  UpdaterSettings settings;
  settings.endpoints.push_back(*Url::parse(server.url("/latest.json")));
  settings.pubkey = base64_encode(key.public_key_file());
  auto updater = UpdaterBuilder(settings, *SemVer::parse("0.5.2"), nullptr).build();
  if (!updater) {
    std::fprintf(stderr, "updater: %s\n", updater.error_text().c_str());
    return 1;
  }

  // The curl tool first, so the file is in the page cache for both.
  auto start = std::chrono::steady_clock::now();
  const int curl_code =
      run_process({"curl", "--silent", "--show-error", "--fail", "--cacert", certs.ca_cert.string(),
                   "-o", "/dev/null", update.download_url});
  const double curl_seconds = seconds_since(start);

  // The same transfer through the updater's HTTP client with every piece dropped: what the
  // client costs before the installer is held in memory and verified.
  start = std::chrono::steady_clock::now();
  auto transfer = updater_internal::http_get(
      {update.download_url, "application/octet-stream", false},
      [](const updater_internal::HttpHead &) { return true; }, [](std::string_view) {});
  const double transfer_seconds = seconds_since(start);

  const double rss_before = peak_rss_mib();
  std::size_t pieces = 0;
  start = std::chrono::steady_clock::now();
  auto bytes = updater->download(
      update, [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, nullptr);
  const double download_seconds = seconds_since(start);
  if (!bytes) {
    std::fprintf(stderr, "download: %s\n", bytes.error_text().c_str());
    return 1;
  }
  const double rss_after = peak_rss_mib();

  start = std::chrono::steady_clock::now();
  auto verified = updater_internal::verify_update(settings.pubkey, update, *bytes);
  const double verify_seconds = seconds_since(start);

  const double size_mib = static_cast<double>(kInstallerBytes) / kMiB;
  std::printf("installer: %.0f MiB over loopback HTTPS\n", size_mib);
  std::printf("updater download + verify: %.2f s, %.0f MiB/s, %zu pieces\n", download_seconds,
              size_mib / download_seconds, pieces);
  std::printf("  of which verification alone: %.2f s (%s)\n", verify_seconds,
              verified ? "ok" : verified.error_text().c_str());
  std::printf("updater HTTP client, pieces dropped: %.2f s, %.0f MiB/s (%s)\n", transfer_seconds,
              size_mib / transfer_seconds, transfer ? "ok" : transfer.error_text().c_str());
  if (curl_code == 0)
    std::printf("curl -o /dev/null: %.2f s, %.0f MiB/s\n", curl_seconds, size_mib / curl_seconds);
  else
    std::printf("curl -o /dev/null: failed with code %d\n", curl_code);
  std::printf("peak resident memory: %.0f MiB before the download, %.0f MiB after (%.0f MiB "
              "for the installer)\n",
              rss_before, rss_after, size_mib);
  return 0;
}
