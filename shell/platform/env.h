#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlemar {

// The variable's value when it is set and valid UTF-8; nothing when it is unset or not text.
std::optional<std::string> env_text(const char *name);

// The variable's raw bytes when it is set, whatever their encoding.
std::optional<std::string> env_bytes(const char *name);

bool is_valid_utf8(std::string_view bytes);

} // namespace brindlemar
