/*
 * Reads environment variables, either as raw bytes or only when they are valid UTF-8 text.
 */
#include "platform/env.h"

#include <cstdlib>

namespace brindlemar {

std::optional<std::string> env_bytes(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char *name) {
  auto value = env_bytes(name);
  // Unset and non-UTF-8 values both give nothing.
  if (!value || !is_valid_utf8(*value))
    return std::nullopt;
  return value;
}

} // namespace brindlemar
