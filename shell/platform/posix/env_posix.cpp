/*
 * Reads one environment variable's raw bytes into an owned string.
 */
#include "platform/env.h"

#include <cstdlib>

namespace brindlemar {

std::optional<std::string> env_bytes(const char *name) {
  const char *value = std::getenv(name);
  // An unset variable gives nothing, unlike one set to empty text.
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

} // namespace brindlemar
