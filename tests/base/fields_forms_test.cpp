// Per-field modes and a record's own forms per format and direction.
#include <gtest/gtest.h>

#include <limits>

#include "base/fields.h"
#include "base/strings.h"
#include "base/yaml.h"

namespace forms {

// A document with a key that is read and never written, and optional switches.
struct Doc {
  std::int64_t Version = 0;
  std::vector<std::string> Includes;
  std::optional<bool> Enabled;
  std::optional<std::int64_t> Limit;
  std::optional<std::vector<std::string>> Tags;  // absent writes null, empty writes []
  std::vector<std::string> Plain;
  bool Replace = false;
};

// Read from the platform with tags as one comma-joined text; documents hold a list.
struct Key {
  std::string ID;
  std::vector<std::string> Tags;
};

// Its YAML goes through its JSON form, as free-form YAML is read.
struct Output {
  std::string Name;
  std::uint64_t Port = 0;
};

// Written as an array of its names.
struct TagSet {
  std::vector<std::string> Names;
};

struct Wide {
  std::int64_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
};

struct Holder {
  std::map<std::string, Key> Keys;
  std::vector<TagSet> Sets;
  Output Out;
};

}  // namespace forms

template <>
inline constexpr auto base::kFields<forms::Doc> =
    base::Fields(base::Field("version", &forms::Doc::Version),
                 base::Field("include", &forms::Doc::Includes).ReadOnly(),
                 base::Field("enabled", &forms::Doc::Enabled).OmitEmpty(),
                 base::Field("limit", &forms::Doc::Limit).OmitEmpty(),
                 base::Field("tags", &forms::Doc::Tags), base::Field("plain", &forms::Doc::Plain),
                 base::Field("is_replace", &forms::Doc::Replace).Quoted());

template <>
inline constexpr auto base::kFields<forms::Key> = base::Fields(
    base::Field("iid", &forms::Key::ID).OmitEmpty(), base::Field("tags", &forms::Key::Tags));

template <>
struct base::RecordForms<forms::Key> {
  static Expected<void> ReadJSON(const Value& in, forms::Key& k, ReadContext& c) {
    Value copy = in;
    if (copy.is_object()) {
      if (auto* tags = copy.get_object().if_contains("tags"); tags && tags->is_string()) {
        Array list;
        for (std::string_view t : base::Split(tags->get_string(), ",")) list.emplace_back(t);
        *tags = std::move(list);
      }
    }
    return ReadPlain(copy, k, c);
  }
};

template <>
inline constexpr auto base::kFields<forms::Output> =
    base::Fields(base::Field("name", &forms::Output::Name),
                 base::Field("port", &forms::Output::Port).OmitEmpty());

template <>
struct base::RecordForms<forms::Output> {
  static Expected<void> ReadYAML(const YAMLNode& in, forms::Output& o, ReadContext& c) {
    return ReadPlain(YAMLToValue(in), o, c);
  }
};

template <>
inline constexpr auto base::kFields<forms::TagSet> =
    base::Fields(base::Field("names", &forms::TagSet::Names));

template <>
struct base::RecordForms<forms::TagSet> {
  static Value WriteJSON(const forms::TagSet& t, const WriteOptions& o) {
    return WritePlain(t, o).get_object().at("names");
  }
  static Expected<void> ReadJSON(const Value& in, forms::TagSet& t, ReadContext& c) {
    return ReadPlain(Value(Object{{"names", in}}), t, c);
  }
};

template <>
inline constexpr auto base::kFields<forms::Wide> = base::Fields(base::Field("i", &forms::Wide::I),
                                                                base::Field("u", &forms::Wide::U),
                                                                base::Field("d", &forms::Wide::D));

template <>
inline constexpr auto base::kFields<forms::Holder> = base::Fields(
    base::Field("keys", &forms::Holder::Keys), base::Field("sets", &forms::Holder::Sets),
    base::Field("out", &forms::Holder::Out));

