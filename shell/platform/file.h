#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace brindlemar {

// Opens `path` for appending only, creating it when missing, and writes each piece with a write
// of its own, so that every piece lands at the file's current end even when other writers append
// at the same time. Gives false when the file could not be opened; write errors are not reported.
bool append_to_file(const std::filesystem::path &path,
                    std::initializer_list<std::string_view> pieces);

} // namespace brindlemar
