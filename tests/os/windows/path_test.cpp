/*
 * Covers what differs in path handling on Windows: drive letters, network shares, and both slashes
 * as separators, with the backslash in results. All but the last test compare strings; that one
 * creates files and globs for them.
 */
#include "os/path.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/files.h"

namespace os {
namespace {

TEST(WindowsPath, CleansWithVolumesAndBothSeparators) {
  // A drive without a separator after it is relative to that drive's current directory. So
  // C:a\..\..\b keeps one "..", while c:\..\.. stops at the root. A share is a root as well, and
  // ".." cannot climb out of it.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/x/../y//z/", "C:\\y\\z"},
      {"c:\\..\\..", "c:\\"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x/../y", "\\\\host\\share\\y"},
      {"\\\\host\\share\\..", "\\\\host\\share\\"},
      {"\\a\\.\\b", "\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(WindowsPath, SplitsJoinsAndTellsAbsolute) {
  const struct {
    const char *path, *dir, *base;
    // Absolute takes both a volume and a root: C:a.log lacks the root and \a.log lacks the drive.
    bool abs;
  } cases[] = {
      {"C:\\logs\\a.log", "C:\\logs", "a.log", true},
      {"C:\\a.log", "C:\\", "a.log", true},
      {"C:a.log", "C:.", "a.log", false},
      {"\\a.log", "\\", "a.log", false},
      {"logs/a.log", "logs", "a.log", false},
      {"\\\\srv\\share\\x.log", "\\\\srv\\share\\", "x.log", true},
      {"C:\\", "C:\\", "\\", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
  }
  EXPECT_EQ(Join({"C:\\logs", "app", "x.log"}), "C:\\logs\\app\\x.log");
  EXPECT_EQ(Ext("C:\\a.d\\b"), "");
  EXPECT_EQ(PathSeparator(), '\\');
}

// Neither a star nor a question mark crosses a backslash, and one in the pattern matches a
// separator in the name.
TEST(WindowsPath, MatchesWithBackslashAsASeparatorNotAnEscape) {
  const struct {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"*.log", "app.log", true},
      {"*.log", "dir\\app.log", false},
      {"dir\\*.log", "dir\\app.log", true},
      {"dir\\?pp.log", "dir\\app.log", true},
      {"a?b", "a\\b", false},
      {"[a-c]*", "beta", true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
  }
  EXPECT_FALSE(Match("[", "x").has_value());
}

TEST(WindowsPath, GlobsUnderADriveLetterPath) {
  const std::string dir = testing::TempDir();
  ASSERT_TRUE(MkdirAll(Join({dir, "sub"})).has_value());
  // The last name needs the directory made just above.
  for (const char* f : {"a.log", "b.log", "c.txt", "sub\\d.log"}) {
    ASSERT_TRUE(WriteFile(Join({dir, f}), "x").has_value());
  }
  auto got = Glob(Join({dir, "*.log"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{Join({dir, "a.log"}), Join({dir, "b.log"})}));
  // The middle star also matches the plain files a.log, b.log and c.txt; they have nothing beneath
  // them and must not make the glob fail.
  got = Glob(Join({dir, "*", "*.log"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{Join({dir, "sub", "d.log"})});
}

}  // namespace
}  // namespace os
