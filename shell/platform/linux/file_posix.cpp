/*
 * Appends text pieces to a file, creating it with mode 0644 (less the umask) when it is absent.
 */
#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brindlemar {

bool append_to_file(const std::filesystem::path &path,
                    std::initializer_list<std::string_view> pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR)
        continue;
      // A failed write drops the rest of this piece; later pieces are still tried, and the result
      // stays true once the file opened.
      if (n <= 0)
        break;
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return true;
}

} // namespace brindlemar
