#include "src/main/setup.h"

namespace brindlemar {

// The start-up decision and the overlay window come next; until then the loop just runs.
Result<void> setup_app(const AppHandle &) { return {}; }

} // namespace brindlemar
