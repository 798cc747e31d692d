/*
 * Runs the GraphQL parser on text held in the tests and checks the three sides of its contract:
 * the tree it builds, the errors it words and the depth it allows. Parse either returns a
 * document, with operations that hold nested selections and a list of fragment names, or an error
 * that gives line and column. Error texts are compared whole, so a change of wording or of the
 * reported position fails here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/graphql/graphql.h"

namespace graphql {
namespace {

TEST(GraphQL, ReadsOperationsVariablesAliasesArgumentsAndFragments) {
  // One text with much of the syntax that is easy to get wrong: a byte order mark, a comment, a
  // default value, directives on a variable, an operation and a field, both string forms, a CR LF
  // line end, and an operation without a keyword after the fragment.
  const char* text =
      "\xEF\xBB\xBF# leading comment\n"
      "query Issues($first: Int = 10, $after: String, $f: [Filter!]! @x(a: 1))"
      " @cached(ttl: 5) {\n"
      "  found: issues(first: $first, after: $after, filterBy: {a: [1, -2.5e3, "
      "\"s\\u00e9\\\"\", \"\"\"block \\\"\"\" \"\n text\"\"\", true, null, ENUM]}) "
      "@include(if: true) {\n"
      "    nodes { id, createdAt ...Extra ... on Issue { severity } ... @skip(if: "
      "false) { status } }\n"
      "    pageInfo { hasNextPage endCursor }\n"
      "  }\n"
      "}\r\n"
      "fragment Extra on Issue { title }\n"
      "{ shorthand }";
  base::Expected<Document> doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->Operations.size(), 2u);
  const Operation& op = doc->Operations[0];
  EXPECT_EQ(op.Type, "query");
  EXPECT_EQ(op.Name, "Issues");
  // Only the names are kept, without the dollar sign; types, the default 10 and the directive
  // leave no trace in this list.
  EXPECT_EQ(op.Variables, (std::vector<std::string>{"first", "after", "f"}));
  ASSERT_EQ(op.Selections.size(), 1u);
  const Selection& found = op.Selections[0];
  EXPECT_EQ(found.Alias, "found");
  EXPECT_EQ(found.Name, "issues");
  EXPECT_EQ(found.ResponseKey(), "found");
  ASSERT_EQ(found.Arguments.size(), 3u);
  EXPECT_EQ(found.Arguments[1].Name, "after");
  EXPECT_EQ(found.Arguments[1].Variable, "after");
  EXPECT_EQ(found.Arguments[2].Variable, "");  // an object, not a variable
  ASSERT_EQ(found.Selections.size(), 2u);
  const std::vector<Selection>& nodes = found.Selections[0].Selections;
  // Commas separate nothing here: id, createdAt, the spread, the typed inline fragment and the one
  // with only a directive make five.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[2].Type, Selection::Kind::kFragmentSpread);
  EXPECT_EQ(nodes[2].Name, "Extra");
  EXPECT_EQ(nodes[3].Type, Selection::Kind::kInlineFragment);
  EXPECT_EQ(nodes[3].Name, "Issue");
  EXPECT_EQ(nodes[4].Type, Selection::Kind::kInlineFragment);
  EXPECT_EQ(nodes[4].Name, "");
  EXPECT_EQ(doc->Fragments, std::vector<std::string>{"Extra"});
  // An operation that starts with a bare brace counts as a query.
  EXPECT_EQ(doc->Operations[1].Type, "query");
  EXPECT_EQ(doc->Operations[1].Selections[0].Name, "shorthand");
}

TEST(GraphQL, RefusesBrokenTextWithWhereAndWhat) {
  struct Case {
    std::string text, error;
  };
  // Columns count from 1. For an unexpected token they name that token, and at the end of the text
  // the place after it: "query { a" has nine characters and reports column 10. Faults inside a
  // string or number point at its start, so the bad escape is reported at column 8, where the
  // quote stands, not at the backslash in column 9.
  for (const Case& c : std::vector<Case>{
           {"",
            "line 1, column 1: expected a query, mutation, subscription or fragment, found "
            "end of document"},
           {"query { a", "line 1, column 10: expected a name, found end of document"},
           {"query {\n  a(x: )\n}", "line 2, column 8: expected a value, found \")\""},
           {"{ a }}",
            "line 1, column 6: expected a query, mutation, subscription or fragment, "
            "found \"}\""},
           {"query ($a: Int = $b) { a }",
            "line 1, column 18: expected a constant value, found "
            "\"$\""},
           {"{ a(s: \"open) }", "line 1, column 8: unterminated string"},
           {"{ a(s: \"\"\"open) }", "line 1, column 8: unterminated block string"},
           {"{ a(s: \"\\q\") }", "line 1, column 8: invalid escape \"\\q\" in a string"},
           {"{ a(n: 012) }", "line 1, column 8: a number may not start with 0"},
           {"{ a(n: 1.5x) }", "line 1, column 8: invalid number \"1.5x\""},
           {"{ a ; }", "line 1, column 5: unexpected character \";\""},
           {"fragment on on T { a }", "line 1, column 10: expected a fragment name, found \"on\""},
           {"{ a {} }", "line 1, column 6: expected a name, found \"}\""},
           {"query Q($a: [Int) { a }", "line 1, column 17: expected \"]\", found \")\""},
       }) {
    base::Expected<Document> doc = Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Text(), c.error) << c.text;
  }
}

TEST(GraphQL, BoundsNesting) {
  // Builds selection sets inside each other: nested(2) is "{ a { a }}".
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{ a ";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
  };
  // The limit itself still parses; one level more is refused, and the message gives the limit as
  // 64.
  EXPECT_TRUE(Parse(nested(kMaxDepth)));
  base::Expected<Document> deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("nested more than 64 levels deep"), std::string::npos);
  // Values and types nest within the same bound, however long the text.
  EXPECT_FALSE(Parse("{ a(x: " + std::string(100000, '[') + ") }"));
  // The brackets here belong to a variable's type, which is read before any selection set, so this
  // bound has to hold outside selections too.
  EXPECT_FALSE(Parse("query ($a: " + std::string(100000, '[') + ") { a }"));
}

}  // namespace
}  // namespace graphql
