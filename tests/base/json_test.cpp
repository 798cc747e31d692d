#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json_suite.h"

namespace base {
namespace {

TEST(ParseJSON, KeepsWholeNumbersExactAndWidensTheRest) {
  auto v = ParseJSON(R"({"u":18446744073709551615,"s":-9223372036854775808,"e":1e5,)"
                     R"("big":18446744073709551616,"f":12.0,"i":9007199254740993})");
  ASSERT_TRUE(v) << v.error().Text();
  const Object& o = v->get_object();
  EXPECT_EQ(o.at("u").as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(o.at("s").as_int64(), INT64_MIN);
  EXPECT_EQ(o.at("e").as_double(), 1e5);
  EXPECT_DOUBLE_EQ(o.at("big").as_double(), 18446744073709551616.0);
  EXPECT_TRUE(o.at("f").is_double());
  EXPECT_EQ(o.at("i").as_int64(), 9007199254740993);  // beyond 2^53, still exact
}

TEST(ParseJSON, RefusesWhatIsNotOneDocument) {
  for (const char* text : {"", "  ", "{} {}", "[1,]", "{\"a\":1", "01", "nul"}) {
    EXPECT_FALSE(ParseJSON(text)) << text;
  }
  EXPECT_TRUE(ParseJSON(" [1] \n\t"));
}

TEST(ParseJSON, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(500000, '[');
  auto v = ParseJSON(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("nesting too deep"), std::string::npos) << v.error().Text();
  std::string ok = std::string(999, '[') + std::string(999, ']');
  EXPECT_TRUE(ParseJSON(ok));
  EXPECT_FALSE(ParseJSON(ok, JSONLimits{.MaxDepth = 10}));
}

TEST(ParseJSON, RepairsInvalidUTF8) {
  auto v = ParseJSON("{\"k\xff\":\"a\xc3\"}");
  ASSERT_TRUE(v) << v.error().Text();
  const Object& o = v->get_object();
  ASSERT_TRUE(o.contains("k\xEF\xBF\xBD"));
  EXPECT_EQ(o.at("k\xEF\xBF\xBD").as_string(), "a\xEF\xBF\xBD");
}

TEST(JSONReader, ReadsConcatenatedDocuments) {
  JSONReader r(" {\"a\":1}{\"b\":2}\n[3] 4 ");
  std::vector<std::string> got;
  while (true) {
    auto next = r.Next();
    ASSERT_TRUE(next) << next.error().Text();
    if (!*next) break;
    got.push_back(WriteJSON(**next));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", R"({"b":2})", "[3]", "4"}));
  EXPECT_FALSE(r.More());

  JSONReader bad("{} {\"a\":}");
  ASSERT_TRUE(bad.Next());
  EXPECT_TRUE(bad.More());
  EXPECT_FALSE(bad.Next());
}

TEST(WriteJSON, SortsKeysAndEscapes) {
  auto v = ParseJSON(R"({"b":{"z":1,"a":[true,null]},"a":"<x> & \u2028 \u0001 \"q\" \\"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteJSON(*v),
            R"({"a":"\u003cx\u003e \u0026 \u2028 \u0001 \"q\" \\","b":{"a":[true,null],"z":1}})");
  Value raw = "bad\xff";
  EXPECT_EQ(WriteJSON(raw), R"("bad\ufffd")");
}

TEST(AppendQuoted, EachFormEscapesItsOwnWay) {
  struct Case {
    Quoting q;
    std::string_view in, want;
  } cases[] = {
      {Quoting::kJSON, "\t\b\f&", R"("\t\u0008\u000c\u0026")"},
      {Quoting::kJSON, "\xFF", R"("\ufffd")"},
      {Quoting::kJSON, "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {Quoting::kJSON, "\xC3\xA9\x7F", "\"\xC3\xA9\x7F\""},
      {Quoting::kJSON, "<a href=\"x\">\\", R"("\u003ca href=\"x\"\u003e\\")"},
      {Quoting::kJSON, "\x1f\r\n", R"("\u001f\r\n")"},
      {Quoting::kJSONMinimal, "\t\b\f&<>", R"("\t\b\f&<>")"},
      {Quoting::kJSONMinimal, "a\xFF\xC3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Quoting::kJSONMinimal, "\xE2\x80\xA8\x01\x7F", "\"\xE2\x80\xA8\\u0001\x7F\""},
      {Quoting::kYAML, "\x01\x7F\t\"\\", R"("\x01\x7F\t\"\\")"},
      {Quoting::kYAML, "<&>\xFF\xC3\xA9", "\"<&>\xFF\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendQuoted(out, c.in, c.q);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.in;
  }
}

TEST(WriteJSON, DoublesReadBackExactly) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.5, "1.5"},
               {12.0, "12"},
               {0.1, "0.1"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {123456789.0, "123456789"},
               {-0.000001, "-0.000001"},
               {2.5e-300, "2.5e-300"},
               {-0.0, "-0.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(Value(c.d)), c.text);
    auto back = ParseJSON(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_number<double>(), c.d);
    EXPECT_EQ(std::signbit(back->to_number<double>()), std::signbit(c.d)) << c.text;
    EXPECT_EQ(WriteJSON(*back), c.text);  // what is read back is written the same
  }
  EXPECT_EQ(WriteJSON(Value(std::nan(""))), "null");
}

TEST(CleanNumbers, PositiveBecomesUnsignedNegativeStaysSigned) {
  auto v = ParseJSON(R"({"a":1,"b":-1,"c":1.5,"d":[2,{"e":3}],"z":0})");
  ASSERT_TRUE(v);
  CleanNumbers(*v);
  const Object& o = v->get_object();
  EXPECT_TRUE(o.at("a").is_uint64());
  EXPECT_EQ(o.at("b").as_int64(), -1);
  EXPECT_TRUE(o.at("c").is_double());
  EXPECT_TRUE(o.at("d").as_array()[0].is_uint64());
  EXPECT_EQ(o.at("d").as_array()[1].as_object().at("e").as_uint64(), 3u);
  EXPECT_TRUE(o.at("z").is_uint64());
}

// The JSON test suite: every y_ file must parse, every n_ file must be refused.
TEST(ParseJSON, AgreesWithTheTestSuite) {
  jsonsuite::ForEach([](const jsonsuite::Case& c) {
    const auto v = ParseJSON(c.Text);
    if (c.Valid) {
      EXPECT_TRUE(v) << c.Name << ": " << v.error().Text();
    } else {
      EXPECT_FALSE(v) << c.Name << " was accepted";
    }
  });
}

}  // namespace
}  // namespace base
