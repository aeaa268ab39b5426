// Large buffers on Linux: anonymous mappings aligned to and advised for transparent huge pages,
// so that a 256 MiB body takes some 128 faults instead of 65,536, with an announced reservation
// faulted in a bounded window ahead of the writer by a thread of its own.

#include "platform/large_buffer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/posix/system_error.h"

namespace brindlemar {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
// Steps of the thread that faults a reservation in: small enough that the writer, which
// starts at the same time, soon writes behind it.
constexpr std::size_t kPrefaultStep = 8u << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Huge pages for a buffer of at least one; ordinary pages below that.
std::size_t mapped_length(std::size_t capacity) {
  return capacity >= kHugePage ? round_up(capacity, kHugePage)
                               : round_up(std::max<std::size_t>(capacity, 1), page_size());
}

// A mapping of `length` bytes that starts on a huge-page boundary when it is a whole number of
// huge pages: mapped larger, then trimmed at both ends.
void *map_aligned(std::size_t length) {
  const bool huge = length % kHugePage == 0;
  const std::size_t slack = huge ? kHugePage : 0;
  void *raw =
      ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  if (!huge)
    return raw;
  auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(begin, kHugePage);
  if (aligned > begin)
    ::munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + length + slack;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void *>(aligned + length), end - (aligned + length));
  void *mapping = reinterpret_cast<void *>(aligned);
  // Only advice: without transparent huge pages the buffer still works, page by page.
  ::madvise(mapping, length, MADV_HUGEPAGE);
  return mapping;
}

} // namespace

struct LargeBuffer::Impl {
  void *mapping = nullptr;
  std::size_t length = 0;
  std::thread prefault;

  // The writer's progress; the faulting thread stays within kReadyAhead of it, so that memory
  // follows the data and a server that announces much and sends little costs little.
  std::atomic<std::size_t> written{0};
  // The faulting thread is waiting for `written` to reach `wake_at`; only then does the writer
  // take the lock to wake it, once a step rather than once a piece.
  std::atomic<bool> parked{false};
  std::atomic<std::size_t> wake_at{0};
  std::mutex mutex;
  std::condition_variable advanced;
  bool stop = false; // guarded by `mutex`

  // Where the pages may be made ready up to, with the writer at `at`.
  std::size_t ready_limit(std::size_t at) const {
    return at >= length - std::min(length, kReadyAhead) ? length : at + kReadyAhead;
  }

  // Waits until a whole step past `done` may be made ready (or the rest of the mapping, when
  // that is shorter); false when told to stop.
  bool wait_for_room(std::size_t done) {
    const std::size_t next = done + std::min(kPrefaultStep, length - done);
    std::unique_lock lock(mutex);
    wake_at.store(next > kReadyAhead ? next - kReadyAhead : 0);
    parked.store(true);
    advanced.wait(lock, [&] { return stop || ready_limit(written.load()) >= next; });
    parked.store(false);
    return !stop;
  }

  // Faults the mapping in, one step at a time, within the window ahead of the writer, until
  // the end or told to stop. A kernel without MADV_POPULATE_WRITE refuses the first step, and
  // the writer faults the pages itself.
  void start_prefault() {
    try {
      prefault = std::thread([this, base = static_cast<char *>(mapping)] {
        for (std::size_t done = 0; done < length;) {
          if (!wait_for_room(done))
            return;
          const std::size_t step = std::min(kPrefaultStep, ready_limit(written.load()) - done);
          if (::madvise(base + done, step, MADV_POPULATE_WRITE) != 0 && errno != EINTR)
            return;
          done += step;
        }
      });
    } catch (const std::system_error &) {
      // No thread to spare: the pages come as they are written.
    }
  }

  void wrote(std::size_t end) {
    written.store(end);
    if (parked.load() && end >= wake_at.load()) {
      std::lock_guard lock(mutex);
      advanced.notify_one();
    }
  }

  void stop_prefault() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    advanced.notify_all();
    if (prefault.joinable())
      prefault.join();
    std::lock_guard lock(mutex);
    stop = false;
  }

  ~Impl() {
    stop_prefault();
    if (mapping)
      ::munmap(mapping, length);
  }
};

LargeBuffer::LargeBuffer() = default;
LargeBuffer::LargeBuffer(LargeBuffer &&other) noexcept
    : m_impl(std::move(other.m_impl)), m_data(std::exchange(other.m_data, nullptr)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}
LargeBuffer &LargeBuffer::operator=(LargeBuffer &&other) noexcept {
  m_impl = std::move(other.m_impl);
  m_data = std::exchange(other.m_data, nullptr);
  m_capacity = std::exchange(other.m_capacity, 0);
  return *this;
}
LargeBuffer::~LargeBuffer() = default;

Result<LargeBuffer> LargeBuffer::reserve(std::size_t capacity, bool expected) {
  auto impl = std::make_unique<Impl>();
  impl->length = mapped_length(capacity);
  impl->mapping = map_aligned(impl->length);
  if (!impl->mapping)
    return make_error("could not reserve " + std::to_string(capacity) +
                      " bytes of memory for the download: " + system_error_text(errno));
  if (expected)
    impl->start_prefault();
  LargeBuffer buffer;
  buffer.m_data = static_cast<char *>(impl->mapping);
  buffer.m_capacity = impl->length;
  buffer.m_impl = std::move(impl);
  return buffer;
}

void LargeBuffer::wrote(std::size_t end) {
  if (m_impl)
    m_impl->wrote(end);
}

void LargeBuffer::done_writing() {
  if (m_impl)
    m_impl->stop_prefault();
}

Result<void> LargeBuffer::grow(std::size_t capacity) {
  if (capacity <= m_capacity)
    return {};
  if (!m_impl) {
    auto fresh = reserve(capacity, false);
    if (!fresh)
      return fresh.error();
    *this = std::move(fresh.value());
    return {};
  }
  // The faulting thread works on the old address.
  m_impl->stop_prefault();
  const std::size_t length = mapped_length(capacity);
  void *moved = ::mremap(m_impl->mapping, m_impl->length, length, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED)
    return make_error("could not grow the download's memory to " + std::to_string(capacity) +
                      " bytes: " + system_error_text(errno));
  if (length % kHugePage == 0)
    ::madvise(moved, length, MADV_HUGEPAGE);
  m_impl->mapping = moved;
  m_impl->length = length;
  m_data = static_cast<char *>(moved);
  m_capacity = length;
  return {};
}

} // namespace brindlemar