namespace base {
namespace {

TEST(FieldModes, ReadOnlyIsReadAndNeverWritten) {
  forms::Doc d;
  ASSERT_TRUE(FromJSON(R"({"version":3,"include":["a.yaml","b.yaml"]})", d));
  EXPECT_EQ(d.Includes, (std::vector<std::string>{"a.yaml", "b.yaml"}));
  ASSERT_TRUE(FromYAML("version: 3\ninclude:\n  - c.yaml\n", d));
  EXPECT_EQ(d.Includes, std::vector<std::string>{"c.yaml"});
  EXPECT_EQ(ToJSON(d), R"({"version":3,"tags":null,"plain":[],"is_replace":"false"})");
  EXPECT_EQ(ToYAML(d), "version: 3\ntags: null\nplain: []\nis_replace: \"false\"\n");
}

TEST(FieldModes, AbsentDiffersFromFalseZeroAndEmpty) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (
      const Case& c : {
          Case{R"({})", R"({"version":0,"tags":null,"plain":[],"is_replace":"false"})"},
          Case{
              R"({"enabled":false,"limit":0,"tags":[]})",
              R"({"version":0,"enabled":false,"limit":0,"tags":[],"plain":[],"is_replace":"false"})"},
          Case{
              R"({"enabled":true,"limit":-1,"tags":["a"],"plain":null})",
              R"({"version":0,"enabled":true,"limit":-1,"tags":["a"],"plain":[],"is_replace":"false"})"},
          Case{R"({"enabled":null,"tags":null,"is_replace":"true"})",
               R"({"version":0,"tags":null,"plain":[],"is_replace":"true"})"},
          Case{R"({"is_replace":true})",
               R"({"version":0,"tags":null,"plain":[],"is_replace":"true"})"},
      }) {
    forms::Doc d;
    ASSERT_TRUE(FromJSON(c.in, d)) << c.in;
    EXPECT_EQ(ToJSON(d), c.out) << c.in;
    // YAML keeps the same distinctions.
    forms::Doc y;
    ASSERT_TRUE(FromYAML(ToYAML(d), y)) << ToYAML(d);
    EXPECT_EQ(ToJSON(y), c.out) << ToYAML(d);
  }
  // Null onto a set optional empties it; an absent key leaves it.
  forms::Doc d;
  ASSERT_TRUE(FromJSON(R"({"enabled":false,"tags":[]})", d));
  ASSERT_TRUE(FromJSON(R"({"tags":null})", d));
  EXPECT_EQ(d.Enabled, false);
  EXPECT_FALSE(d.Tags.has_value());
  // A quoted field refuses text that is no boolean.
  EXPECT_FALSE(FromJSON(R"({"is_replace":"maybe"})", d));
}

TEST(RecordForms, EachFormatAndDirectionHasItsOwn) {
  forms::Holder h;
  // JSON in the platform's form: tags joined by commas, and the array form of a tag set.
  ASSERT_TRUE(FromJSON(R"({"keys":{"k":{"iid":"1","tags":"a,b"}},"sets":[["x","y"]],)"
                       R"("out":{"name":"o","port":514}})",
                       h));
  EXPECT_EQ(h.Keys.at("k").Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(h.Sets.size(), 1u);
  EXPECT_EQ(h.Sets[0].Names, (std::vector<std::string>{"x", "y"}));
  // Written out, the key uses its table; the tag set its own array form in JSON only.
  EXPECT_EQ(ToJSON(h), R"({"keys":{"k":{"iid":"1","tags":["a","b"]}},"sets":[["x","y"]],)"
                       R"("out":{"name":"o","port":514}})");
  const std::string yaml = ToYAML(h);
  EXPECT_EQ(yaml,
            "keys:\n  k:\n    iid: \"1\"\n    tags:\n      - a\n      - b\n"
            "sets:\n  - names:\n      - x\n      - \"y\"\n"
            "out:\n  name: o\n  port: 514\n");
  // YAML is read by the key's table, never through its JSON reader: a list of tags loads.
  forms::Holder back;
  ASSERT_TRUE(FromYAML(yaml, back));
  EXPECT_EQ(ToJSON(back), ToJSON(h));
  // The output reads YAML through its JSON form, so a plain number is no text there.
  auto bad = FromYAML("out:\n  name: 123\n", back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("out.name"), std::string::npos) << bad.error().Text();
}

TEST(CanonicalJSON, ExactIntegersSortedMapsAndWholeDoubles) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{R"({"b":1,"a":{"d":2,"c":[3,{"f":1,"e":0}]}})",
                R"({"a":{"c":[3,{"e":0,"f":1}],"d":2},"b":1})"},
           Case{"9007199254740993", "9007199254740993"},
           Case{"-9223372036854775808", "-9223372036854775808"},
           Case{"18446744073709551615", "18446744073709551615"},
           Case{"5.0", "5"},
           Case{"-2.50", "-2.5"},
           Case{"1e2", "100"},
       }) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(WriteJSON(*v), c.out) << c.in;
  }
  // Through a record: declaration order, exact 64-bit members.
  forms::Wide d;
  ASSERT_TRUE(FromJSON(R"({"u":18446744073709551615,"i":-9223372036854775807,"d":5.0})", d));
  EXPECT_EQ(ToJSON(d), R"({"i":-9223372036854775807,"u":18446744073709551615,"d":5})");
}

}  // namespace
}  // namespace base
