/*
 * Tests the installer helpers: choosing an installer's kind from its first bytes under the Windows
 * and POSIX rules, the program and arguments a Windows installer starts with, and the texts for
 * ShellExecuteW results. On POSIX it also saves an installer as a private file and starts it
 * detached. The POSIX tests point TMPDIR at a temporary directory so that save_installer writes
 * there; start_installer then runs the saved file. eventually() polls for the result because the
 * script runs apart from this process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/installer.h"
#include "tests/updater_test_support.h"

namespace brindlemar {
namespace {

using namespace std::string_view_literals;
using test::eventually;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kPackageMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

TEST(InstallerKind, IsDecidedByTheFirstBytes) {
  using K = InstallerKind;
  // std::nullopt in a column means that rule recognises no installer in the bytes; the seven-byte
  // row shows that the package signature must be complete.
  const struct {
    std::string_view name;
    // A row written as a plain C string literal ends at its first zero byte, so the executable row
    // holds only the bytes before "\x00".
    std::string bytes;
    std::optional<K> windows;
    std::optional<K> posix;
  } kCases[] = {
      {"executable installer", "MZ\x90\x00rest", K::WindowsExecutable, std::nullopt},
      {"installer package", std::string(kPackageMagic) + "rest", K::WindowsPackage, std::nullopt},
      {"package signature cut short", std::string(kPackageMagic.substr(0, 7)), std::nullopt,
       std::nullopt},
      {"ELF program",
       "\x7F"
       "ELF\x02\x01\x01",
       std::nullopt, K::PosixExecutable},
      {"script", "#!/bin/sh\n", std::nullopt, K::PosixExecutable},
      {"ELF magic cut short",
       "\x7F"
       "EL",
       std::nullopt, std::nullopt},
      {"lower-case mz", "mz", std::nullopt, std::nullopt},
      {"one byte", "M", std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
      {"text", "hello", std::nullopt, std::nullopt},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_installer_kind(c.bytes), c.windows);
    EXPECT_EQ(posix_installer_kind(c.bytes), c.posix);
    // This system's rule is the POSIX one.
    EXPECT_EQ(detect_installer_kind(c.bytes), c.posix);
  }
  // A POSIX installer is saved with no file suffix, unlike the two Windows kinds.
  EXPECT_EQ(installer_file_suffix(K::WindowsExecutable), ".exe");
  EXPECT_EQ(installer_file_suffix(K::WindowsPackage), ".msi");
  EXPECT_EQ(installer_file_suffix(K::PosixExecutable), "");
}

TEST(InstallerKind, WindowsLaunchesInThePassiveMode) {
  const std::string exe = "C:\\Users\\a\\Temp\\setup.exe";
  const std::string msi = "C:\\Users\\a\\Temp\\setup.msi";
  const struct {
    std::string_view name;
    InstallerKind kind;
    std::string path;
    // When this is std::nullopt, the package launch uses a bare "msiexec.exe"; a root that ends in
    // a backslash gets no second one, so "D:\Win\" gives "D:\Win\System32\msiexec.exe".
    std::optional<std::string> system_root;
    InstallerLaunch expected;
  } kCases[] = {
      {"executable",
       InstallerKind::WindowsExecutable,
       exe,
       "C:\\Windows",
       {exe, {"/P", "/UPDATE"}}},
      {"package",
       InstallerKind::WindowsPackage,
       msi,
       "C:\\Windows",
       {"C:\\Windows\\System32\\msiexec.exe", {"/i", msi, "/passive", "/promptrestart"}}},
      {"package, root with separator",
       InstallerKind::WindowsPackage,
       msi,
       "D:\\Win\\",
       {"D:\\Win\\System32\\msiexec.exe", {"/i", msi, "/passive", "/promptrestart"}}},
      {"package without SYSTEMROOT",
       InstallerKind::WindowsPackage,
       msi,
       std::nullopt,
       {"msiexec.exe", {"/i", msi, "/passive", "/promptrestart"}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // The paths are plain strings that are only joined, so this test runs without a Windows
    // filesystem.
    const InstallerLaunch launch = windows_installer_launch(c.kind, c.path, c.system_root);
    EXPECT_EQ(launch.program, c.expected.program);
    EXPECT_EQ(launch.arguments, c.expected.arguments);
  }
}

TEST(InstallerKind, ShellResultsHaveTheirTexts) {
  const struct {
    // 33 and 42 give no text. The codes 0 and 26 to 32 get fixed phrases, and 2, 3, 5, 8 and 11
    // get system messages. Any other code, negative ones included, falls back to a line that
    // quotes the number in full.
    std::int64_t result;
    std::optional<std::string_view> text;
  } kCases[] = {
      {33, std::nullopt},
      {42, std::nullopt},
      {0, "the system is out of memory or resources"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {28, "the DDE transaction failed"},
      {29, "the DDE transaction failed"},
      {30, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {8, "Not enough memory resources are available to process this command."},
      {11, "An attempt was made to load a program with an incorrect format."},
      {1, "ShellExecuteW failed with code 1"},
      {4, "ShellExecuteW failed with code 4"},
      {25, "ShellExecuteW failed with code 25"},
      {-1, "ShellExecuteW failed with code -1"},
      {-2147483647, "ShellExecuteW failed with code -2147483647"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(shell_execute_error(c.result),
              c.text ? std::optional<std::string>(*c.text) : std::nullopt);
  }
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
mode_t mode_of(const std::filesystem::path &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PosixInstaller, IsSavedPrivatelyAndStartedDetached) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const auto record = dir / "arguments";
  // The script writes "$PPID $*" to a .part file and then renames it, so the record appears only
  // with its full content and eventually() cannot read half a line.
  const std::string script = "#!/bin/sh\necho \"$PPID $*\" > '" + record.string() + ".part'\nmv '" +
                             record.string() + ".part' '" + record.string() + "'\n";

  auto saved = save_installer(InstallerKind::PosixExecutable, script);
  ASSERT_TRUE(saved.ok()) << saved.error_text();
  // The installer is saved in a directory of its own directly under TMPDIR, and both that
  // directory and the file must be 0700.
  EXPECT_EQ(saved->path.parent_path().parent_path(), dir.path());
  EXPECT_EQ(mode_of(saved->path.parent_path()), 0700);
  EXPECT_EQ(mode_of(saved->path), 0700);
  EXPECT_EQ(read_file(saved->path), script);

  // The POSIX installer is started with the same "/P /UPDATE" arguments as the Windows executable.
  auto started = start_installer(*saved);
  ASSERT_TRUE(started.ok()) << started.error_text();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  const std::string line = read_file(record);
  const auto space = line.find(' ');
  EXPECT_EQ(line.substr(space + 1), "/P /UPDATE\n");
  // The script's parent differs from this process, which shows that the installer was started
  // detached.
  EXPECT_NE(std::stol(line.substr(0, space)), static_cast<long>(::getpid()))
      << "the installer must not stay a child of this process";
}

TEST(PosixInstaller, ReportsWhatKeepsItFromStarting) {
  TempDir dir;
  {
    // A TMPDIR that does not exist makes saving fail, and the system's error text must appear in
    // the error.
    ScopedEnv tmp("TMPDIR", (dir / "missing").string());
    auto saved = save_installer(InstallerKind::PosixExecutable, "#!/bin/sh\n");
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error_text().find("No such file or directory"), std::string::npos)
        << saved.error_text();
  }
  ScopedEnv tmp("TMPDIR", dir.path().string());
  // Saving succeeds, but starting fails because the script names an interpreter that is missing.
  auto saved = save_installer(InstallerKind::PosixExecutable, "#!/nonexistent/interpreter\n");
  ASSERT_TRUE(saved.ok()) << saved.error_text();
  auto started = start_installer(*saved);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error_text().find("failed to start the installer"), std::string::npos)
      << started.error_text();
}

} // namespace
} // namespace brindlemar
