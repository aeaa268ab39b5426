/*
 * Finds the per-user data directory and the temporary directory from the environment.
 * local_data_dir tries XDG_DATA_HOME first, then home_dir. home_dir tries HOME, then the user's
 * password entry. An empty or relative value is skipped at each step.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace brindlemar {

namespace {

// The XDG rules: an empty or relative value counts as unset.
std::optional<std::filesystem::path> absolute_env_path(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute())
    return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env_path("HOME"))
    return home;
  // sysconf gives -1 when the system sets no limit; the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

} // namespace

std::optional<std::filesystem::path> local_data_dir() {
  if (auto data = absolute_env_path("XDG_DATA_HOME"))
    return data;
  // For example, HOME=/home/a gives /home/a/.local/share.
  if (auto home = home_dir())
    return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  // Unlike the XDG values, TMPDIR is taken as it stands, even when relative; only an unset or
  // empty value falls back to /tmp.
  const char *value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0')
    return "/tmp";
  return value;
}

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

std::filesystem::path venv_python(const std::filesystem::path &venv) {
  return venv / "bin" / "python";
}

} // namespace brindlemar
