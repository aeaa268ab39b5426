#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace brindlemar {

// A connected TCP stream. It owns its socket and closes it when dropped.
class TcpStream {
public:
  // Resolves "host:port" (a numeric host and a decimal port) and connects to the first address
  // the resolution gives, within `timeout`. Nothing on any failure. Each send is bounded by
  // `timeout` too until set_timeouts says otherwise.
  static std::optional<TcpStream> connect(std::string_view address,
                                          std::chrono::milliseconds timeout);

  ~TcpStream();
  TcpStream(TcpStream &&) noexcept;
  TcpStream &operator=(TcpStream &&) noexcept;
  TcpStream(const TcpStream &) = delete;
  TcpStream &operator=(const TcpStream &) = delete;

  // Bounds every single receive and every single send; false when either cannot be set.
  [[nodiscard]] bool set_timeouts(std::chrono::milliseconds receive,
                                  std::chrono::milliseconds send);
  // Whether more of the same message follows a send. With `yes` the bytes may be held back and
  // leave together with what follows, in fewer segments; a send with `no` sends all that is held.
  enum class More : bool { no, yes };
  // Sends all of `bytes`; false on an error or a send that ran out of time.
  [[nodiscard]] bool send_all(std::string_view bytes, More more = More::no);
  // Receives what has arrived, up to the buffer's size: the count, 0 once the peer has closed,
  // nothing on an error or a receive that ran out of time. `within`, when given, bounds this
  // receive further: nothing when no data or close arrives within it.
  [[nodiscard]] std::optional<std::size_t>
  receive(std::span<char> buffer, std::optional<std::chrono::milliseconds> within = std::nullopt);

private:
  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

} // namespace brindlemar
