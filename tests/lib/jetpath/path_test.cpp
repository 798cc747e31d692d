// The path evaluator: keys, positions, counts, gathering, multipaths, static values, pipes and
// the offsets of what is found.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/jetpath/internal.h"
#include "lib/jetpath/jetpath.h"

namespace jetpath {
namespace {

Result At(std::string_view json, std::string_view path) {
  return get(builtinModifiers(), json, path);
}

TEST(Get, PathsAndTheirValues) {
  const std::string_view doc =
      R"({"name":{"first":"Ann","last":"Lee"},"age":37,"tags":["a","b","c"],)"
      R"("a.b":1,"k|x":2,"friends":[{"first":"Bo","age":44},{"first":"Cy","age":68},)"
      R"({"age":"x"}],"esc\"key":"v","nested":[[1,2],[3]],"t":true,"n":null})";
  struct Case {
    std::string_view path, want;  // the String of the result; "<none>" for no result
  };
  const Case cases[] = {
      {"name.last", "Lee"},
      {"name.Last", "<none>"},
      {"name.middle", "<none>"},
      {"age", "37"},
      {"tags.1", "b"},
      {"tags.3", "<none>"},
      {"tags.1a", "<none>"},
      {"tags.18446744073709551617", "<none>"},  // wraps to 1 if the position overflowed
      {"tags.#", "3"},
      {"friends.#.first", R"(["Bo","Cy"])"},
      {"friends.#.age", R"([44,68,"x"])"},
      {"friends.1.first", "Cy"},
      {"a\\.b", "1"},
      {"k\\|x", "2"},
      {"esc\"key", "v"},
      {"na*.f?rst", "Ann"},
      {"nested.1.0", "3"},
      {"nested.#.#", "[2,1]"},
      {"t", "true"},
      {"n", ""},
      {"name|last", "Lee"},
      {"tags|#", "3"},  // a pipe applies to the array as a whole
      {"tags|1", "b"},
      {"friends.#.first|1", "Cy"},
      {"friends.#.first.1", "[]"},
      {"@reverse.0", "<none>"},  // an object reversed: no member named 0
      {"tags.@reverse", R"(["c","b","a"])"},
      {"tags.@reverse.0", "c"},
      {"@nope", "<none>"},
      {"!true", "true"},
      {"!TRUE", "<none>"},
      {"!12", "12"},
      {"!\"lit\"", "lit"},
      {"[name.first,age]", R"(["Ann",37])"},
      {"{name.first,age,tags.#,x:t,\"q\":n,missing}",
       R"({"first":"Ann","age":37,"_":3,"x":true,"q":null})"},
      {"[name.first,age].1", "37"},
      {"[name.first,age]|0", "Ann"},
  };
  for (const Case& c : cases) {
    const Result r = At(doc, c.path);
    EXPECT_EQ(r.Exists() ? r.String() : "<none>", c.want) << c.path;
  }
}

TEST(Get, FirstMemberThatCanTakeTheRestWins) {
  EXPECT_EQ(At(R"({"a":5,"a":{"b":"deep"}})", "a.b").String(), "deep");
  EXPECT_EQ(At(R"({"a":5,"a":{"b":"deep"}})", "a").String(), "5");
}

