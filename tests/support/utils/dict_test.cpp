/*
 * Checks the JSON dictionary from decoding to path queries. Text is decoded into a Dict whose
 * numbers keep their kind, getters then convert single members and report whether that worked, and
 * path queries collect the values that match a slash-separated path. Expandable queries also
 * decode JSON packed inside strings on their way down. The last test drives the walk to its depth
 * limit with deep containers and packed text.
 */
#include "support/utils/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "support/utils/dict_path.h"

namespace utils {
namespace {

// Decoding has two layers: an error for unreadable text, and an empty optional for JSON null.
// Either one fails the test here but still yields an empty Dict, so the caller runs on without a
// bad dereference.
Dict parse(std::string_view json) {
  auto d = UnmarshalCleanJSON(json);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d.has_value() && d->has_value());
  return d && *d ? **d : Dict();
}

// Lets a test compare results without relying on their order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CleanJSON, NumbersKeepTheirKind) {
  Dict d = parse(R"({"n": 5, "m": -5, "f": 1.5, "one": 1.0, "e": 1e5,
                     "big": 18446744073709551615, "huge": 18446744073709551616,
                     "exact": 9007199254740993, "l": [1, {"k": 2}]})");
  // Whole numbers from zero up become uint64 and negative ones int64. A fraction makes a double
  // even when it is zero, as in 1.0.
  EXPECT_TRUE(d.at("n").is_uint64());
  EXPECT_EQ(d.at("m").as_int64(), -5);
  EXPECT_TRUE(d.at("f").is_double());
  EXPECT_TRUE(d.at("one").is_double());
  // Exponent forms and whole numbers beyond 64 bits are read as doubles, not refused.
  EXPECT_EQ(d.at("e").as_double(), 1e5);
  // This is 2^64-1, the largest value that fits; one more turns into a double.
  EXPECT_EQ(d.at("big").as_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(d.at("huge").is_double());
  EXPECT_EQ(d.at("exact").as_uint64(), 9007199254740993u);  // not rounded through a double
  EXPECT_TRUE(d.at("l").as_array()[0].is_uint64());
  EXPECT_TRUE(d.at("l").as_array()[1].as_object().at("k").is_uint64());
}

TEST(CleanJSON, WhatItReads) {
  auto null = UnmarshalCleanJSON("null");
  ASSERT_TRUE(null.has_value());
  // Null decodes without error but gives no Dict, unlike an array, cut-off text or empty input,
  // which are errors.
  EXPECT_FALSE(null->has_value());
  EXPECT_FALSE(UnmarshalCleanJSON("[1, 2]").has_value());
  EXPECT_FALSE(UnmarshalCleanJSON("{\"a\":").has_value());
  EXPECT_FALSE(UnmarshalCleanJSON("").has_value());
  // Text after the first complete value is ignored.
  auto followed = UnmarshalCleanJSON(R"({"a": 1} and then some text)");
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ((*followed)->at("a").as_uint64(), 1u);

  Dict d = parse(R"({"keep": true})");
  EXPECT_FALSE(d.UnmarshalJSON("[]"));
  EXPECT_TRUE(d.contains("keep"));  // a failed decode changes nothing
  ASSERT_TRUE(d.UnmarshalJSON(R"({"x": 7})"));
  // A successful decode replaces the contents and does not merge, so "keep" is gone.
  EXPECT_EQ(d.Keys(), std::vector<std::string>{"x"});
}

struct WithDict {
  std::string Name;
  Dict Extra;
};

}  // namespace
}  // namespace utils

// A specialisation has to be declared in a namespace that encloses the template's own, so utils is
// closed here and reopened below. It must also come before the first use of the record with
// FromJSON.
template <>
inline constexpr auto base::kFields<utils::WithDict> = base::Fields(
    base::Field("name", &utils::WithDict::Name), base::Field("extra", &utils::WithDict::Extra));

