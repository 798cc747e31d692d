// The built-in modifiers, alone and within paths.
#include <gtest/gtest.h>

#include "lib/jetpath/internal.h"
#include "lib/jetpath/jetpath.h"
#include "lib/jetpath/pretty.h"

namespace jetpath {
namespace {

// Calls a modifier straight from the table, so its raw output is compared with no path evaluation
// in between. An omitted arg arrives as an empty view.
std::string Mod(std::string_view name, std::string_view json, std::string_view arg = {}) {
  return builtinModifiers().at(std::string(name))(json, arg);
}

TEST(Modifiers, Outputs) {
  struct Case {
    std::string_view name, json, arg, want;
  };
  // flatten opens one level unless deep is set, so [3] survives in [1,2,[3]]. join lets the later
  // id replace the earlier one; with preserve it keeps both and skips the 5, which is no object.
  // group makes as many objects as its longest array has elements: id has two and name one, so the
  // second object lacks name, and x, being no array, is ignored.
  const Case cases[] = {
      {"reverse", "[1,2,3]", "", "[3,2,1]"},
      {"reverse", R"({"id":1,"name":2})", "", R"({"name":2,"id":1})"},
      {"reverse", "12", "", "12"},
      {"flatten", "[1,[2,[3]],[]]", "", "[1,2,[3]]"},
      {"flatten", "[1,[2,[3]],[]]", R"({"deep":true})", "[1,2,3]"},
      {"flatten", "[[ [[]] , 4 ], [\"a\\\"]\"]]", R"({"deep":true})", R"([4,"a\"]"])"},
      {"flatten", "{\"a\":[1]}", "", "{\"a\":[1]}"},
      {"join", R"([{"id":1},{"id":2,"name":3}])", "", R"({"id":2,"name":3})"},
      {"join", R"([{"id":1},{"id":2,"name":3}])", R"({"preserve":true})",
       R"({"id":1,"id":2,"name":3})"},
      {"join", R"([{"id":1},{},5,{"id":2}])", R"({"preserve":true})", R"({"id":1,"id":2})"},
      {"keys", R"({"id":1,"name":2})", "", R"(["id","name"])"},
      {"keys", "[5,6]", "", "[null,null]"},
      {"keys", "", "", "[]"},
      {"values", R"({"id":1,"name":[2]})", "", "[1,[2]]"},
      {"values", "[1, 2]", "", "[1, 2]"},
      {"values", "7", "", "[7]"},
      {"group", R"({"id":[1,2],"name":["text"],"x":5})", "",
       R"([{"id":1,"name":"text"},{"id":2}])"},
      {"group", "[1]", "", ""},
      {"group", R"({"x":5})", "", "[]"},
      {"valid", "[1,]", "", ""},
      {"valid", "[1]", "", "[1]"},
      {"ugly", "{ \"a b\" : [ 1 ,\n 2 ], \"c\\\" d\":\t3 }", "", "{\"a b\":[1,2],\"c\\\" d\":3}"},
      {"this", " x ", "", " x "},
      {"fromstr", "\"{\\\"id\\\":1}\"", "", "{\"id\":1}"},
      {"fromstr", "\"a", "", ""},
      {"fromstr", "null", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mod(c.name, c.json, c.arg), c.want) << c.name << " " << c.json << " " << c.arg;
  }
  // The text is compared after decoding, so the test does not fix which escapes tostr picks;
  // fromstr must then undo them exactly.
  const std::string str = Mod("tostr", R"({"id":1})");
  EXPECT_EQ(Parse(str).Str, R"({"id":1})");
  EXPECT_EQ(Mod("fromstr", str), R"({"id":1})");
}

TEST(Modifiers, InPaths) {
  const std::string_view doc = R"({"a":[1,[2,3]],"o":{"x":1,"y":2}})";
  const auto at = [&](std::string_view path) { return get(builtinModifiers(), doc, path); };
  EXPECT_EQ(at("a|@flatten").String(), "[1,2,3]");
  // The count is taken after flattening: [1,[2,3]] has two elements, [1,2,3] has three.
  EXPECT_EQ(at("a.@flatten.#").String(), "3");
  EXPECT_EQ(at("o.@keys").String(), R"(["x","y"])");
  // The argument is JSON inside the path, so its end must be found before the pipe can be read as
  // a separator.
  EXPECT_EQ(at("@pretty:{\"sortKeys\":true}|o.y").String(), "2");
  EXPECT_EQ(at("o|@values|1").String(), "2");
  EXPECT_EQ(at("[o.@keys,a.#]").String(), R"([["x","y"],2])");
  EXPECT_EQ(at("a.@group").Exists(), false);  // empty output parses to nothing
  EXPECT_EQ(at("o.@group").String(), "[]");
}

TEST(Pretty, Layout) {
  EXPECT_EQ(Mod("pretty", R"({"b":[1,2],"a":{"c":true,"d":[]}})"),
            "{\n  \"b\": [1, 2],\n  \"a\": {\n    \"c\": true,\n    \"d\": []\n  }\n}\n");
  EXPECT_EQ(Mod("pretty", R"({"b":1,"a":2})", R"({"sortKeys":true,"indent":"\t","prefix":"> "})"),
            " {\n \t\"a\": 2,\n \t\"b\": 1\n }\n");  // only the prefix's blanks
  // An array that fits on one line shows no indent; the object in the next check shows that the
  // letters are dropped and the tab is kept.
  EXPECT_EQ(Mod("pretty", "[1,2]", R"({"indent":"ab\t"})"), "[1, 2]\n");
  EXPECT_EQ(Mod("pretty", R"({"x":[1,2]})", R"({"indent":"ab\t"})"), "{\n\t\"x\": [1, 2]\n}\n");
  // On one line this would take nine columns, more than the width of 5, so each element gets its
  // own line.
  EXPECT_EQ(Mod("pretty", "[1,2,3]", R"({"width":5})"), "[\n  1,\n  2,\n  3\n]\n");
  EXPECT_EQ(Mod("pretty", "[{\"a\":1}]"), "[{\"a\": 1}]\n");
  EXPECT_EQ(Mod("pretty", ""), "");
  // The blank inside "x y" must survive the round trip, and the escaped quote must not end its
  // string.
  const std::string pretty = Mod("pretty", R"({"a":[1,{"b":"x y"}],"c":"\"q"})");
  EXPECT_EQ(Mod("ugly", pretty), R"({"a":[1,{"b":"x y"}],"c":"\"q"})");
}

TEST(Modifiers, DeepInputDoesNotExhaustTheStack) {
  // Deeper than any thread stack would allow one frame per level.
  const std::string deep = std::string(200'000, '[') + "1" + std::string(200'000, ']');
  EXPECT_EQ(Mod("pretty", deep), deep);  // beyond 10,000 levels the text comes back as is
  const std::string nested = std::string(5'000, '[') + "1" + std::string(5'000, ']');
  EXPECT_EQ(Mod("flatten", nested, R"({"deep":true})"), "[1]");
  EXPECT_EQ(Mod("ugly", deep), deep);
  // At 2,000 levels the text is below the limit at which pretty hands back its input, so this
  // round trip goes through the layout itself.
  const std::string ok = std::string(2'000, '[') + std::string(2'000, ']');
  const std::string pretty = Pretty(ok, {});
  EXPECT_EQ(Mod("ugly", pretty), ok);
}

}  // namespace
}  // namespace jetpath
