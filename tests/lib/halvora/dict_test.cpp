/*
 * Checks how JSON and YAML text becomes a Dict or List, how those move into and out of records,
 * how a value is flattened into form values, and how errors render and are found by type. Parse
 * results come wrapped twice: the outer layer tells whether the text was acceptable, the inner one
 * whether it held a value, so tests assert the outer layer before unwrapping with **. Two local
 * records carry the conversion tests. Their field tables specialize a template of another
 * namespace, so halvora is closed and reopened around them.
 */
#include "lib/halvora/dict.h"

#include <gtest/gtest.h>

#include "lib/halvora/errors.h"
#include "lib/halvora/rest_request.h"

namespace halvora {
namespace {

TEST(CleanJSON, NumbersBecomeExactIntegersOrDoubles) {
  auto d = UnmarshalCleanJSON(R"({"a":1,"b":-1,"c":1.5,"d":[2,{"e":3}],"f":12.0})");
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(d->has_value());
  const Dict& m = **d;
  EXPECT_TRUE(m.at("a").is_uint64());
  EXPECT_EQ(m.at("a").get_uint64(), 1u);
  EXPECT_TRUE(m.at("b").is_int64());
  EXPECT_EQ(m.at("b").get_int64(), -1);
  EXPECT_TRUE(m.at("c").is_double());
  // 12.0 is a whole number yet stays a double: the spelling decides, not the value.
  EXPECT_TRUE(m.at("f").is_double());
  const base::Array& list = m.at("d").get_array();
  // Cleaning reaches into lists and into objects inside lists.
  EXPECT_TRUE(list[0].is_uint64());
  EXPECT_TRUE(list[1].get_object().at("e").is_uint64());
}

TEST(CleanJSON, NumbersOutsideSixtyFourBitsBecomeDoublesInsteadOfFailing) {
  struct Case {
    const char* text;
    bool isUnsigned, isSigned, isDouble;
  };
  // Each limit is paired with its neighbour: 2^64-1 still fits unsigned and 2^64 does not, -2^63
  // still fits signed and one less does not. 1e3 equals 1000 but is written with an exponent, so
  // it is a double.
  const Case cases[] = {
      {R"({"n":18446744073709551615})", true, false, false},
      {R"({"n":18446744073709551616})", false, false, true},
      {R"({"n":-9223372036854775808})", false, true, false},
      {R"({"n":-9223372036854775809})", false, false, true},
      {R"({"n":1e3})", false, false, true},
  };
  for (const Case& c : cases) {
    auto d = UnmarshalCleanJSON(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    const base::Value& n = (**d).at("n");
    EXPECT_EQ(n.is_uint64(), c.isUnsigned) << c.text;
    EXPECT_EQ(n.is_int64(), c.isSigned) << c.text;
    EXPECT_EQ(n.is_double(), c.isDouble) << c.text;
  }
  // The kind alone would not reveal rounding; a trip through double would turn 2^64-1 into 2^64.
  EXPECT_EQ((**UnmarshalCleanJSON(R"({"n":18446744073709551615})")).at("n").get_uint64(),
            UINT64_MAX);
}

TEST(CleanJSON, NullIsAbsentAndOtherKindsFail) {
  auto null = UnmarshalCleanJSON("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  // A list is well-formed JSON but the wrong kind here, while the lone brace is a syntax error;
  // both land in the outer error, unlike null.
  EXPECT_FALSE(UnmarshalCleanJSON("[1]"));
  EXPECT_FALSE(UnmarshalCleanJSON("{"));
  auto list = UnmarshalCleanJSONList("[1,-2]");
  ASSERT_TRUE(list);
  EXPECT_TRUE((**list)[0].is_uint64());
  EXPECT_FALSE(UnmarshalCleanJSONList("{}"));
}

TEST(DictYAML, NestedKeysMustBeTextTopLevelKeysAreTakenAsText) {
  auto bad = DictFromYAML("a:\n  1: x\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported key type: int");
  // This key sits in a mapping inside a list, so the key check must descend through sequences too.
  auto badBool = DictFromYAML("a:\n  - true: x\n");
  ASSERT_FALSE(badBool);
  EXPECT_EQ(badBool.error().Text(), "unsupported key type: bool");

  // The top-level key 1 is accepted and looked up as the text "1"; the quoted "7" must stay text
  // although it looks like a number.
  auto good = DictFromYAML("1: one\nb:\n  c: 2\n  d: [1.5, \"7\", x]\n");
  ASSERT_TRUE(good) << good.error().Text();
  const Dict& d = **good;
  EXPECT_EQ(d.at("1").get_string(), "one");
  const base::Object& b = d.at("b").get_object();
  EXPECT_EQ(b.at("c").to_number<int64_t>(), 2);
  const base::Array& list = b.at("d").get_array();
  EXPECT_TRUE(list[0].is_double());
  EXPECT_TRUE(list[1].is_string());
  EXPECT_EQ(list[2].get_string(), "x");

  // An empty document behaves like JSON null: success without a value.
  auto empty = DictFromYAML("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

// Kept starts with a non-empty text so that a read which wrongly resets unmentioned fields shows
// up.
struct Target {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  std::string Kept = "unchanged";
  Dict Extra;
};

// A request body in which an absent map or list goes out as null, and an empty one as such.
struct Body {
  Dict Data;
  List Items;
};

}  // namespace
}  // namespace halvora

// An explicit specialization must be declared before anything uses it for this type, so both
// tables precede the tests that convert the records.
template <>
inline constexpr auto base::kFields<halvora::Body> = base::Fields(
    base::Field("data", &halvora::Body::Data), base::Field("items", &halvora::Body::Items));

template <>
inline constexpr auto base::kFields<halvora::Target> = base::Fields(
    base::Field("name", &halvora::Target::Name), base::Field("count", &halvora::Target::Count),
    base::Field("ratio", &halvora::Target::Ratio), base::Field("kept", &halvora::Target::Kept),
    base::Field("extra", &halvora::Target::Extra).OmitEmpty());

namespace halvora {
namespace {

TEST(DictStruct, UnMarshalToStructMatchesKeysAndKeepsOtherFields) {
  // NAME differs from the field's key in case only, "unknown" has no field, and "kept" is missing.
  // The big number is 2^53+1, which a double would round to 9007199254740992.
  auto d = UnmarshalCleanJSON(R"({"NAME":"x","count":7,"ratio":2,"unknown":true,
                                  "extra":{"big":9007199254740993}})");
  ASSERT_TRUE(d);
  Target t;
  ASSERT_TRUE(UnMarshalToStruct(**d, t));
  EXPECT_EQ(t.Name, "x");
  EXPECT_EQ(t.Count, 7);
  EXPECT_EQ(t.Ratio, 2.0);
  EXPECT_EQ(t.Kept, "unchanged");
  EXPECT_EQ(t.Extra.at("big").get_uint64(), 9007199254740993u);

  Dict wrongKind;
  wrongKind["count"] = "seven";
  EXPECT_FALSE(UnMarshalToStruct(wrongKind, t));

  Dict imported;
  // The stale key shows that importing replaces the dictionary's contents instead of merging into
  // them.
  imported["stale"] = 1;
  ASSERT_TRUE(ImportFromStruct(imported, t));
  EXPECT_FALSE(imported.contains("stale"));
  // Count is a signed field, but its value 7 is not negative, so it arrives as unsigned, just as
  // parsed JSON would.
  EXPECT_TRUE(imported.at("count").is_uint64());
  EXPECT_EQ(imported.at("name").get_string(), "x");
}

TEST(DictStruct, DictMembersOfRecordsReadFromYAMLAndJSON) {
  Target t;
  ASSERT_TRUE(base::FromYAML("name: y\nextra:\n  n: 3\n  m:\n    k: v\n", t));
  EXPECT_EQ(t.Name, "y");
  EXPECT_EQ(t.Extra.at("n").to_number<int64_t>(), 3);
  EXPECT_EQ(t.Extra.at("m").get_object().at("k").get_string(), "v");
  // The rule on nested keys also holds beneath a Dict member, with the same message.
  auto bad = base::FromYAML("extra:\n  m:\n    1: v\n", t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported key type: int");

  ASSERT_TRUE(base::FromJSON(R"({"extra":{"n":5}})", t));
  EXPECT_TRUE(t.Extra.at("n").is_uint64()) << "numbers of a Dict member are cleaned";
  EXPECT_FALSE(base::FromJSON(R"({"extra":[1]})", t));
}

TEST(DictStruct, AbsentDictAndListWriteNullAndDifferFromEmpty) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each input is read from JSON, written back, then taken through YAML and compared again, so
  // both formats must keep null apart from empty. The last case also shows keys leaving in sorted
  // order.
  for (const Case& c : {
           Case{R"({})", R"({"data":null,"items":null})"},
           Case{R"({"data":null,"items":null})", R"({"data":null,"items":null})"},
           Case{R"({"data":{},"items":[]})", R"({"data":{},"items":[]})"},
           Case{R"({"data":{"b":1,"a":2},"items":[0]})", R"({"data":{"a":2,"b":1},"items":[0]})"},
       }) {
    Body b;
    ASSERT_TRUE(base::FromJSON(c.in, b)) << c.in;
    EXPECT_EQ(base::ToJSON(b), c.out) << c.in;
    Body y;
    ASSERT_TRUE(base::FromYAML(base::ToYAML(b), y)) << base::ToYAML(b);
    EXPECT_EQ(base::ToJSON(y), c.out) << base::ToYAML(b);
  }
  // Null read onto a held value makes it absent again; a key not mentioned keeps it.
  Body b;
  ASSERT_TRUE(base::FromJSON(R"({"data":{},"items":[]})", b));
  ASSERT_TRUE(base::FromJSON(R"({"items":null})", b));
  EXPECT_EQ(base::ToJSON(b), R"({"data":{},"items":null})");
  Body made;
  made.Data = Dict::Empty();
  // Appending to an absent list makes it present, so it no longer goes out as null.
  made.Items.emplace_back(1);
  EXPECT_EQ(base::ToJSON(made), R"({"data":{},"items":[1]})");
  // Copies keep the distinction.
  const Body copy = b;
  EXPECT_EQ(base::ToJSON(copy), base::ToJSON(b));
}

TEST(StringKV, MembersBecomeFormValues) {
  auto d = UnmarshalCleanJSON(
      R"({"s":"x y","n":5,"f":1.5,"b":true,"z":null,"o":{"b":1,"a":"<"},
          "l":["a","b","c"],"nested":[{"k":"v","a":[1,2]},[3,"x"],null]})");
  ASSERT_TRUE(d);
  auto kv = getStringKV((**d).ToValue());
  ASSERT_TRUE(kv) << kv.error().Text();
  ASSERT_TRUE(kv->has_value());
  const URLValues& v = **kv;
  EXPECT_EQ(v.at("s"), std::vector<std::string>{"x y"});
  EXPECT_EQ(v.at("n"), std::vector<std::string>{"5"});
  EXPECT_EQ(v.at("f"), std::vector<std::string>{"1.5"});
  EXPECT_EQ(v.at("b"), std::vector<std::string>{"true"});
  EXPECT_EQ(v.at("z"), std::vector<std::string>{"<nil>"});
  // An object member becomes one JSON text with sorted keys and "<" escaped.
  EXPECT_EQ(v.at("o"), std::vector<std::string>{R"({"a":"\u003c","b":1})"});
  EXPECT_EQ(v.at("l"), (std::vector<std::string>{"a", "b", "c"}));
  // A list gives one value per element, and containers inside it are printed in bracket notation,
  // not as JSON.
  EXPECT_EQ(v.at("nested"), (std::vector<std::string>{"map[a:[1 2] k:v]", "[3 x]", "<nil>"}));
}

TEST(StringKV, EmptyOrNullGivesNothingAndAListFails) {
  auto empty = getStringKV(base::Value(base::Object{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  auto null = getStringKV(base::Value(nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  EXPECT_FALSE(getStringKV(base::Value(base::Array{1, 2})));
}

TEST(Errors, RenderWithTheirPrefixesAndAreFoundByType) {
  const base::Error hv = NewHVError(kClientMissingRequirements);
  EXPECT_EQ(hv.Text(), "halvora client: CLIENT_MISSING_REQUIREMENTS");
  ASSERT_NE(hv.As<hvError>(), nullptr);
  EXPECT_EQ(hv.As<hvError>()->Code, kClientMissingRequirements);

  // Wrapping must hide neither the typed error nor its status.
  const base::Error rest = base::Wrap(NewRESTError("404 Not Found: gone", 404), "wrapped");
  ASSERT_NE(rest.As<RESTError>(), nullptr);
  EXPECT_EQ(rest.As<RESTError>()->S, "404 Not Found: gone");
  EXPECT_EQ(rest.Status(), 404);
  EXPECT_EQ(rest.As<InvalidClientOptionsError>(), nullptr);

  // Both errors carry status 403, so only the message can tell them apart.
  EXPECT_TRUE(IsServiceNotRegisteredError(
      NewRESTError("403 Forbidden: org not registered to service", 403)));
  EXPECT_FALSE(IsServiceNotRegisteredError(NewRESTError("403 Forbidden: no", 403)));
}

}  // namespace
}  // namespace halvora
