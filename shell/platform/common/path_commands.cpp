/*
 * Implements path commands chosen by name with JSON arguments: string operations on
 * slash-separated paths, and resolution against the working directory or a named base folder
 * supplied by a PathContext. run_path_command checks each argument's type and then calls the
 * string helpers. join_paths always ends in normalize_path, so joined and resolved results come
 * back normalized. Failures come back as Result errors that name the bad argument, folder or
 * command.
 */
#include "platform/path_commands.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace brindlemar {

namespace {

using nlohmann::json;

// The "app_" folders: base folder, then the application's identifier, then a sub-folder.
struct AppFolder {
  std::string_view name;
  std::string_view base;
  // Sub-folder placed after the identifier; an empty one adds nothing, since join_paths skips
  // empty parts.
  std::string_view sub;
};
// app_data and app_local_data map to the same base with no sub-folder, so they resolve to the same
// place.
constexpr std::array kAppFolders = {
    AppFolder{"app_config", "config", ""},   AppFolder{"app_data", "data", ""},
    AppFolder{"app_local_data", "data", ""}, AppFolder{"app_cache", "cache", ""},
    AppFolder{"app_log", "data", "logs"},
};

// Splits on '/' and drops empty parts, so "a//b/" gives {"a", "b"} and "/" gives none; the views
// point into path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start)
      parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Keeps one slash so the root stays the root: "a//" gives "a" and "//" gives "/".
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

const json *member(const json &args, const char *name) {
  if (!args.is_object())
    return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

Result<std::string> path_arg(const json &args, const char *name = "path") {
  const json *value = member(args, name);
  if (!value || !value->is_string())
    return make_error(std::string("the argument `") + name + "` must be a text");
  return value->get<std::string>();
}

Result<std::vector<std::string>> paths_arg(const json &args) {
  const json *value = member(args, "paths");
  if (!value || !value->is_array())
    return make_error("the argument `paths` must be a list of texts");
  std::vector<std::string> paths;
  for (const json &item : *value) {
    if (!item.is_string())
      return make_error("the argument `paths` must be a list of texts");
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

// An app_ folder name becomes its base folder plus identifier and sub-folder, while any other name
// goes to base_dir unchanged. E.g. "app_log" with identifier "com.x" and base_dir("data")
// returning "/d" gives "/d/com.x/logs".
Result<std::string> directory(const json &args, const PathContext &context) {
  auto name = path_arg(args, "directory");
  if (!name)
    return name;
  std::string_view base = *name;
  std::vector<std::string> parts;
  for (const AppFolder &folder : kAppFolders) {
    if (folder.name != *name)
      continue;
    if (context.identifier.empty())
      return make_error("the application has no identifier");
    base = folder.base;
    parts = {context.identifier, std::string(folder.sub)};
  }
  std::optional<std::string> found = context.base_dir ? context.base_dir(base) : std::nullopt;
  if (!found)
    return make_error("the folder `" + *name + "` is not known on this system");
  parts.insert(parts.begin(), std::move(*found));
  return join_paths(parts);
}

} // namespace

// Drops "." parts, folds ".." into the part before it and collapses slashes, so a trailing slash
// is lost. E.g. "a/./b/../../.." gives "..", "/../x" gives "/x", and "" gives ".".
std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : segments(path)) {
    if (part == ".")
      continue;
    if (part == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    if (part == ".." && absolute)
      continue; // nothing above the root
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// Joins non-empty parts with '/', restarting at any absolute part, then normalizes. E.g. {"a",
// "/b", "c/.."} gives "/b/c/.." and then "/b".
std::string join_paths(const std::vector<std::string> &paths) {
  std::string joined;
  for (const std::string &path : paths) {
    if (path.empty())
      continue;
    if (path.starts_with('/'))
      joined = path; // an absolute part starts over
    else
      joined += (joined.empty() ? "" : "/") + path;
  }
  return normalize_path(joined);
}

// Trailing slashes are ignored on the path and on its parent. E.g. "/a/b/" gives "/a", "a" gives
// ".", and both "/a" and "/" give "/".
std::string path_dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  std::string_view parent = without_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

// E.g. "/a/b.txt/" with ext ".txt" gives "b"; an ext as long as the whole name is left on.
std::string path_basename(std::string_view path, std::string_view ext) {
  path = without_trailing_slashes(path);
  if (path == "/")
    return "";
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

// Takes the last dot of the base name: "a/b.tar.gz" gives ".gz", ".bashrc" gives "" and "a." gives
// ".".
std::string path_extname(std::string_view path) {
  const std::string name = path_basename(path);
  const auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0)
    return "";
  return name.substr(dot);
}

Result<json> run_path_command(std::string_view command, const json &args,
                              const PathContext &context) {
  if (command == "basename") {
    auto path = path_arg(args);
    if (!path)
      return path.error();
    const json *ext = member(args, "ext");
    // An absent or null ext means nothing to strip; any other non-text type is an error.
    if (ext && !ext->is_null() && !ext->is_string())
      return make_error("the argument `ext` must be a text");
    return json(path_basename(*path, ext && ext->is_string() ? ext->get<std::string>() : ""));
  }
  if (command == "dirname" || command == "extname" || command == "normalize" ||
      command == "is_absolute") {
    auto path = path_arg(args);
    if (!path)
      return path.error();
    if (command == "dirname")
      return json(path_dirname(*path));
    if (command == "extname")
      return json(path_extname(*path));
    if (command == "normalize")
      return json(normalize_path(*path));
    // is_absolute only looks at the first character and does not normalize the text first.
    return json(path->starts_with('/'));
  }
  if (command == "join" || command == "resolve") {
    auto paths = paths_arg(args);
    if (!paths)
      return paths.error();
    if (command == "resolve")
      paths->insert(paths->begin(), context.working_dir);
    return json(join_paths(*paths));
  }
  if (command == "resolve_directory") {
    auto base = directory(args, context);
    if (!base)
      return base.error();
    // Here "path" is optional: absent or null yields the folder itself.
    const json *sub = member(args, "path");
    if (!sub || sub->is_null())
      return json(*base);
    if (!sub->is_string())
      return make_error("the argument `path` must be a text");
    return json(join_paths({*base, sub->get<std::string>()}));
  }
  return make_error("the path command `" + std::string(command) + "` does not exist");
}

} // namespace brindlemar
