#pragma once

#include <string>
#include <system_error>

namespace brindlemar {

// The system's description of an errno value.
inline std::string system_message(int err) { return std::generic_category().message(err); }

// The same with its number, as people see it in messages they may pass on.
inline std::string system_error_text(int err) {
  return system_message(err) + " (os error " + std::to_string(err) + ")";
}

} // namespace brindlemar
