#pragma once

#include <string_view>

namespace brindlemar {

// The exit code of a broken start-up invariant.
inline constexpr int kFatalExitCode = 101;

// Sets the process up the way the program expects before any thread starts or descriptor opens:
// a closed standard stream is opened on the null device, and writes to a closed pipe or a
// missing standard error report an error instead of ending the process.
void prepare_process();

// Writes the text to standard error. A missing or closed standard error drops it silently:
// the program belongs to the graphical side and often runs without one.
void write_stderr(std::string_view text);

// Ends the process at once with the code, after flushing standard error.
[[noreturn]] void exit_process(int code);

// A broken start-up invariant: the message and a line feed go to standard error and the process
// ends with kFatalExitCode.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace brindlemar
