// What YAML written by this project reads back as: the same types and the same texts, since
// stored secrets pass through the writer.
#include <gtest/gtest.h>

#include <limits>

#include "base/fields.h"
#include "base/yaml.h"

namespace rt {

struct Record {
  std::string Text;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  std::map<std::string, std::string> Values;
  base::Value Any;
};

}  // namespace rt

template <>
inline constexpr auto base::kFields<rt::Record> =
    base::Fields(base::Field("text", &rt::Record::Text), base::Field("signed", &rt::Record::Signed),
                 base::Field("unsigned", &rt::Record::Unsigned),
                 base::Field("values", &rt::Record::Values), base::Field("any", &rt::Record::Any));

namespace base {
namespace {

using rt::Record;

// Texts that a careless writer turns into another type, another text or a broken document.
const char* const kHostile[] = {
    "-----BEGIN PRIVATE KEY-----\nMIIEvQ==\n  indented\n-----END PRIVATE KEY-----\n\n",
    "\n\nleading line breaks",
    "  leading blanks",
    "trailing blanks  ",
    "trailing\n",
    "a\r\nb",
    "007",
    "30",
    "-1",
    "1_000",
    "0b101",
    "0o17",
    "1e3",
    "+1",
    ".5",
    "true",
    "True",
    "yes",
    "off",
    "null",
    "~",
    "",
    "2024-01-02",
    "2024-01-02T03:04:05Z",
    "2001-12-14 21:59:43.10 -5",
    "12:30:45",
    "190:20:30",
    "=",
    "<<",
    "- a",
    "? a",
    "key: value",
    "#comment",
    "a #b",
    "'single'",
    "\"double\"",
    "back\\slash",
    "\ttab",
    "x\x01y\x7f",
    "\xEF\xBB\xBF"
    "bom",
    "line\xE2\x80\xA8separator",
    "next\xC2\x85line",
    "\xC2\xA0nbsp",
    "ünïcödé ✓",
    "{a: 1}",
    "[1, 2]",
    "*alias",
    "&anchor",
    "!tag",
    "|",
    ">",
    "%directive",
    "@",
    "`",
    "---",
    "...",
    "--- x",
    "\xFF\xFEnot utf-8",
};

TEST(YAMLRoundTrip, HostileTextsComeBackUnchanged) {
  for (const char* text : kHostile) {
    Record r;
    r.Text = text;
    r.Values[text] = text;
    r.Any = Value(Object{{text, Array{Value(text)}}});
    const std::string yaml = ToYAML(r);
    EXPECT_NE(yaml.rfind("---", 0), 0u) << yaml;
    Record back;
    auto read = FromYAML(yaml, back);
    ASSERT_TRUE(read) << "[" << text << "]: " << read.error().Text() << "\n" << yaml;
    EXPECT_EQ(back.Text, text) << yaml;
    EXPECT_EQ(back.Values, r.Values) << yaml;
    EXPECT_EQ(WriteJSON(back.Any), WriteJSON(r.Any)) << yaml;
  }
}

// This reader takes these as text anyway; other YAML readers (1.1 timestamps, sexagesimal and
// underscored numbers, merge keys, line breaks) would not, so the writer quotes them.
TEST(YAMLRoundTrip, TextsOtherReadersWouldTypeAreQuoted) {
  for (const char* text :
       {"2024-01-02", "2024-01-02T03:04:05Z", "12:30:45", "190:20:30", "1_000", "0b101", "+1", ".5",
        "007", "yes", "off", "y", "=", "<<", "next\xC2\x85line",
        "a\xE2\x80\xA8"
        "b",
        "a\xE2\x80\xA9"
        "b",
        "\xEF\xBB\xBF"
        "bom"}) {
    const std::string yaml = WriteYAML(Value(Object{{"k", text}}));
    EXPECT_EQ(yaml.rfind("k: \"", 0), 0u) << yaml;
    EXPECT_EQ(WriteYAML(Value(Object{{text, 1}})).front(), '"') << text;
  }
  EXPECT_EQ(WriteYAML(Value(Object{{"k", "a\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF"}})),
            "k: \"a\\u0085\\L\\P\\uFEFF\"\n");
}

TEST(YAMLRoundTrip, NumbersKeepTheirTypeAndEveryDigit) {
  Record r;
  r.Signed = std::numeric_limits<std::int64_t>::min();
  r.Unsigned = std::numeric_limits<std::uint64_t>::max();
  auto any = ParseJSON(R"([9007199254740993,-9007199254740993,18446744073709551615,)"
                       R"(1.5,-0.0,0,5.0,1e300,true,null,"9007199254740993"])");
  ASSERT_TRUE(any);
  r.Any = *any;
  const std::string yaml = ToYAML(r);
  Record back;
  ASSERT_TRUE(FromYAML(yaml, back)) << yaml;
  EXPECT_EQ(back.Signed, r.Signed);
  EXPECT_EQ(back.Unsigned, r.Unsigned);
  EXPECT_EQ(WriteJSON(back.Any), WriteJSON(r.Any)) << yaml;
  EXPECT_TRUE(back.Any.get_array()[0].is_int64());
  EXPECT_TRUE(back.Any.get_array()[10].is_string());
}

TEST(YAMLReader, ReadsJSONDocuments) {
  const char* json =
      "{\"version\":3, \"text\": \"007\",\n\t\"signed\":-9007199254740993,"
      "\"unsigned\":18446744073709551615,\"values\":{\"b\":\"\",\"a\":\"x\\ny\"},"
      "\"any\":{\"l\":[1,\"two\",null,true,{}, []],\"e\":{}}}";
  auto node = ParseYAML(json);
  ASSERT_TRUE(node) << node.error().Text();
  auto want = ParseJSON(json);
  ASSERT_TRUE(want);
  EXPECT_EQ(WriteJSON(YAMLToValue(*node)), WriteJSON(*want));
  Record r;
  ASSERT_TRUE(FromYAML(*node, r));
  EXPECT_EQ(r.Text, "007");
  EXPECT_EQ(r.Signed, -9007199254740993);
  EXPECT_EQ(r.Values.at("a"), "x\ny");
}

TEST(YAMLReader, PlainScalarsIntoTextKeepTheirTextQuotedOnesAreNeverTyped) {
  for (const char* text : {"123", "007", "1e3", "true", "0x1F", "12:30", "1.50", "-0"}) {
    Record r;
    const std::string doc = std::string("text: ") + text + "\n";
    ASSERT_TRUE(FromYAML(doc, r)) << doc;
    EXPECT_EQ(r.Text, text);
    auto node = ParseYAML(doc);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Items[1].Plain);
    // The same text quoted is text in a free-form value, and refused as a number.
    const std::string quoted = std::string("any: \"") + text + "\"\nsigned: '" + text + "'\n";
    auto q = ParseYAML(quoted);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->Items[1].Plain);
    EXPECT_TRUE(YAMLToValue(*q).get_object().at("any").is_string()) << quoted;
    EXPECT_FALSE(FromYAML(quoted, r)) << quoted;
  }
}

}  // namespace
}  // namespace base
