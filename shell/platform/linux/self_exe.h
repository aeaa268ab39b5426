#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace brindlemar {

// The folder of the running executable; nothing when /proc cannot tell.
std::optional<std::filesystem::path> executable_dir();

// Runs the program anew in this process: the running executable with the arguments it was
// started with. Stops the process with a fatal error when that cannot be done.
[[noreturn]] void exec_self();

} // namespace brindlemar
