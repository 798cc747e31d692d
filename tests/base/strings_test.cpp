#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesLikeThePrintedForm) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb\n", R"("a\tb\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"bad \xff\xfe byte", R"("bad \xff\xfe byte")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(Strings, FoldsTrimsAndSplits) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_EQ(ToLower("MiXeD-1"), "mixed-1");
  EXPECT_EQ(ToUpper("MiXeD-1"), "MIXED-1");
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
}

}  // namespace
}  // namespace base
