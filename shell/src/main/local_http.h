#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brindlemar {

// One HTTP/1.0 exchange with the backend.
struct LocalHttpReply {
  std::uint16_t status = 0;
  std::string body; // everything after the first empty line, as received
};

// The variable that names the overlay port.
inline constexpr const char *kOverlayPortVar = "BRINDLEMAR_OVERLAY_PORT";

// The overlay port as text, read from the environment at every call and never checked to be a
// number.
std::string overlay_port();

// The number a port text names when it is one the shell can use: one to five ASCII digits
// (leading zeros allowed) with a value from 1 to 65535. Nothing for any other text.
std::optional<std::uint16_t> port_number(std::string_view text);

// True when something accepts a TCP connection on the backend address; nothing is sent.
bool port_in_use();

// How a wait on the overlay port probes it: up to `tries` probes with `pause` after each one that
// does not end the wait.
struct PortSchedule {
  int tries = 0;
  std::chrono::milliseconds pause{0};
};

// The bound on each single receive of an exchange, unless its limits name another.
inline constexpr std::chrono::milliseconds kReceiveTimeout{1500};

// What bounds one exchange beside the per-connect and per-send time-outs: a peer that trickles
// its reply or never stops sending must not hold the caller or fill its memory.
struct ExchangeLimits {
  std::chrono::milliseconds deadline{0}; // the whole exchange, from the connect on
  std::size_t reply_cap = 0;             // bytes of reply, head and body together
  std::chrono::milliseconds receive_timeout = kReceiveTimeout; // each single receive
};
inline constexpr ExchangeLimits kExchangeLimits{std::chrono::seconds(2), std::size_t{1} << 20,
                                                kReceiveTimeout};

// One request on a fresh connection; `path` comes without its leading slash. Nothing on any
// failure, and when the reply outlasts the deadline or outgrows the cap of `limits`.
std::optional<LocalHttpReply> local_http_request(std::string_view method, std::string_view path,
                                                 std::optional<std::string_view> body,
                                                 const ExchangeLimits &limits = kExchangeLimits);

// The status and body of a whole reply text; nothing when it is not an HTTP reply.
std::optional<LocalHttpReply> parse_http_reply(std::string_view text);

// The backend's settings document, trying up to `attempts` times with `pause` between tries.
std::optional<nlohmann::json> fetch_settings(std::uint32_t attempts,
                                             std::chrono::milliseconds pause);

// Saves one boolean setting; true when the backend answered 200.
bool post_setting(std::string_view key, bool value);

} // namespace brindlemar
