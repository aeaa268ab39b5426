#pragma once

#include <cstddef>
#include <memory>

#include "platform/result.h"

namespace brindlemar {

// Memory for a large body that arrives piece by piece (an update's installer). The operating
// system's layer maps it in large pages and faults a reservation in ahead of the writer on a
// thread of its own, so that writing it does not stop at every page. Move-only; the memory is
// given back when the buffer goes.
class LargeBuffer {
public:
  LargeBuffer();
  LargeBuffer(LargeBuffer &&) noexcept;
  LargeBuffer &operator=(LargeBuffer &&) noexcept;
  LargeBuffer(const LargeBuffer &) = delete;
  LargeBuffer &operator=(const LargeBuffer &) = delete;
  ~LargeBuffer();

  // Room for `capacity` bytes, which keep their address until grow(). `expected` says that
  // the whole reservation will be written, so its pages are made ready at once; otherwise they
  // come when first written.
  static Result<LargeBuffer> reserve(std::size_t capacity, bool expected);

  char *data() { return m_data; }
  const char *data() const { return m_data; }
  std::size_t capacity() const { return m_capacity; }

  // Room for at least `capacity` bytes, keeping what was written; the address may change.
  [[nodiscard]] Result<void> grow(std::size_t capacity);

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
