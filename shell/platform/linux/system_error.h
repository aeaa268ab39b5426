#pragma once

#include <string>
#include <system_error>

namespace brindlemar {

// The system's description of an errno value, as people see it in messages.
inline std::string system_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

} // namespace brindlemar
