#include "src/main/local_http.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bounded_json.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/unicode.h"

namespace brindlemar {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPort = "8420";
constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr milliseconds kProbeConnectTimeout{300};
constexpr milliseconds kConnectTimeout{500};
constexpr milliseconds kSendTimeout{500};
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kBodyHead = "Content-Type: application/json\r\nContent-Length: ";
constexpr std::string_view kSettingsPath = "api/settings";
constexpr std::uint32_t kMaxStatus = 65535;
constexpr std::uint32_t kMaxPort = 65535;

std::string backend_address() { return std::string(kLoopbackHost) + ":" + overlay_port(); }

// The code point at `text[i]` and its length in bytes. A byte that starts no valid sequence is
// taken on its own as a character that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  if (const auto c = decode_utf8_at(text, i))
    return {c->value, c->length};
  return {0xFFFD, 1};
}

// The second piece of `head` split at runs of white space.
std::optional<std::string_view> second_piece(std::string_view head) {
  std::size_t i = 0;
  int piece = 0;
  while (i < head.size()) {
    auto [c, len] = decode_at(head, i);
    if (is_unicode_white_space(c)) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < head.size()) {
      auto [d, dlen] = decode_at(head, i);
      if (is_unicode_white_space(d))
        break;
      i += dlen;
    }
    if (++piece == 2)
      return head.substr(start, i - start);
  }
  return std::nullopt;
}

// An optional single "+", then ASCII digits, at most 65535; leading zeros are fine.
std::optional<std::uint16_t> parse_status(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+')
    piece.remove_prefix(1);
  if (piece.empty())
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxStatus)
      return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Reads until the peer closes; nothing when a receive fails or runs out of time, when the
// deadline passes first or when the peer sends more than `cap` bytes.
std::optional<std::string> read_to_close(TcpStream &stream, Clock::time_point deadline,
                                         std::size_t cap) {
  std::string received;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero())
      return std::nullopt;
    // One byte past the cap is enough to know that the reply is too long.
    const std::size_t room = std::min(buffer.size(), cap + 1 - received.size());
    auto n = stream.receive(std::span(buffer.data(), room), left);
    if (!n)
      return std::nullopt;
    if (*n == 0)
      return received;
    received.append(buffer.data(), *n);
    if (received.size() > cap)
      return std::nullopt;
  }
}

} // namespace

std::string overlay_port() { return env_text(kOverlayPortVar).value_or(std::string(kDefaultPort)); }

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5)
    return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > kMaxPort)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool port_in_use() {
  return TcpStream::connect(backend_address(), kProbeConnectTimeout).has_value();
}

std::optional<LocalHttpReply> local_http_request(std::string_view method, std::string_view path,
                                                 std::optional<std::string_view> body,
                                                 const ExchangeLimits &limits) {
  const auto deadline = Clock::now() + limits.deadline;
  auto stream = TcpStream::connect(backend_address(), kConnectTimeout);
  if (!stream || !stream->set_timeouts(limits.receive_timeout, kSendTimeout))
    return std::nullopt;

  const std::string host = backend_address();
  const std::string length = body ? std::to_string(body->size()) : std::string();
  const std::string_view body_head = body ? kBodyHead : "";
  const std::string_view body_head_end = body ? "\r\n" : "";
  const std::string_view pieces[] = {
      method,           " /",      path,   " HTTP/1.0\r\nHost: ", host,
      "\r\n",           body_head, length, body_head_end,         "Connection: close\r\n\r\n",
      body.value_or("")};
  // Each piece goes out with a send of its own: nothing is gathered into a buffer first. All but
  // the last say that more follows, so that the request leaves in as few segments as it fits and
  // wakes the backend once rather than once a piece.
  std::size_t last = std::size(pieces) - 1;
  while (pieces[last].empty())
    --last;
  for (std::size_t i = 0; i <= last; ++i) {
    const auto more = i < last ? TcpStream::More::yes : TcpStream::More::no;
    if (!pieces[i].empty() && !stream->send_all(pieces[i], more))
      return std::nullopt;
  }

  auto text = read_to_close(*stream, deadline, limits.reply_cap);
  if (!text || !is_valid_utf8(*text))
    return std::nullopt;
  return parse_http_reply(*text);
}

std::optional<LocalHttpReply> parse_http_reply(std::string_view text) {
  const auto split = text.find(kHeadEnd);
  if (split == std::string_view::npos)
    return std::nullopt;
  auto piece = second_piece(text.substr(0, split));
  if (!piece)
    return std::nullopt;
  auto status = parse_status(*piece);
  if (!status)
    return std::nullopt;
  return LocalHttpReply{*status, std::string(text.substr(split + kHeadEnd.size()))};
}

std::optional<nlohmann::json> fetch_settings(std::uint32_t attempts, milliseconds pause) {
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto reply = local_http_request("GET", kSettingsPath, std::nullopt);
    if (reply && reply->status == 200) {
      if (auto settings = parse_bounded_json(reply->body))
        return std::move(settings.value());
    }
    if (attempt < attempts)
      std::this_thread::sleep_for(pause);
  }
  return std::nullopt;
}

bool post_setting(std::string_view key, bool value) {
  nlohmann::json document = nlohmann::json::object();
  document[std::string(key)] = value;
  // A key that is not valid UTF-8 is written with replacement characters rather than throwing.
  const std::string body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = local_http_request("POST", kSettingsPath, body);
  return reply && reply->status == 200;
}

} // namespace brindlemar
