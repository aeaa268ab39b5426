#include "src/update/update_task.h"

namespace brindlemar {

// The update check comes with the updater; until then the task ends at once.
void update_task(AppHandle) {}

} // namespace brindlemar
