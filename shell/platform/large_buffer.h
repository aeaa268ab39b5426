#pragma once

#include <cstddef>
#include <memory>

#include "platform/result.h"

namespace brindlemar {

// Memory for a large body that arrives piece by piece (an update's installer). The operating
// system's layer maps it in large pages and faults a reservation in ahead of the writer on a
// thread of its own, so that writing it does not stop at every page, but never more than
// kReadyAhead past what the writer has written: its resident memory follows the data. Move-only;
// the memory is given back when the buffer goes.
class LargeBuffer {
public:
  // How far ahead of the bytes written a reservation's pages are made ready.
  static constexpr std::size_t kReadyAhead = std::size_t{32} << 20;

  LargeBuffer();
  LargeBuffer(LargeBuffer &&) noexcept;
  LargeBuffer &operator=(LargeBuffer &&) noexcept;
  LargeBuffer(const LargeBuffer &) = delete;
  LargeBuffer &operator=(const LargeBuffer &) = delete;
  ~LargeBuffer();

  // Room for `capacity` bytes, which keep their address until grow(). `expected` says that
  // the whole reservation will be written, so its pages are made ready ahead of the writer, as
  // wrote() lets them; otherwise they come when first written.
  static Result<LargeBuffer> reserve(std::size_t capacity, bool expected);

  char *data() { return m_data; }
  const char *data() const { return m_data; }
  std::size_t capacity() const { return m_capacity; }

  // Room for at least `capacity` bytes, keeping what was written; the address may change.
  [[nodiscard]] Result<void> grow(std::size_t capacity);

  // The first `end` bytes are written: the pages may be made ready up to kReadyAhead past them.
  void wrote(std::size_t end);

  // Everything is written: the pages need no more making ready, and the thread doing it ends
  // now rather than with the buffer, which may outlive the process's own end.
  void done_writing();

  struct Impl;

private:
  std::unique_ptr<Impl> m_impl;
  char *m_data = nullptr;
  std::size_t m_capacity = 0;
};

} // namespace brindlemar
