/*
 * Returns an environment variable only when it is present and valid UTF-8.
 */
#include "platform/env.h"

namespace brindlemar {

std::optional<std::string> env_text(const char *name) {
  auto value = env_bytes(name);
  if (!value || !is_valid_utf8(*value))
    return std::nullopt;
  return value;
}

} // namespace brindlemar
