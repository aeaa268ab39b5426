#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brindlemar {

// What a downloaded update is, by its first bytes.
enum class InstallerKind {
  WindowsExecutable, // "MZ": an executable installer
  WindowsPackage,    // a Windows Installer package
  PosixExecutable,   // an ELF program or a "#!" script
};

inline constexpr std::string_view kInvalidInstallerFormat = "invalid updater binary format";

// The passive install mode's switches of an executable installer: progress only, no questions,
// and the update flavour of the install.
inline constexpr std::string_view kPassiveSwitch = "/P";
inline constexpr std::string_view kUpdateSwitch = "/UPDATE";

// Rules of each system, pure and in this header, so that every layer (an OS library links
// nothing above it) and the tests share them.

namespace installer_magic {
inline constexpr std::string_view kExecutable = "MZ";
inline constexpr std::string_view kPackage = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
inline constexpr std::string_view kElf = "\x7F"
                                         "ELF";
inline constexpr std::string_view kScript = "#!";
} // namespace installer_magic

inline std::optional<InstallerKind> windows_installer_kind(std::string_view bytes) {
  if (bytes.starts_with(installer_magic::kExecutable))
    return InstallerKind::WindowsExecutable;
  if (bytes.starts_with(installer_magic::kPackage))
    return InstallerKind::WindowsPackage;
  return std::nullopt;
}

inline std::optional<InstallerKind> posix_installer_kind(std::string_view bytes) {
  if (bytes.starts_with(installer_magic::kElf) || bytes.starts_with(installer_magic::kScript))
    return InstallerKind::PosixExecutable;
  return std::nullopt;
}

// The name ending a saved installer of this kind gets (".exe", ".msi", or none).
inline std::string_view installer_file_suffix(InstallerKind kind) {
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

// A program to start and its arguments, without any shell in between.
struct InstallerLaunch {
  std::string program;
  std::vector<std::string> arguments;
};

// Windows: an executable installer runs itself with the passive switches; a package is run
// by msiexec.exe from `system_root`'s System32 folder (the SYSTEMROOT variable), or found by
// name when that is unknown. Paths are Windows texts.
inline InstallerLaunch windows_installer_launch(InstallerKind kind,
                                                const std::string &installer_path,
                                                const std::optional<std::string> &system_root) {
  if (kind != InstallerKind::WindowsPackage)
    return {installer_path, {std::string(kPassiveSwitch), std::string(kUpdateSwitch)}};
  std::string msiexec = "msiexec.exe";
  if (system_root && !system_root->empty()) {
    std::string root = *system_root;
    if (root.back() != '\\' && root.back() != '/')
      root += '\\';
    msiexec = root + "System32\\" + msiexec;
  }
  return {msiexec, {"/i", installer_path, "/passive", "/promptrestart"}};
}

// POSIX: the installer itself, with the same passive switches.
inline InstallerLaunch posix_installer_launch(const std::filesystem::path &installer_path) {
  return {installer_path.string(), {std::string(kPassiveSwitch), std::string(kUpdateSwitch)}};
}

// The error for a result of the Windows shell's execute call; nothing when it reports success
// (a value above 32). Results 2, 3, 5, 8 and 11 are plain system error numbers and carry the
// system's message for them.
inline std::optional<std::string> shell_execute_error(std::int64_t result) {
  struct ResultText {
    std::int64_t code;
    std::string_view text;
  };
  static constexpr ResultText kTexts[] = {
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
  // The execute call returns a value above 32 on success.
  if (result > 32)
    return std::nullopt;
  for (const auto &entry : kTexts)
    if (entry.code == result)
      return std::string(entry.text);
  return "ShellExecuteW failed with code " + std::to_string(result);
}

// This system's side of the hand-over (platform/<os>/installer_*.cpp).

// What this system's update endpoints are asked for: the system's name ("linux", "windows",
// "darwin") and the installer kind that its packaging records (none on Linux).
std::optional<std::string_view> build_target();
std::optional<std::string_view> recorded_installer_kind();

// The kind by this system's rules; nothing when the bytes are no installer it can start.
std::optional<InstallerKind> detect_installer_kind(std::string_view bytes);

// An installer saved to a private temporary folder that only this user can read.
struct SavedInstaller {
  InstallerKind kind;
  std::filesystem::path path;
};
[[nodiscard]] Result<SavedInstaller> save_installer(InstallerKind kind, std::string_view bytes);

// Starts the saved installer detached from this process, so that it outlives it. Success means
// that the installer program was started; on failure the saved installer is removed.
[[nodiscard]] Result<void> start_installer(const SavedInstaller &installer);

} // namespace brindlemar