TEST(Get, WhereTheScanStarts) {
  // A text that is no object or array is scanned for its first bracket, even inside a string.
  EXPECT_EQ(Parse(R"("a[1,2]")").Get("1").String(), "2");
  EXPECT_EQ(At("x {\"k\":1}", "k").String(), "1");
  EXPECT_FALSE(At("not json", "a").Exists());
  EXPECT_EQ(At("[]", "#").String(), "0");
  EXPECT_EQ(At("[]", "#").Index, 0);
  EXPECT_EQ(At("[1,2,{", "#").String(), "3");  // the end of the text closes the array
  EXPECT_EQ(At(R"({"a":"open)", "a").Exists(), false);
  // Two dots: the text is a run of values read as the elements of one array.
  EXPECT_EQ(At("{\"a\":1}\n{\"a\":2}\n", "..#.a").String(), "[1,2]");
  EXPECT_EQ(At("{\"a\":1}\n{\"a\":2}\n", "..1.a").String(), "2");
}

TEST(Get, EscapedKeysAndUnregisteredModifiers) {
  EXPECT_EQ(At(R"({"a\\":1,"a":2})", "a\\").String(), "2");  // a lone trailing backslash drops
  EXPECT_EQ(At(R"({"@x":1})", "@x").String(), "1");
  EXPECT_EQ(At(R"({"k\u0041":1})", "kA").String(), "1");
}

TEST(Get, StaticNumberTakesTheRestIntoItsLiteral) {
  const Result r = At("{}", "!12.a");
  EXPECT_EQ(r.Raw, "12.a");
  EXPECT_EQ(r.Num, 0);
  EXPECT_TRUE(std::isnan(At("{}", "!nan").Num));
}

TEST(Get, Offsets) {
  const std::string_view doc = R"({"a":[10,{"b":"x"}],"c":7})";
  EXPECT_EQ(At(doc, "c").Index, 24);
  EXPECT_EQ(At(doc, "a.1.b").Index, 14);
  EXPECT_EQ(At(doc, "a|1").Index, 0);  // reached through a pipe
  const Result outer = Parse(doc);
  const Result inner = outer.Get("a");
  EXPECT_EQ(inner.Index, 5);
  EXPECT_EQ(inner.Get("1").Get("b").Index, 14);  // nested lookups keep outermost offsets
  const Result gathered = At(R"({"l":[{"v":1},{"v":22}]})", "l.#.v");
  ASSERT_TRUE(gathered.Indexes);
  EXPECT_EQ(*gathered.Indexes, (std::vector<int64_t>{11, 19}));
  EXPECT_EQ(gathered.Index, 0);
  std::vector<int64_t> seen;
  gathered.ForEach([&](const Result&, const Result& v) { return seen.push_back(v.Index), true; });
  EXPECT_EQ(seen, (std::vector<int64_t>{11, 19}));
  EXPECT_EQ(At(doc, "@this").Index, 0);
  EXPECT_EQ(At(doc, "!  true").Exists(), false);
}

TEST(Get, GatherWithPipeOrDot) {
  const std::string_view doc = R"({"l":[{"v":{"w":1}},{"v":{"w":2}},{"x":0}]})";
  EXPECT_EQ(At(doc, "l.#.v|0").String(), R"({"w":1})");
  EXPECT_EQ(At(doc, "l.#.v.w").String(), "[1,2]");
}

TEST(Get, PathsLeadBackToTheValue) {
  const std::string_view doc =
      R"( {"a":{"b.c":[10,{"d":"x"}]},"@this":1,"":{"":2},"k\u0041":[[],[3]],"l":[{"v":1},{"w":0},{"v":22}]})";
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"a", "a"},
      {"a.b\\.c.1.d", "a.b\\.c.1.d"},
      {"a.b\\.c.0", "a.b\\.c.0"},
      {"\\@this", "\\@this"},
      {"kA.1.0", "kA.1.0"},
      {"@this", "@this"},
      {".", "."},   // the empty key inside the empty key
      {"l.#", ""},  // a count has no place in the text
  };
  for (const Case& c : cases) {
    const Result r = At(doc, c.path);
    ASSERT_TRUE(r.Exists()) << c.path;
    const std::string path = r.Path(doc);
    EXPECT_EQ(path, c.want) << c.path;
    if (!path.empty()) {
      EXPECT_EQ(At(doc, path).Raw, r.Raw) << path;
    }
  }
  // Offsets of nested lookups are in the outermost text, and so are the paths.
  EXPECT_EQ(Parse(doc).Get("a").Get("b\\.c").Get("1").Path(doc), "a.b\\.c.1");
  EXPECT_EQ(At(doc, "l.#.v").Paths(doc), (std::vector<std::string>{"l.0.v", "l.2.v"}));
  EXPECT_TRUE(At(doc, "a").Paths(doc).empty());
  EXPECT_EQ(At(doc, "a").Path("{}"), "");  // another text
}

TEST(GetBytes, CopiesOut) {
  EXPECT_FALSE(GetBytes(std::string_view(), "a").Exists());
  std::string buf = R"({"error":{"code":"AF20051","message":"gone"},"s":"a\u0041"})";
  const Result code = GetBytes(buf, "error.code");
  const Result s = GetBytes(buf, "s");
  buf.assign(buf.size(), '#');
  EXPECT_EQ(code.String(), "AF20051");
  EXPECT_EQ(code.Raw, "\"AF20051\"");
  EXPECT_EQ(s.Str, "aA");
}

TEST(MatchLimit, Patterns) {
  EXPECT_TRUE(matchLimit("anything", "*"));
  EXPECT_TRUE(matchLimit("", "*"));
  EXPECT_TRUE(matchLimit("abc", "a*c"));
  EXPECT_TRUE(matchLimit("\xC3\xA9x", "?x"));  // ? takes one UTF-8 character
  EXPECT_FALSE(matchLimit("abc", "a*b"));
  EXPECT_TRUE(matchLimit("a*", "a\\*"));
  EXPECT_FALSE(matchLimit("ab", "a\\*"));
  EXPECT_FALSE(matchLimit("ABC", "abc"));
  // Many stars against a long text finish within the budget instead of running away.
  const std::string text(20000, 'a');
  EXPECT_FALSE(matchLimit(text, "*a*a*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace jetpath
