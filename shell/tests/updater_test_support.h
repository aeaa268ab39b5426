#pragma once

// Real parts for the updater's tests and benchmark: temporary folders, child processes, a test
// certificate authority made with the openssl tool, a loopback HTTPS server and minisign keys
// made with the minisign tool. Nothing here is committed key material; all of it is made when
// the tests run.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/test_support.h"

extern char **environ;

namespace brindlemar::test {

namespace fs = std::filesystem;

// Runs the program (found on PATH) without a shell; its output goes to `output` or nowhere.
// Gives the exit code, or -1 when it did not exit normally.
inline int run_process(const std::vector<std::string> &args,
                       const std::optional<fs::path> &output = std::nullopt) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string sink = output ? output->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char *> argv;
  std::vector<std::string> copy = args;
  for (auto &arg : copy)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void run_or_throw(const std::vector<std::string> &args) {
  if (run_process(args) != 0)
    throw std::runtime_error("`" + args.front() + "` failed");
}

// A certificate authority and a server certificate for 127.0.0.1 that it signed, plus a
// self-signed certificate for the same address that nobody trusts.
struct TestCertificates {
  fs::path ca_cert, server_cert, server_key, stranger_cert, stranger_key;

  explicit TestCertificates(const fs::path &dir) {
    ca_cert = dir / "ca.crt";
    server_cert = dir / "server.crt";
    server_key = dir / "server.key";
    stranger_cert = dir / "stranger.crt";
    stranger_key = dir / "stranger.key";
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string> &tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    run_or_throw(
        with(with({"openssl", "req", "-x509"}, ec),
             {"-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj",
              "/CN=Brindlemar test authority", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    run_or_throw(with(with({"openssl", "req"}, ec),
                      {"-keyout", server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}));
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n");
    run_or_throw({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", server_cert, "-days", "2", "-extfile", ext});
    run_or_throw(with(with({"openssl", "req", "-x509"}, ec),
                      {"-keyout", stranger_key, "-out", stranger_cert, "-days", "2", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
  }
};

// The loopback HTTPS server of tests/support/https_server.py, run as a child process.
class HttpsServer {
public:
  struct Route {
    int status = 200;
    std::string body;
    std::optional<fs::path> body_file;
    bool content_length = true;
    nlohmann::json headers = nlohmann::json::object();
    std::optional<std::size_t> hold_after;
    std::optional<fs::path> hold_until;
    std::optional<std::size_t> cut_after; // close the connection after this much of the body
  };

  HttpsServer(const fs::path &dir, const fs::path &cert, const fs::path &key)
      : m_routes_path(dir / "routes.json"), m_log_path(dir / "requests.log") {
    write_file(m_routes_path, "{}");
    write_file(m_log_path, "");
    // The server reports its port on its standard output, and ends when its standard input
    // closes, which happens at the latest when this process ends.
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // Debian's interpreter when it is there: wrappers in front of it on PATH can be slow.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script_path(), cert, key, m_routes_path, m_log_path};
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = posix_spawnp(&m_pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    m_stdin = in[1];
    if (spawned != 0) {
      m_pid = -1;
      ::close(out[0]);
      stop();
      throw std::runtime_error("cannot start the HTTPS server");
    }
    m_port = read_port(out[0]);
    ::close(out[0]);
    if (m_port == 0) {
      stop();
      throw std::runtime_error("the HTTPS server did not report its port");
    }
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer &) = delete;
  HttpsServer &operator=(const HttpsServer &) = delete;

  int port() const { return m_port; }
  std::string url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }

  void route(const std::string &path, const Route &route) {
    nlohmann::json routes = nlohmann::json::parse(read_file(m_routes_path));
    nlohmann::json entry = {{"status", route.status},
                            {"body", route.body},
                            {"content_length", route.content_length},
                            {"headers", route.headers}};
    if (route.body_file)
      entry["body_file"] = route.body_file->string();
    if (route.cut_after)
      entry["cut_after"] = *route.cut_after;
    if (route.hold_after && route.hold_until) {
      entry["hold_after"] = *route.hold_after;
      entry["hold_until"] = route.hold_until->string();
    }
    routes[path] = entry;
    const fs::path next = m_routes_path.string() + ".next";
    write_file(next, routes.dump());
    fs::rename(next, m_routes_path);
  }

  // Every request so far, oldest first, as logged before it was answered: path, accept and
  // user_agent.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> all;
    for (auto &entry : log_entries())
      if (entry.contains("accept"))
        all.push_back(std::move(entry));
    return all;
  }

  // How the last hold of `path` ended ("released" or "timed out"), waiting for it a while.
  std::optional<std::string> hold_outcome(const std::string &path) const {
    std::optional<std::string> outcome;
    eventually([&] {
      for (const auto &entry : log_entries())
        if (entry["path"] == path && entry.contains("hold"))
          outcome = entry["hold"].get<std::string>();
      return outcome.has_value();
    });
    return outcome;
  }

  static std::string script_path() {
    return std::string(BRINDLEMAR_SOURCE_ROOT) + "/shell/tests/support/https_server.py";
  }

private:
  static int read_port(int fd) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0)
        return 0;
      char buffer[64];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0)
        return 0;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT "))
      return 0;
    return std::atoi(line.c_str() + 5);
  }

  std::vector<nlohmann::json> log_entries() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines(read_file(m_log_path));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty())
        all.push_back(nlohmann::json::parse(line));
    return all;
  }

  void stop() {
    if (m_stdin >= 0)
      ::close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0)
      return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

  fs::path m_routes_path, m_log_path;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

// A passwordless minisign key pair made by the minisign tool, and signatures made with it.
class MinisignTool {
public:
  explicit MinisignTool(const fs::path &dir)
      : m_dir(dir), m_public(dir / "key.pub"), m_secret(dir / "key.sec") {
    fs::create_directories(dir);
    run_or_throw({"minisign", "-G", "-W", "-p", m_public, "-s", m_secret});
  }

  std::string public_key_file() const { return read_file(m_public); }

  // The signature file for `bytes`; the prehashed form unless `legacy`.
  std::string sign(std::string_view bytes, const std::string &trusted_comment,
                   bool legacy = false) const {
    const fs::path file = m_dir / ("signed-" + std::to_string(m_count++));
    write_file(file, bytes);
    return sign_file(file, trusted_comment, legacy);
  }

  std::string sign_file(const fs::path &file, const std::string &trusted_comment,
                        bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S", "-s", m_secret, "-m",
                                     file,       "-x", sig,  "-t",     trusted_comment};
    if (legacy)
      args.push_back("-l");
    run_or_throw(args);
    return read_file(sig);
  }

private:
  fs::path m_dir, m_public, m_secret;
  mutable int m_count = 0;
};

} // namespace brindlemar::test
