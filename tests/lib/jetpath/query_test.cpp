// Array queries: the first match, every match, operators, quoted values and truthiness.
#include <gtest/gtest.h>

#include "lib/jetpath/eval.h"
#include "lib/jetpath/jetpath.h"

namespace jetpath {
namespace {

TEST(Query, Selects) {
  const std::string_view doc =
      R"({"f":[{"n":"Dale","age":44,"ok":true},{"n":"Roger","age":68,"ok":false},)"
      R"({"n":"Jane","age":"47"},{"x":1}],"s":["a","b*",5,null,{"":1},[1]]})";
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"f.#(n==\"Roger\").age", "68"},
      {"f.#(n=Roger).age", "68"},
      {"f.#(age>45)#.n", R"(["Roger","Jane"])"},  // "47" is a string: compared as text
      {"f.#(age>=44)#.n", R"(["Dale","Roger","Jane"])"},
      {"f.#(age==\"44\").n", "Dale"},  // a quoted number compares by its reading
      {"f.#(age).n", "Dale"},
      {"f.#(x).x", "1"},
      {"f.#(n%\"R*\").n", "Roger"},
      {"f.#(n!%\"*e\")#.n", R"(["Roger"])"},
      {"f.#(n<\"E\")#.n", R"(["Dale"])"},
      {"f.#(ok==true).n", "Dale"},
      {"f.#(ok=false).n", "Roger"},
      {"f.#(ok>false)#.n", R"(["Dale"])"},
      {"f.#(ok<=true)#.n", R"(["Roger"])"},
      {"f.#(ok==~true)#.n", R"(["Dale"])"},
      {"f.#(ok==~false)#.n", R"(["Roger","Jane"])"},     // also where ok is missing
      {"f.#(n!word)#.n", R"(["Dale","Roger","Jane"])"},  // ! and a word: an existence test
      {"f.#(nope==1)#", "[]"},
      {"f.#(n==\"Nobody\")", "<none>"},
      {"f.#[age<50]#|#", "2"},
      {"f.#(age<50)#|0.n", "Dale"},
      {"s.#()", "a"},  // the first element that is no array and no object
      {"s.#(==\"a\")", "a"},
      {"s.#(%b\\*)", "b*"},
      {"s.#(%b*)#", R"(["b*"])"},
      {"s.#(%\"*\")#", R"(["a","b*"])"},
      {"s.#(==5)", "5"},
      {"s.#(len>1)", "<none>"},  // a path on string elements finds nothing
      {"s.#(a)#", "[]"},
  };
  for (const Case& c : cases) {
    const Result r = get(builtinModifiers(), doc, c.path);
    EXPECT_EQ(r.Exists() ? r.String() : "<none>", c.want) << c.path;
  }
  EXPECT_EQ(get(builtinModifiers(), "[]", "#(a)#").String(), "[]");
  const Result all = get(builtinModifiers(), doc, "f.#(age>45)#");
  ASSERT_TRUE(all.Indexes);
  EXPECT_EQ(all.Indexes->size(), 2u);
  EXPECT_EQ(doc.substr(static_cast<size_t>((*all.Indexes)[0]), 5), "{\"n\":");
}

TEST(Query, ReadsItsText) {
  const parsedQuery q = parseQuery("#( a.b >= \"x\\\"y\" )#.c");
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.path, "a.b");
  EXPECT_EQ(q.op, ">=");
  EXPECT_EQ(q.value, "\"x\\\"y\"");
  EXPECT_TRUE(q.escaped);
  EXPECT_EQ(q.end, 18u);
  EXPECT_EQ(parseQuery("#(a==1").ok, false);
  EXPECT_EQ(parseQuery("#(a==)").op, "=");
  EXPECT_EQ(parseQuery("#(=)").op, "=");
  const Result escaped = get(builtinModifiers(), R"([{"v":"x\"y"}])", R"(#(v=="x\"y").v)");
  EXPECT_EQ(escaped.Str, "x\"y");
}

TEST(Query, NaNComparesOnlyAsDifferent) {
  queryParts q;
  q.on = true;
  q.value = "1";
  const Result nan = Parse("nan");
  for (std::string_view op : {"=", "<", "<=", ">", ">="}) {
    q.op = op;
    EXPECT_FALSE(queryMatches(q, nan)) << op;
  }
  q.op = "!=";
  EXPECT_TRUE(queryMatches(q, nan));
}

}  // namespace
}  // namespace jetpath
