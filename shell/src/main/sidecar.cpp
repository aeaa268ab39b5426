#include "src/main/sidecar.h"

namespace brindlemar {

void on_overlay_window_event(const WindowRef &, const WindowEvent &) {}

} // namespace brindlemar
