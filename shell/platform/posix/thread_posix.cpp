/*
 * Runs a function on a new thread with a chosen stack size and waits for it to finish. The
 * function is moved to the heap and its pointer passed through pthread_create. thread_main takes
 * ownership of it and frees it after the call. run_thread_and_join frees it itself only when the
 * thread could not be created.
 */
#include "platform/thread.h"

#include <memory>
#include <pthread.h>

#include "platform/posix/system_error.h"

namespace brindlemar {

namespace {

void *thread_main(void *arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
  (*body)();
  return nullptr;
}

} // namespace

ThreadRun run_thread_and_join(const std::string &name, std::size_t stack_bytes,
                              std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr))
    return {ThreadFailure::CreateFailed, system_error_text(err)};
  // A refused stack size skips pthread_create but still goes through the clean-up below.
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  auto *arg = new std::function<void()>(std::move(body));
  if (err == 0)
    err = pthread_create(&thread, &attr, thread_main, arg);
  pthread_attr_destroy(&attr);
  if (err) {
    delete arg;
    return {ThreadFailure::CreateFailed, system_error_text(err)};
  }
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  if (int join_err = pthread_join(thread, nullptr))
    return {ThreadFailure::JoinFailed, system_error_text(join_err)};
  return {};
}

// The calling thread's stack size, or 0 when its attributes cannot be read.
std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

} // namespace brindlemar
