#pragma once

#include <filesystem>
#include <string_view>

#include "platform/app.h"

namespace brindlemar {

// The folder of the shell's own files (the log, the start-up lock), chosen anew at every call.
std::filesystem::path state_dir(const AppHandle &app);

// Where the shell log goes now; the state folder is chosen anew at every call.
std::filesystem::path shell_log_path(const AppHandle &app);

// Appends "[overlay-shell] " + message + a line feed to the shell log. Never fails visibly: a
// line that cannot be written is lost.
void append_shell_log(const AppHandle &app, std::string_view message) noexcept;

} // namespace brindlemar