namespace utils {
namespace {

TEST(CleanJSON, DictMembersOfRecordsAreCleaned) {
  WithDict r;
  ASSERT_TRUE(base::FromJSON(R"({"name": "n", "extra": {"count": 3, "neg": -3}})", r));
  // A Dict nested in a record gets the same number kinds as one decoded directly.
  EXPECT_TRUE(r.Extra.at("count").is_uint64());
  EXPECT_TRUE(r.Extra.at("neg").is_int64());

  auto imported = ImportFromStruct(r);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->GetString("name").first, "n");
  WithDict back;
  ASSERT_TRUE(UnMarshalToStruct(*imported, back));
  EXPECT_EQ(back.Extra.GetInt("count").first, 3u);
  EXPECT_EQ(imported->Duplicate(), *imported);
}

TEST(Getters, ConvertOrReportNotFound) {
  Dict d = parse(R"({"s": "text", "digits": "12", "neg": -1, "f": 2.7, "b": true,
                     "hex": "0aFF", "odd": "0aF", "bad": "0g", "m": {"k": 1},
                     "empty": [], "mixed": [{"a": 1}, "x", {"b": 2}], "strs": ["a", "b", 3]})");
  EXPECT_EQ(d.GetString("s"), (Got<std::string>{"text", true}));
  // Numbers are not turned into text, nor digits in a string into a number.
  EXPECT_FALSE(d.GetString("neg").second);
  EXPECT_FALSE(d.GetString("absent").second);
  EXPECT_FALSE(d.GetInt("digits").second);
  // A negative number wraps: -1 becomes 2^64-1. A fraction is cut off, so 2.7 gives 2.
  EXPECT_EQ(d.GetInt("neg"), (Got<uint64_t>{std::numeric_limits<uint64_t>::max(), true}));
  EXPECT_EQ(d.GetInt("f"), (Got<uint64_t>{2, true}));
  EXPECT_EQ(d.GetBool("b"), (Got<bool>{true, true}));
  EXPECT_FALSE(d.GetBool("s").second);
  // Hex digits may be of either case, two to a byte. An odd count or a character outside the hex
  // digits finds nothing.
  EXPECT_EQ(d.GetBuffer("hex"), (Got<std::string>{"\x0a\xff", true}));
  EXPECT_FALSE(d.GetBuffer("odd").second);
  EXPECT_FALSE(d.GetBuffer("bad").second);
  EXPECT_EQ(d.GetDict("m").first.GetInt("k").first, 1u);
  EXPECT_FALSE(d.GetDict("s").second);
  auto [empty, emptyFound] = d.GetList("empty");
  EXPECT_TRUE(emptyFound);
  EXPECT_TRUE(empty.empty());
  auto [maps, mapsFound] = d.GetListOfDict("mixed");
  // Conversion stops at the first element that does not fit and returns what came before it, so
  // "x" keeps {"b": 2} out of the result. Callers have to check the flag, since a partial list is
  // not empty.
  EXPECT_FALSE(mapsFound);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_TRUE(maps[0].contains("a"));
  auto [strs, strsFound] = d.GetListOfString("strs");
  EXPECT_FALSE(strsFound);
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted(d.Keys()).size(), d.Values().size());
}

TEST(StandardInt, Conversions) {
  struct Case {
    base::Value in;
    uint64_t want;
    bool ok;
  };
  // Doubles are cut towards zero before a negative one wraps, so -3.9 gives 2^64-3. Values too
  // large for 64 bits stop at the maximum, and NaN counts as a found zero. Strings, booleans and
  // null are refused.
  const Case cases[] = {
      {base::Value(int64_t{-2}), std::numeric_limits<uint64_t>::max() - 1, true},
      {base::Value(uint64_t{7}), 7, true},
      {base::Value(3.9), 3, true},
      {base::Value(-3.9), static_cast<uint64_t>(int64_t{-3}), true},
      {base::Value(1e19), 10000000000000000000u, true},  // above 2^63, read as unsigned
      {base::Value(1e30), std::numeric_limits<uint64_t>::max(), true},
      {base::Value(std::numeric_limits<double>::quiet_NaN()), 0, true},
      {base::Value("3"), 0, false},
      {base::Value(true), 0, false},
      {base::Value(nullptr), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandardInt(c.in), (Got<uint64_t>{c.want, c.ok})) << base::WriteJSON(c.in);
  }
}

