#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemar {

// The user's folder for local application data; nothing when it cannot be determined.
std::optional<std::filesystem::path> local_data_dir();

// The user's folder for temporary files.
std::filesystem::path temp_dir();

// The file name this system gives an executable called `stem`.
std::string executable_file_name(std::string_view stem);

// The interpreter inside the Python virtual environment at `venv`.
std::filesystem::path venv_python(const std::filesystem::path &venv);

} // namespace brindlemar
