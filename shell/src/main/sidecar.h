#pragma once

#include <mutex>

#include "platform/app.h"

namespace brindlemar {

// Owns the backend child process while the shell owns one.
class Sidecar {
public:
  Sidecar() = default;
  Sidecar(const Sidecar &) = delete;
  Sidecar &operator=(const Sidecar &) = delete;
};

// The window-event hook.
void on_overlay_window_event(const WindowRef &window, const WindowEvent &event);

} // namespace brindlemar
