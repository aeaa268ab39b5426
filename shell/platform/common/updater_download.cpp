// A download's body kept and, for a prehashed signature, hashed in the same pass: the hash is
// as slow as the transfer, so doing it afterwards would double the time.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/common/updater_internal.h"

namespace brindlemar::updater_internal {

namespace {

// The first reservation of a body whose length is not announced; it doubles as needed.
constexpr std::size_t kUnannouncedReservation = 8u << 20;
// The hash thread takes the body in steps of this size: large enough that it sleeps and wakes
// rarely, small enough that it stays close behind the writer.
constexpr std::size_t kHashStep = 1u << 20;

} // namespace

// Hashes bytes [0, written) of the writer's buffer as they become final, on a thread of its
// own. The writer never touches bytes it has published, and the thread never reads past them;
// before the buffer moves, the writer waits until the thread has hashed all it was given.
class BodyReceiver::Hasher {
public:
  Hasher() {
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      m_inline = true;
    }
  }

  ~Hasher() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
      m_thread.join();
  }

  Hasher(const Hasher &) = delete;
  Hasher &operator=(const Hasher &) = delete;

  // The writer: the first `written` bytes at `base` are final.
  void publish(const char *base, std::size_t written) {
    if (m_inline) {
      m_hash.update(std::string_view(base + m_hashed, written - m_hashed));
      m_hashed = written;
      return;
    }
    std::lock_guard lock(m_mutex);
    m_base = base;
    m_written = written;
    if (m_idle && m_written - m_hashed >= kHashStep)
      m_wake.notify_one();
  }

  // The writer, before it moves the buffer: returns once nothing reads it any more.
  void drain() {
    if (m_inline)
      return;
    std::unique_lock lock(m_mutex);
    m_draining = true;
    m_wake.notify_one();
    m_caught_up.wait(lock, [this] { return m_hashed == m_written; });
    m_draining = false;
  }

  // Once the body is complete: waits for the rest and gives the hash of it all.
  MinisignPrehash finish() {
    if (!m_inline) {
      {
        std::lock_guard lock(m_mutex);
        m_done = true;
      }
      m_wake.notify_one();
      m_thread.join();
    }
    return std::move(m_hash);
  }

private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_idle = true;
      m_wake.wait(lock, [this] {
        const std::size_t pending = m_written - m_hashed;
        return m_stop || m_done || pending >= kHashStep || (m_draining && pending > 0);
      });
      m_idle = false;
      if (m_stop || (m_done && m_written == m_hashed))
        return;
      const char *from = m_base + m_hashed;
      const std::size_t length = std::min(m_written - m_hashed, kHashStep);
      lock.unlock();
      m_hash.update(std::string_view(from, length));
      lock.lock();
      m_hashed += length;
      if (m_hashed == m_written)
        m_caught_up.notify_one();
    }
  }

  MinisignPrehash m_hash;
  bool m_inline = false; // no thread: the writer hashes each piece itself
  std::mutex m_mutex;
  std::condition_variable m_wake;      // the thread waits for work
  std::condition_variable m_caught_up; // the writer waits for the thread
  const char *m_base = nullptr;
  std::size_t m_written = 0;
  std::size_t m_hashed = 0;
  bool m_idle = false;
  bool m_draining = false;
  bool m_done = false;
  bool m_stop = false;
  std::thread m_thread; // last: it starts once everything above is ready
};

BodyReceiver::BodyReceiver(bool prehash, std::uint64_t max_bytes)
    : m_prehash(prehash), m_max_bytes(max_bytes) {}
BodyReceiver::~BodyReceiver() = default;

Result<void> BodyReceiver::append(std::string_view piece) {
  if (!m_started) {
    if (auto reserved = start(); !reserved)
      return reserved;
  }
  if (piece.size() > m_max_bytes - m_size)
    return too_large();
  if (piece.size() > m_buffer.capacity() - m_size)
    if (auto room = make_room(piece.size()); !room)
      return room;
  std::memcpy(m_buffer.data() + m_size, piece.data(), piece.size());
  m_size += piece.size();
  m_buffer.wrote(m_size);
  if (m_hasher)
    m_hasher->publish(m_buffer.data(), m_size);
  return {};
}

Error BodyReceiver::too_large() const {
  return make_error("the installer is larger than its limit of " + std::to_string(m_max_bytes) +
                    " bytes");
}

// The announced length is reserved, and made ready a window ahead of the data, as long as it is
// within the limit; an announcement past it fails before anything is stored.
Result<void> BodyReceiver::start() {
  m_started = true;
  if (m_total && *m_total > m_max_bytes)
    return too_large();
  const std::uint64_t capacity =
      m_total ? *m_total : std::min<std::uint64_t>(kUnannouncedReservation, m_max_bytes);
  auto reserved = LargeBuffer::reserve(static_cast<std::size_t>(capacity), m_total.has_value());
  if (!reserved)
    return reserved.error();
  m_buffer = std::move(reserved.value());
  if (m_prehash)
    m_hasher = std::make_unique<Hasher>();
  return {};
}

Result<void> BodyReceiver::make_room(std::size_t needed) {
  // Within the limit, so neither sum can overflow.
  const std::uint64_t wanted = std::min<std::uint64_t>(
      std::max<std::uint64_t>(m_size + needed, std::uint64_t{m_buffer.capacity()} * 2),
      m_max_bytes);
  if (m_hasher)
    m_hasher->drain();
  return m_buffer.grow(static_cast<std::size_t>(wanted));
}

MinisignPrehash BodyReceiver::take_hash() {
  if (m_hasher)
    return m_hasher->finish();
  return MinisignPrehash(); // an empty body: nothing was ever stored
}

InstallerBytes BodyReceiver::take_bytes() {
  m_hasher.reset(); // nothing may read the buffer once it is handed on
  m_buffer.done_writing();
  return InstallerBytes(std::move(m_buffer), m_size);
}

} // namespace brindlemar::updater_internal
