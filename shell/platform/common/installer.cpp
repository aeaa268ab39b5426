/*
 * Picks an installer's kind from its leading bytes, the file suffix that kind needs, and the
 * program and arguments that launch it. Also turns the Windows execute call's result code into an
 * error text.
 */
#include "platform/installer.h"

namespace brindlemar {

namespace {

constexpr std::string_view kExecutableMagic = "MZ";
constexpr std::string_view kPackageMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kElfMagic = "\x7F"
                                       "ELF";
constexpr std::string_view kScriptMagic = "#!";

// The execute call returns a value above 32 on success.
constexpr std::int64_t kShellExecuteSuccessAbove = 32;

struct ShellResultText {
  std::int64_t code;
  std::string_view text;
};

// Results of the execute call that have their own description; 2, 3, 5, 8 and 11 are plain
// system error numbers and carry the system's message for them.
constexpr ShellResultText kShellResultTexts[] = {
    {0, "the system is out of memory or resources"},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {26, "a sharing violation occurred"},
    {27, "no application is associated with the installer"},
    {28, "the DDE transaction failed"},
    {29, "the DDE transaction failed"},
    {30, "the DDE transaction failed"},
    {31, "no application is associated with the installer"},
    {32, "the specified DLL was not found"},
};

} // namespace

// Only the leading bytes decide; a file shorter than a magic string never matches it.
std::optional<InstallerKind> windows_installer_kind(std::string_view bytes) {
  if (bytes.starts_with(kExecutableMagic))
    return InstallerKind::WindowsExecutable;
  if (bytes.starts_with(kPackageMagic))
    return InstallerKind::WindowsPackage;
  return std::nullopt;
}

std::optional<InstallerKind> posix_installer_kind(std::string_view bytes) {
  if (bytes.starts_with(kElfMagic) || bytes.starts_with(kScriptMagic))
    return InstallerKind::PosixExecutable;
  return std::nullopt;
}

// Posix executables get an empty suffix.
std::string_view installer_file_suffix(InstallerKind kind) {
  switch (kind) {
  case InstallerKind::WindowsExecutable:
    return ".exe";
  case InstallerKind::WindowsPackage:
    return ".msi";
  case InstallerKind::PosixExecutable:
    break;
  }
  return "";
}

// A package is not run directly but is passed to msiexec with /i; anything else runs itself with
// the passive and update switches. Example: system root "C:\Windows" gives
// "C:\Windows\System32\msiexec.exe"; a missing or empty root leaves the bare name.
InstallerLaunch windows_installer_launch(InstallerKind kind, const std::string &installer_path,
                                         const std::optional<std::string> &system_root) {
  if (kind != InstallerKind::WindowsPackage)
    return {installer_path, {std::string(kPassiveSwitch), std::string(kUpdateSwitch)}};
  std::string msiexec = "msiexec.exe";
  if (system_root && !system_root->empty()) {
    std::string root = *system_root;
    // Adds a separator only when the root lacks one, so a root already ending in '\' or '/' is not
    // doubled.
    if (root.back() != '\\' && root.back() != '/')
      root += '\\';
    msiexec = root + "System32\\" + msiexec;
  }
  return {msiexec, {"/i", installer_path, "/passive", "/promptrestart"}};
}

InstallerLaunch posix_installer_launch(const std::filesystem::path &installer_path) {
  return {installer_path.string(), {std::string(kPassiveSwitch), std::string(kUpdateSwitch)}};
}

// Known codes get their table text. Any other code at or below 32, such as 1 or -1, gets a generic
// text with the number, e.g. "ShellExecuteW failed with code -1".
std::optional<std::string> shell_execute_error(std::int64_t result) {
  if (result > kShellExecuteSuccessAbove)
    return std::nullopt;
  for (const auto &entry : kShellResultTexts)
    if (entry.code == result)
      return std::string(entry.text);
  return "ShellExecuteW failed with code " + std::to_string(result);
}

} // namespace brindlemar