TEST(PathQuery, ListsMapsAndSegments) {
  Dict d = parse(R"({"a": [{"b": 1}, {"b": 2}, {"c": 3}], "[0]": "key", "s": "x"})");
  struct Case {
    std::string path;
    std::vector<uint64_t> want;
  };
  // A list is stepped through without a segment of its own, so "a/b" reads b from each map and
  // skips the one that has only c. An index beyond the end, a negative one or a word matches
  // nothing, while "+1" is read as 1. Empty segments are dropped.
  const Case cases[] = {
      {"a/b", {1, 2}},   {"a/[1]/b", {2}},  {"a/[3]/b", {}},    {"a/[x]/b", {}},   {"a/[-1]/b", {}},
      {"a/?/b", {1, 2}}, {"a/*/b", {1, 2}}, {"/a//b/", {1, 2}}, {"a/[+1]/b", {2}}, {"s/b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(d.FindInt(c.path), c.want) << c.path;
  EXPECT_EQ(d.FindString("[0]"), std::vector<std::string>{"key"});  // a key at a map
  EXPECT_EQ(d.FindOneString("missing"), "");
  EXPECT_EQ(d.FindOneInt("a/b"), 1u);
  EXPECT_TRUE(d.FindOneOpaque("missing").is_null());
  // The path matches, but its values are numbers, and a match of the wrong type counts as none.
  EXPECT_FALSE(d.FindOneDict("a/b").has_value());
  ASSERT_TRUE(d.FindOneList("a").has_value());
  EXPECT_EQ(d.FindOneList("a")->size(), 3u);

  // The empty path is the root itself.
  for (const char* root : {"", "/"}) {
    ASSERT_EQ(d.FindDict(root).size(), 1u);
    EXPECT_EQ(d.FindDict(root)[0], d);
    EXPECT_TRUE(d.FindString(root).empty());
  }
}

TEST(PathQuery, RecursiveDescent) {
  Dict d = parse(R"({"x": {"id": "one", "y": {"id": "two"}}, "flag": false})");
  // "*" stands for zero or more levels, so the id directly in x is found as well as the one in y.
  EXPECT_EQ(sorted(d.FindString("*/id")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sorted(d.FindString("x/*")), (std::vector<std::string>{"one", "two"}));
  auto maps = d.FindDict("x/*");
  ASSERT_EQ(maps.size(), 2u);
  // Each container comes after its contents: {id: two} first, then x itself.
  EXPECT_EQ(maps[0].size(), 1u);
  EXPECT_EQ(maps[1].size(), 2u);
  // The four are both id strings, the map y and x itself.
  EXPECT_EQ(d.FindOpaque("x/*").size(), 4u);
  EXPECT_EQ(d.FindBool("*/flag"), std::vector<bool>{false});
  // Null is a value too.
  EXPECT_EQ(parse(R"({"n": null})").FindOpaque("n").size(), 1u);
}

TEST(PathQuery, ExpansionDecodesPackedJSON) {
  Dict d =
      parse(R"({"Message": "{\"Records\": [{\"k\": \"v\", \"n\": 3.9, \"big\": 9007199254740993}]}",
                     "Digit": "3", "Broken": "{not json"})");
  EXPECT_EQ(d.ExpandableFindString("Message/Records/k"), std::vector<std::string>{"v"});
  EXPECT_TRUE(d.FindString("Message/Records/k").empty());
  // Expansion happens only to go further down. A path that ends at the packed string returns its
  // text unchanged.
  EXPECT_EQ(d.ExpandableFindOneString("Message"), d.GetString("Message").first);
  EXPECT_EQ(d.FindOneString("Message"), d.GetString("Message").first);
  // A string that does not decode ends that branch without an error.
  EXPECT_TRUE(d.ExpandableFindString("Broken/x").empty());

  auto ints = MakeExpandableExtractorForInt("Message/Records/n", true);
  EXPECT_EQ(ints(d), std::vector<uint64_t>{3});
  // 2^53+1 would be rounded by a double, so packed numbers must keep their kind too.
  EXPECT_EQ(MakeExpandableExtractorForInt("Message/Records/big", true)(d),
            std::vector<uint64_t>{9007199254740993u});
  // The text "3" is valid JSON, yet at the end of a path it stays a string and is not read as a
  // number.
  EXPECT_TRUE(MakeExpandableExtractorForInt("Digit", true)(d).empty());
  // One extractor serves many Dicts.
  Dict other = parse(R"({"Message": "{\"Records\": [{\"n\": 1}, {\"n\": 2}]}"})");
  EXPECT_EQ(ints(other), (std::vector<uint64_t>{1, 2}));
}

// Nesting that a hostile document can reach: deep containers, and JSON packed into strings
// inside strings, walked with "*" and expansion. The walk must end, and find what lies within
// its depth.
TEST(PathQuery, SurvivesHostileNesting) {
  std::string deep;
  // Builds 999 maps, one inside the other, around a single string.
  for (int i = 0; i < 999; ++i) deep += R"({"k":)";
  deep += R"("leaf")";
  for (int i = 0; i < 999; ++i) deep += "}";
  Dict d = parse(deep);
  EXPECT_EQ(d.FindString("*/k"), std::vector<std::string>{"leaf"});
  // The 999 maps and the leaf make 1000 values.
  EXPECT_EQ(d.FindOpaque("*").size(), 1000u);
  EXPECT_EQ(d.FindString("*/*").size(), 999u);  // the leaf, once below each map

  std::string lists(999, '[');
  lists += "1" + std::string(999, ']');
  Dict l = parse(R"({"l": )" + lists + "}");
  // No map lies inside the lists, so nothing can match; what counts is that the walk ends.
  EXPECT_EQ(l.FindInt("l/x/*/y"), std::vector<uint64_t>{});
  EXPECT_EQ(l.FindInt("*"), std::vector<uint64_t>{1});

  // Each level holds the JSON text of the next as a string.
  std::string packed = R"({"k": "leaf"})";
  // Twelve rounds of quoting around the innermost map give 13 levels of "k", so the leaf needs a
  // path of 13 segments. The path built below has 14, and cutting its last two characters removes
  // one "/k".
  for (int level = 0; level < 12; ++level) {
    std::string quoted;
    base::AppendJSONString(quoted, packed);
    packed = R"({"k": )" + quoted + "}";
  }
  Dict p = parse(packed);
  std::string path = "k";
  for (int level = 0; level < 13; ++level) path += "/k";
  EXPECT_TRUE(p.ExpandableFindString(path).empty());  // one step past the leaf
  path.resize(path.size() - 2);
  EXPECT_EQ(p.ExpandableFindString(path), std::vector<std::string>{"leaf"});
  EXPECT_FALSE(MakeExpandableExtractorForString("*/k/*/k", true)(p).empty());

  // A packed document that is itself deep counts towards the same bound as the containers
  // around it.
  std::string inner;
  base::AppendJSONString(inner, deep);
  Dict shallow = parse(R"({"m": )" + inner + "}");
  // The map holding "m" and the 999 packed ones make 1000 levels, which is still within the bound.
  EXPECT_EQ(shallow.ExpandableFindString("m/*/k"), std::vector<std::string>{"leaf"});
  std::string around, outerPath;
  for (int i = 0; i < 10; ++i) {
    around += R"({"a":)";
    outerPath += "a/";
  }
  // Ten more maps outside bring the total to 1010, past the bound. The outer text itself is only
  // 11 levels deep and parses normally.
  Dict tooDeep = parse(around + R"({"m": )" + inner + "}" + std::string(10, '}'));
  // The first packed map lies near the top, yet even it is not found: packed text that would pass
  // the bound is rejected as a whole and not read down to the limit.
  EXPECT_TRUE(MakeExpandableExtractorForDict(outerPath + "m/k", true)(tooDeep).empty());
  EXPECT_TRUE(MakeExpandableExtractorForString(outerPath + "m/*/k", true)(tooDeep).empty());
}

}  // namespace
}  // namespace utils
