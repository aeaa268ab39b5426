#include "platform/file.h"

#include <fcntl.h>

#include "platform/posix/unique_fd.h"

namespace brindlemar {

bool append_to_file(const std::filesystem::path &path,
                    std::initializer_list<std::string_view> pieces) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    return false;
  for (std::string_view piece : pieces)
    (void)write_all(fd.get(), piece);
  return true;
}

} // namespace brindlemar
