#pragma once

#include <string_view>

namespace brindlemar {

// Writes the text to standard error. A missing or closed standard error drops it silently:
// the program belongs to the graphical side and often runs without one.
void write_stderr(std::string_view text);

// Ends the process at once with the code, after flushing standard error.
[[noreturn]] void exit_process(int code);

} // namespace brindlemar

namespace brindlemar {

// A broken start-up invariant: the message and a line feed go to standard error and the process
// ends with code 101.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace brindlemar
