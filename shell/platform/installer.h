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

// Rules of each system, pure, so every layer and the tests share them.
std::optional<InstallerKind> windows_installer_kind(std::string_view bytes);
std::optional<InstallerKind> posix_installer_kind(std::string_view bytes);

// The name ending a saved installer of this kind gets (".exe", ".msi", or none).
std::string_view installer_file_suffix(InstallerKind kind);

// A program to start and its arguments, without any shell in between.
struct InstallerLaunch {
  std::string program;
  std::vector<std::string> arguments;
};

// Windows: an executable installer runs itself with the passive switches; a package is run
// by msiexec.exe from `system_root`'s System32 folder (the SYSTEMROOT variable), or found by
// name when that is unknown. Paths are Windows texts.
InstallerLaunch windows_installer_launch(InstallerKind kind, const std::string &installer_path,
                                         const std::optional<std::string> &system_root);
// POSIX: the installer itself, with the same passive switches.
InstallerLaunch posix_installer_launch(const std::filesystem::path &installer_path);

// The error for a result of the Windows shell's execute call; nothing when it reports success
// (a value above 32).
std::optional<std::string> shell_execute_error(std::int64_t result);

// This system's side of the hand-over (platform/<os>/installer_*.cpp).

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
