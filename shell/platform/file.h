#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

namespace brindlemar {

// Opens `path` for appending only, creating it when missing, and writes each piece with a write
// of its own, so that every piece lands at the file's current end even when other writers append
// at the same time. Only a regular file is written, and the open never waits: anything else at
// the path (a named pipe, a device) counts as a file that could not be opened. Gives false when
// the file could not be opened; write errors are not reported.
bool append_to_file(const std::filesystem::path &path,
                    std::initializer_list<std::string_view> pieces);

// An exclusive advisory lock on a file, held until the record is dropped or the process ends.
// Two opens of the same file contend for it, also within one process. Its descriptor is not
// inherited by child processes, so a child never holds the lock.
class FileLock {
public:
  // Opens `path` (creating it when missing) and waits up to `timeout` for the lock, trying
  // again every `pause`. Nothing when the file cannot be opened or locked, or time runs out.
  static std::optional<FileLock> acquire(const std::filesystem::path &path,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds pause);

  ~FileLock();
  FileLock(FileLock &&) noexcept;
  FileLock &operator=(FileLock &&) noexcept;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

} // namespace brindlemar
