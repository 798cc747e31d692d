/*
 * Checks the lexical path functions, the pattern matcher and the directory glob against fixed
 * expectations, mostly as tables of input and wanted output. Cleaning, joining, splitting and
 * matching work on strings alone; the last test also creates files, because a glob has to read
 * real directories. The tables use forward slashes, and a backslash in a pattern is an escape
 * here.
 */
#include "os/path.h"

#include <gtest/gtest.h>

#include "child.h"
#include "os/files.h"

namespace os {
namespace {

// Each ".." removes the element before it, stays when a relative path has none left, and is
// dropped at the root. So in abc/def/../../../ghi/jkl/../../../mno the first two cancel def and
// abc, the third stays, the next two cancel jkl and ghi, and the last stays too: ../../mno.
TEST(Path, CleansLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(Path, JoinsAndSplits) {
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  // The joined text is cleaned as a whole, so the ".." in the second element cancels the first
  // one: a/../b/ becomes b.
  EXPECT_EQ(Join({"a/", "../b/"}), "b");
  // With nothing to join the result stays empty; it is not the "." that Clean gives for an empty
  // path.
  EXPECT_EQ(Join({"", ""}), "");
  // Dir cuts at the last slash while Base first drops trailing ones, so a/b/ gives a/b and b. Ext
  // looks only at the last element, which is why a.d/b has none, and it starts at the last dot:
  // .gz, not .tar.gz.
  const struct {
    const char *path, *dir, *base, *ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a", ".", "a", ""},
      {"/a/b.tar.gz", "/a", "b.tar.gz", ".gz"},
      {"a/b/", "a/b", "b", ""},
      {"a.d/b", "a.d", "b", ""},
      {"/var//log//", "/var/log", "log", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Ext(c.path), c.ext) << c.path;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_EQ(Abs("/a/../b").value_or(""), "/b");
}

TEST(Path, MatchesShellPatterns) {
  const struct {
    const char *pattern, *name;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b",
       "a\xE2\x98\xBA"
       "b",
       true, false},
      {"a[^a]b",
       "a\xE2\x98\xBA"
       "b",
       true, false},
      {"a???b",
       "a\xE2\x98\xBA"
       "b",
       false, false},
      {"a?b", "a/b", false, false},
      {"*.log", "app.log", true, false},
      {"*.log", "app.log.1", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"*x", "xxx", true, false},
      {"[a-]", "a", false, true},
      {"[]a]", "]", false, true},
      {"\\", "a", false, true},
      {"a*[", "abc", false, true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    // For a malformed pattern the match column is not looked at. The pattern a[ is an error even
    // against the name a.
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern;
      EXPECT_TRUE(got.error().Is(ErrBadPattern));
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern;
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST(Path, GlobsThroughDirectories) {
  const std::string dir = testing::TempDir();
  for (const char* name : {"a/x.log", "a/y.txt", "b/z.log", "c.log"}) {
    // The directory a is asked for twice, so MkdirAll has to succeed on one that already exists.
    ASSERT_TRUE(MkdirAll(Dir(Join({dir, name}))).has_value());
    ASSERT_TRUE(WriteFile(Join({dir, name}), "x").has_value());
  }
  using V = std::vector<std::string>;
  // A star stays within one path element, so c.log is not found here, and the results come in
  // sorted order.
  EXPECT_EQ(Glob(dir + "/*/*.log").value_or(V{}), (V{dir + "/a/x.log", dir + "/b/z.log"}));
  EXPECT_EQ(Glob(dir + "/*.log").value_or(V{}), (V{dir + "/c.log"}));
  EXPECT_EQ(Glob(dir + "/c.log").value_or(V{}), (V{dir + "/c.log"}));
  // The fallback is not empty, so a failed glob cannot pass for one that found nothing.
  EXPECT_TRUE(Glob(dir + "/none/*").value_or(V{"x"}).empty());
  EXPECT_FALSE(Glob(dir + "/[").has_value());
}

}  // namespace
}  // namespace os
