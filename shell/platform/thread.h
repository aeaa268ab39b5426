#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace brindlemar {

enum class ThreadFailure { None, CreateFailed, JoinFailed };

struct ThreadRun {
  ThreadFailure failure = ThreadFailure::None;
  std::string system_error; // description of the system error when failure != None
};

// Runs `body` on a new thread with exactly `stack_bytes` of stack reservation and the given
// name, and waits for it without a time limit. The body must not let an exception escape;
// wrap it when it may throw.
ThreadRun run_thread_and_join(const std::string &name, std::size_t stack_bytes,
                              std::function<void()> body);

// The stack reservation of the calling thread in bytes, 0 when it cannot be read.
std::size_t current_thread_stack_size();

} // namespace brindlemar
