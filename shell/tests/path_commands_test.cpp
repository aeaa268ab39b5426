/*
 * Checks path arithmetic on '/'-separated text and run_path_command, which dispatches a command
 * name with JSON args to those helpers and answers with JSON or a refusal text. The pure helpers
 * normalise, join and split paths without touching the disk. run_path_command adds a PathContext
 * that supplies the working folder for resolve, an identifier appended to app folders, and a
 * lookup from folder names to system folders. The fixture's lookup knows only "data" and "home",
 * so every other base folder is reported as unknown.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/path_commands.h"

namespace brindlemar {
namespace {

using nlohmann::json;

// Repeated slashes collapse, '.' segments drop, and each '..' removes the segment before it. A
// '..' with nothing before it is kept on a relative path but dropped at the root. A result with no
// segments becomes ".".
TEST(PathCommands, Normalize) {
  const struct {
    std::string_view path;
    std::string_view expected;
  } kCases[] = {
      {"/a/b/../c", "/a/c"},
      {"a//b/./c/", "a/b/c"},
      {"/../x", "/x"},
      {"../a/../../b", "../../b"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"./", "."},
      {"a/b/c/../../..", "."},
      {"..", ".."},
      {"/a/./b/.", "/a/b"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path(c.path), c.expected);
  }
}

// Empty parts are skipped, an absolute part discards everything before it, and the result is
// normalised. No parts at all gives ".".
TEST(PathCommands, JoinStartsOverAtAnAbsolutePart) {
  EXPECT_EQ(join_paths({"/a", "b", "../c"}), "/a/c");
  EXPECT_EQ(join_paths({"a", "", "b/"}), "a/b");
  EXPECT_EQ(join_paths({"/a", "/b", "c"}), "/b/c");
  EXPECT_EQ(join_paths({}), ".");
}

// Trailing slashes are ignored before splitting. The extension starts at the last dot of the
// basename, unless that dot is the first character, so ".bashrc" has none and "a." has ".". The
// dirname of "//a//b//" keeps its doubled slashes, so dirname does not normalise.
TEST(PathCommands, DirnameBasenameExtname) {
  const struct {
    std::string_view path;
    std::string_view dirname;
    std::string_view basename;
    std::string_view extname;
  } kCases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"/a/b/", "/a", "b", ""},
      {"c.tar.gz", ".", "c.tar.gz", ".gz"},
      {".bashrc", ".", ".bashrc", ""},
      {"a.", ".", "a.", "."},
      {"/a", "/", "a", ""},
      {"/", "/", "", ""},
      {"", ".", "", ""},
      {"//a//b//", "//a", "b", ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_dirname(c.path), c.dirname);
    EXPECT_EQ(path_basename(c.path), c.basename);
    EXPECT_EQ(path_extname(c.path), c.extname);
  }
  EXPECT_EQ(path_basename("/a/c.txt", ".txt"), "c");
  // The suffix is removed only when something is left, so ".txt" keeps its whole name.
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt"); // never to nothing
  EXPECT_EQ(path_basename("/a/c.txt", ".md"), "c.txt");
}

class PathCommandRun : public ::testing::Test {
protected:
  // The lookup returns nullopt for every name except "data" and "home".
  PathContext m_context{"/work/dir", "com.brindlemar.qel",
                        [](std::string_view name) -> std::optional<std::string> {
                          if (name == "data")
                            return "/home/u/.local/share";
                          if (name == "home")
                            return "/home/u";
                          return std::nullopt;
                        }};
};

// A null ext counts as absent. resolve starts from the working folder unless a part is absolute.
// app_data is the data folder plus the identifier plus the normalised path, so "cache/../db" ends
// in "/db". app_log here is app_data plus "logs".
TEST_F(PathCommandRun, AnswersEachCommand) {
  const struct {
    std::string_view command;
    json args;
    json expected;
  } kCases[] = {
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", nullptr}}, "b.txt"},
      {"dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"extname", {{"path", "/a/b.txt"}}, ".txt"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"join", {{"paths", {"a", "../b"}}}, "b"},
      {"normalize", {{"path", "a/./b/"}}, "a/b"},
      {"resolve", {{"paths", {"x", "../y"}}}, "/work/dir/y"},
      {"resolve", {{"paths", {"/abs", "y"}}}, "/abs/y"},
      {"resolve_directory", {{"directory", "home"}}, "/home/u"},
      {"resolve_directory",
       {{"directory", "app_data"}, {"path", "cache/../db"}},
       "/home/u/.local/share/com.brindlemar.qel/db"},
      {"resolve_directory",
       {{"directory", "app_log"}},
       "/home/u/.local/share/com.brindlemar.qel/logs"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = run_path_command(c.command, c.args, m_context);
    ASSERT_TRUE(answer) << answer.error_text();
    EXPECT_EQ(*answer, c.expected);
  }
}

// Every argument error names the argument. "cache" is unknown because the lookup has no entry for
// it, and an unknown command name is refused rather than ignored.
TEST_F(PathCommandRun, RefusesWhatItCannotAnswer) {
  const struct {
    std::string_view command;
    json args;
    std::string_view error;
  } kCases[] = {
      {"dirname", json::object(), "the argument `path` must be a text"},
      {"basename", {{"path", "a"}, {"ext", 1}}, "the argument `ext` must be a text"},
      {"join", {{"paths", {"a", 1}}}, "the argument `paths` must be a list of texts"},
      {"join", {{"paths", "a"}}, "the argument `paths` must be a list of texts"},
      {"resolve_directory",
       {{"directory", "cache"}},
       "the folder `cache` is not known on this system"},
      {"resolve_directory",
       {{"directory", "nowhere"}},
       "the folder `nowhere` is not known on this system"},
      {"resolve_directory",
       {{"directory", "home"}, {"path", 3}},
       "the argument `path` must be a text"},
      {"delete", {{"path", "/"}}, "the path command `delete` does not exist"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = run_path_command(c.command, c.args, m_context);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error_text(), c.error);
  }
  PathContext nameless = m_context;
  // With an empty identifier, app folders cannot be formed, so app_data is refused.
  nameless.identifier.clear();
  EXPECT_FALSE(run_path_command("resolve_directory", {{"directory", "app_data"}}, nameless));
}

} // namespace
} // namespace brindlemar
