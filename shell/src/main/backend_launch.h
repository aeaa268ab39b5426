#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/app.h"
#include "platform/process.h"
#include "platform/result.h"

namespace brindlemar {

// The parent folder of `project_dir`; nothing when it has none.
std::optional<std::filesystem::path> project_root_of(const std::filesystem::path &project_dir);

// The project root of the development layout: the parent of the shell's project folder on the
// machine that built this program.
std::optional<std::filesystem::path> project_root();

// The development backend: the project's virtual-environment interpreter running the server
// module from the project root.
Command development_backend_command(const std::filesystem::path &project_root,
                                    std::string_view port);

// The packaged backend executable, run from its own folder; it is told where the model weights
// lie when the resource directory is known.
Command packaged_backend_command(const std::filesystem::path &executable,
                                 const std::optional<std::filesystem::path> &resource_dir,
                                 std::string_view port);

// The command of the layout in use now, for the current overlay port.
Command backend_command(const AppHandle &app);

// Starts the backend of the layout in use now.
Result<ChildProcess> launch_backend(const AppHandle &app);

} // namespace brindlemar
