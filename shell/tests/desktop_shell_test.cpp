/*
 * Runs the desktop shell's system opener against a fake xdg-open placed on a PATH the test
 * controls. It checks that a URL full of shell syntax arrives as one untouched argument and that
 * no child is left to reap. It also checks that a missing opener is reported as an error.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/shell.h"

namespace brindlemar {
namespace {

namespace fs = std::filesystem;

// A folder of its own for the test, the only one on PATH while the test runs.
class OpenerPath : public ::testing::Test {
protected:
  // The folder name carries the process id and the test's name, so separate runs and separate
  // tests never share a folder.
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brindlemar-opener-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
    // An unset PATH is kept as the empty string, so TearDown then sets PATH to empty rather than
    // unsetting it.
    const char *path = std::getenv("PATH");
    m_old_path = path ? path : "";
    ::setenv("PATH", m_dir.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", m_old_path.c_str(), 1);
    fs::remove_all(m_dir);
  }

  // An xdg-open that writes its argument count and arguments, one a line, to `record`.
  void install_fake_opener(const fs::path &record) {
    const fs::path script = m_dir / "xdg-open";
    // The record is written to a ".part" file and then renamed, so wait_for_file never reads a
    // half-written record.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '"
                          << record.string() << ".part'\n"
                          << "mv '" << record.string() << ".part' '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // The script itself needs the system's tools.
    ::setenv("PATH", (m_dir.string() + ":" + m_old_path).c_str(), 1);
  }

  fs::path m_dir;
  std::string m_old_path;
};

std::optional<std::string> wait_for_file(const fs::path &path) {
  // Polls 200 times at 50 ms, about ten seconds, before giving up with nothing.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) {
      std::ostringstream text;
      text << std::ifstream(path).rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST_F(OpenerPath, HandsTheUrlOverAsOneArgumentWithoutAShellAndLeavesNoChild) {
  const fs::path record = m_dir / "opened";
  install_fake_opener(record);
  // A shell reading this URL would create planted through $(...), the backticks or the ';', and
  // would split it at the space. The expected record of "1" plus the whole URL rules out each of
  // these.
  const fs::path planted = m_dir / "planted";
  const std::string url = "https://brindlemar.app/a b?q=$(touch " + planted.string() +
                          ")&x=`touch " + planted.string() + "`;touch " + planted.string();

  auto shell = make_desktop_shell();
  auto opened = shell->open_with_system(url);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  // The opener runs detached: nothing of ours is left to reap.
  errno = 0;
  // With WNOHANG, a result of -1 with ECHILD means this process has no children at all, running or
  // ended.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto text = wait_for_file(record);
  ASSERT_TRUE(text.has_value()) << "the opener never ran";
  EXPECT_EQ(*text, "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(planted));
}

// With only the empty test folder on PATH, no xdg-open can be found, and the error text must name
// it.
TEST_F(OpenerPath, MissingOpenerIsAnError) {
  auto shell = make_desktop_shell();
  auto opened = shell->open_with_system("https://brindlemar.app/");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error_text().find("xdg-open"), std::string::npos) << opened.error_text();
}

} // namespace
} // namespace brindlemar
