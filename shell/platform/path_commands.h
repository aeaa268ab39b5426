#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace brindlemar {

// The page's path commands, on '/'-separated paths. They only compute text: nothing here
// touches the file system.
//
//   basename          {"path": P, "ext": E?}  the last segment, without E when it ends so
//   dirname           {"path": P}             everything before the last segment
//   extname           {"path": P}             ".ext" of the last segment, or ""
//   is_absolute       {"path": P}             true when P starts with '/'
//   join              {"paths": [P, …]}       joined and normalised
//   normalize         {"path": P}             normalised
//   resolve           {"paths": [P, …]}       joined onto the working folder, normalised
//   resolve_directory {"directory": NAME, "path": P?}  the folder, with P joined on as join does
//
// Normalising drops empty and "." segments and lets ".." take back the segment before it (at
// the root it is dropped, at the front of a relative path it stays); the result keeps no
// trailing '/' but the root's and is "." rather than empty.

// Folders the system knows ("home", "config", "data", "cache", "runtime", "temp", "resource",
// "desktop", "document", "download", "picture", "audio", "video", "public", "template"); the
// "app_" ones ("app_config", "app_data", "app_local_data", "app_cache", "app_log") are the
// base folder joined with the application's identifier.
struct PathContext {
  std::string working_dir;
  std::string identifier;
  std::function<std::optional<std::string>(std::string_view name)> base_dir;
};

Result<nlohmann::json> run_path_command(std::string_view command, const nlohmann::json &args,
                                        const PathContext &context);

std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string> &paths);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_extname(std::string_view path);

} // namespace brindlemar
