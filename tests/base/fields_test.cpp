#include "base/fields.h"

#include <gtest/gtest.h>

#include "base/yaml.h"

namespace demo {

struct ProxyOptions {
  std::string URL;
  std::string Password;
  base::Duration ConnectTimeout{};
};

struct General {
  std::int64_t Healthcheck = 0;
};

struct Config {
  General Gen;
  std::string Name;
  std::int32_t Port = 0;
  std::uint16_t Small = 0;
  float Ratio = 0;
  bool Flag = false;
  ProxyOptions Proxy;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Headers;
  std::optional<std::vector<int>> Maybe;
  std::optional<std::string> Opt;
  std::vector<demo::ProxyOptions> Proxies;
  base::Value Extra;
  base::Object Transform;
  std::uint64_t Count = 0;
  bool RenameOnly = false;
  std::string Note;  // written only in JSON
};

// Accepts the boolean also as one of the usual words, as configurations written by hand do.
base::Expected<void> readBoolOrText(const base::Value& in, bool& into, base::ReadContext& c) {
  if (in.is_string()) {
    const std::string_view s = in.get_string();
    if (s == "true" || s == "1") return into = true, base::Expected<void>();
    if (s == "false" || s == "0") return into = false, base::Expected<void>();
    return c.Fail("not a boolean");
  }
  return base::ReadPlain(in, into, c);
}

base::Value writeUpper(const std::string& s, const base::WriteOptions&) {
  std::string up = s;
  for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return base::Value(up);
}

enum class Level { kLow, kHigh };

struct Alert {
  demo::Level Level = demo::Level::kLow;
  std::vector<demo::Level> History;
};

}  // namespace demo

// A type with its own codec: written as a word, read from one.
template <>
struct base::Codec<demo::Level> {
  static constexpr std::string_view kName = "level";
  static Value Write(const demo::Level& l, const WriteOptions&) {
    return Value(l == demo::Level::kHigh ? "high" : "low");
  }
  static Expected<void> fromText(std::string_view s, demo::Level& l, ReadContext& c) {
    if (s == "high") return l = demo::Level::kHigh, Expected<void>();
    if (s == "low") return l = demo::Level::kLow, Expected<void>();
    return c.Fail("expected low or high");
  }
  static Expected<void> ReadJSON(const Value& in, demo::Level& l, ReadContext& c) {
    if (!in.is_string()) return c.TypeMismatch("level", KindName(in));
    return fromText(in.get_string(), l, c);
  }
  static Expected<void> ReadYAML(const YAMLNode& in, demo::Level& l, ReadContext& c) {
    return fromText(in.Text, l, c);
  }
  static bool IsEmpty(const demo::Level& l) { return l == demo::Level::kLow; }
};

template <>
inline constexpr auto base::kFields<demo::Alert> =
    base::Fields(base::Field("level", &demo::Alert::Level).OmitEmpty(),
                 base::Field("history", &demo::Alert::History));

template <>
inline constexpr auto base::kFields<demo::ProxyOptions> =
    base::Fields(base::Field("url", &demo::ProxyOptions::URL).OmitEmpty(),
                 base::Field("password", &demo::ProxyOptions::Password).OmitEmpty().Secret(),
                 base::Field("connect_timeout", &demo::ProxyOptions::ConnectTimeout).OmitEmpty());

template <>
inline constexpr auto base::kFields<demo::General> =
    base::Fields(base::Field("healthcheck", &demo::General::Healthcheck));

template <>
inline constexpr auto base::kFields<demo::Config> = base::Fields(
    base::Field("", &demo::Config::Gen).Inline(),
    base::Field("name", &demo::Config::Name).WriteWith(base::Format::kYAML, &demo::writeUpper),
    base::Field("port", &demo::Config::Port).OmitEmpty(),
    base::Field("small", &demo::Config::Small).OmitEmpty(),
    base::Field("ratio", &demo::Config::Ratio).OmitEmpty(),
    base::Field("flag", &demo::Config::Flag).OmitEmpty(),
    base::Field("proxy", &demo::Config::Proxy).OmitEmpty(base::Format::kYAML),
    base::Field("tags", &demo::Config::Tags).OmitEmpty(),
    base::Field("headers", &demo::Config::Headers).OmitEmpty().Secret(),
    base::Field("maybe", &demo::Config::Maybe), base::Field("opt", &demo::Config::Opt).OmitEmpty(),
    base::Field("proxies", &demo::Config::Proxies).OmitEmpty(),
    base::Field("extra", &demo::Config::Extra).OmitEmpty(),
    base::Field("transform", &demo::Config::Transform).OmitEmpty(),
    base::Field("count", &demo::Config::Count).OmitEmpty().Quoted(),
    base::Field("rename_only", &demo::Config::RenameOnly)
        .OmitEmpty()
        .ReadJSONWith(&demo::readBoolOrText),
    base::Field("note", &demo::Config::Note).OmitEmpty(base::Format::kYAML).Unlisted());

namespace base {
namespace {

using demo::Config;

TEST(Fields, EmptyRecordWritesOnlyWhatIsNotOmitted) {
  Config c;
  EXPECT_EQ(ToJSON(c), R"({"healthcheck":0,"name":"","proxy":{},"maybe":null,"note":""})");
  EXPECT_EQ(ToYAML(c), "healthcheck: 0\nname: \"\"\nmaybe: null\n");
}

TEST(Fields, RoundTripsEveryKind) {
  Config c;
  c.Gen.Healthcheck = 8080;
  c.Name = "a<b";
  c.Port = -5;
  c.Small = 65535;
  c.Ratio = 0.1f;
  c.Flag = true;
  c.Proxy = {"http://p:3128", "pw", std::chrono::seconds(10)};
  c.Tags = {"x", "y"};
  c.Headers = {{"b", "2"}, {"a", "1"}};
  c.Maybe = std::vector<int>{};
  c.Opt = "";
  c.Proxies = {{"u1", "", {}}, {"u2", "p2", {}}};
  c.Extra = Value(Array{1, "two", Object{{"z", 2}, {"a", 1}}});
  c.Transform = Object{{"k", true}, {"a", false}};
  c.Count = 18446744073709551615ull;
  c.RenameOnly = true;
  const std::string json = ToJSON(c);
  // Records keep their field order; maps, typed or free-form, are sorted.
  EXPECT_EQ(json, R"({"healthcheck":8080,"name":"a\u003cb","port":-5,"small":65535,"ratio":0.1,)"
                  R"("flag":true,"proxy":{"url":"http://p:3128","password":"pw",)"
                  R"("connect_timeout":10000000000},"tags":["x","y"],"headers":{"a":"1","b":"2"},)"
                  R"("maybe":[],"opt":"","proxies":[{"url":"u1"},{"url":"u2","password":"p2"}],)"
                  R"("extra":[1,"two",{"a":1,"z":2}],"transform":{"a":false,"k":true},)"
                  R"("count":"18446744073709551615","rename_only":true,"note":""})");
  Config back;
  ASSERT_TRUE(FromJSON(json, back));
  EXPECT_EQ(ToJSON(back), json);

  Config fromYAML;
  const std::string yaml = ToYAML(c);
  auto r = FromYAML(yaml, fromYAML);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << yaml;
  fromYAML.Name = c.Name;  // written upper-case by its own YAML writer
  EXPECT_EQ(ToJSON(fromYAML), json) << yaml;
}

TEST(Fields, DecodesOntoAnExistingRecord) {
  Config c;
  c.Name = "kept";
  c.Port = 1;
  c.Tags = {"old", "older", "oldest"};
  c.Headers = {{"a", "1"}};
  c.Opt = "set";
  ASSERT_TRUE(FromJSON(R"({"PORT":2,"port":3,"Tags":["new"],"headers":{"b":"2"},"opt":null,)"
                       R"("unknown":{"deep":[1]},"HealthCheck":7})",
                       c));
  EXPECT_EQ(c.Name, "kept");
  EXPECT_EQ(c.Port, 3);  // both keys apply, in document order
  EXPECT_EQ(c.Tags, std::vector<std::string>{"new"});
  EXPECT_EQ(c.Headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(c.Opt.has_value());
  EXPECT_EQ(c.Gen.Healthcheck, 7);  // inline members are matched at this level
  ASSERT_TRUE(FromJSON(R"({"tags":[null,"x"],"small":null})", c));
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"", "x"}));
}

TEST(Fields, WrongKindsNameTheKeyAndTheType) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port":"abc"})", "json: port: expected int32, got string"},
      {R"({"small":70000})", "json: small: number does not fit uint16"},
      {R"({"small":-1})", "json: small: must not be negative (uint16)"},
      {R"({"port":1.5})", "json: port: number does not fit int32"},
      {R"({"tags":["a",2]})", "json: tags[1]: expected string, got number"},
      {R"({"tags":"a"})", "json: tags: expected []string, got string"},
      {R"({"proxy":{"connect_timeout":"10s"}})",
       "json: proxy.connect_timeout: expected duration, got string"},
      {R"({"proxies":[{},{"url":true}]})", "json: proxies[1].url: expected string, got bool"},
      {R"({"flag":"true"})", "json: flag: expected bool, got string"},
      {R"({"rename_only":"yes"})", "json: rename_only: not a boolean"},
      {R"({"transform":[1]})", "json: transform: expected object, got array"},
      {R"([1])", "json: expected object, got array"},
  };
  for (const auto& tc : cases) {
    Config c;
    auto r = FromJSON(tc.json, c);
    ASSERT_FALSE(r) << tc.json;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
  Config c;
  ASSERT_TRUE(FromJSON(R"({"rename_only":"true","count":"42","port":1e3})", c));
  EXPECT_TRUE(c.RenameOnly);
  EXPECT_EQ(c.Count, 42u);
  EXPECT_EQ(c.Port, 1000);
}

// A password given as a number, or any value of the wrong kind, must not come back in the
// error: the error reaches the console and the logs.
TEST(Fields, ErrorsNeverRepeatTheValue) {
  const char* json[] = {
      R"({"proxy":{"password":98765432}})",
      R"({"proxy":{"password":-98765432}})",
      R"({"proxy":{"password":98765432.5}})",
      R"({"proxy":{"password":[98765432]}})",
      R"({"small":98765432})",
      R"({"small":-98765432})",
      R"({"port":98765432.5})",
      R"({"ratio":9.8765432e300})",
      R"({"tags":[98765432]})",
      R"({"headers":{"a":98765432}})",
  };
  for (const char* text : json) {
    Config c;
    auto r = FromJSON(text, c);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text().find("98765432"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("8765"), std::string::npos) << r.error().Text();
  }
  const char* yaml[] = {
      "small: '98765432'", "small: 98765432", "small: -98765432",
      "flag: s98765432",   "port: s98765432", "proxy: {connect_timeout: s98765432}",
      "tags: s98765432",
  };
  for (const char* text : yaml) {
    Config c;
    auto r = FromYAML(text, c);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text().find("8765"), std::string::npos) << r.error().Text();
  }
}

TEST(Fields, MaskingHidesSecretsAlsoInsideListsAndMaps) {
  Config c;
  c.Proxy.Password = "hunter2";
  c.Proxy.URL = "http://proxy";
  c.Headers = {{"Authorization", "Bearer abc"}};
  c.Proxies = {{"u1", "p1", {}}, {"u2", "", {}}};
  ASSERT_TRUE(FromJSON(R"({"extra":{"nested":[{"token":"t0k","x":1}],"api_key":5}})", c));
  const std::string yaml = ToYAML(c, true);
  for (const char* secret : {"hunter2", "Bearer abc", "p1", "t0k", ": 5"}) {
    EXPECT_EQ(yaml.find(secret), std::string::npos) << secret << " in\n" << yaml;
  }
  EXPECT_NE(yaml.find("url: http://proxy"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Authorization: \"********\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("x: 1"), std::string::npos) << yaml;
  // An empty secret stays empty, so that "not set" is visible.
  EXPECT_EQ(yaml.find("- url: u2\n    password"), std::string::npos) << yaml;
  EXPECT_NE(ToYAML(c).find("hunter2"), std::string::npos);
}

// A URL's login is masked wherever the URL sits: a text field, a list, a map, free-form JSON,
// and a field written by its own writer.
TEST(Fields, MaskingHidesTheLoginOfEveryURL) {
  Config c;
  c.Proxy.URL = "http://admin:pw1@proxy:3128/p@th";
  // A password may hold "/", "?" or "#" unescaped: the login still ends at its last "@".
  c.Tags = {"https://tok2@h/", "no://@login", "plain@text", "http://u:pw7/x?y#z@h:1/p",
            "https://h:9/x?to=a@b"};
  c.Opt = "wss://u:pw3@h:1/x?a=@b";
  c.Name = "http://u:pw4@h";  // written upper-case by its own YAML writer
  ASSERT_TRUE(
      FromJSON(R"({"extra":{"url":"http://u:pw5@h"},"transform":{"k":["http://pw6@h"]}})", c));
  for (const Format fmt : {Format::kJSON, Format::kYAML}) {
    const std::string out = WriteJSON(ToValue(c, WriteOptions{.Fmt = fmt, .Mask = true}));
    for (const char* secret : {"admin", "pw1", "tok2", "pw3", "PW4", "pw5", "pw6", "pw7"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
    EXPECT_NE(out.find("http://********@proxy:3128/p@th"), std::string::npos) << out;
    EXPECT_NE(out.find("wss://********@h:1/x?a=@b"), std::string::npos) << out;
    EXPECT_NE(out.find("http://********@h:1/p"), std::string::npos) << out;
    EXPECT_NE(out.find("https://h:9/x?to=a@b"), std::string::npos) << out;
    EXPECT_NE(out.find("\"no://@login\",\"plain@text\""), std::string::npos) << out;
  }
  EXPECT_NE(ToJSON(c).find("admin:pw1@"), std::string::npos);  // only printing masks
}

TEST(Fields, DescriptionWalk) {
  const TypeInfo& t = TypeOf<Config>();
  ASSERT_EQ(t.Kind, TypeKind::kRecord);
  std::vector<std::string> seen;
  for (const FieldDesc* f : t.Record->Fields)
    seen.push_back(std::string(f->Key) + ":" + TypeName(*f->Type));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      ":record", "name:string", "port:int32", "small:uint16", "ratio:float32",
                      "flag:bool", "proxy:record", "tags:[]string", "headers:map[string]string",
                      "maybe:[]int32", "opt:string", "proxies:[]record", "extra:any",
                      "transform:object", "count:uint64", "rename_only:bool", "note:string"}));
  EXPECT_TRUE(t.Record->Fields[0]->Has(kInline));
  EXPECT_EQ(t.Record->Fields[9]->Type->Kind, TypeKind::kOptional);
  EXPECT_TRUE(t.Record->Fields.back()->Has(kUnlisted));
}

TEST(Fields, CustomCodecs) {
  demo::Alert a;
  EXPECT_EQ(ToJSON(a), R"({"history":[]})");
  ASSERT_TRUE(FromJSON(R"({"level":"high","history":["low","high"]})", a));
  EXPECT_EQ(ToJSON(a), R"({"level":"high","history":["low","high"]})");
  demo::Alert y;
  ASSERT_TRUE(FromYAML(ToYAML(a), y));
  EXPECT_EQ(ToJSON(y), ToJSON(a));
  auto bad = FromJSON(R"({"history":["low","mid"]})", a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: history[1]: expected low or high");
}

TEST(Fields, ListKeysForTheUsageListing) {
  std::vector<std::string> keys;
  for (const auto& k : ListKeys(TypeOf<Config>(), "x")) keys.push_back(k.Path);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "x.healthcheck", "x.name", "x.port", "x.small", "x.ratio", "x.flag", "x.proxy.url",
                "x.proxy.password", "x.proxy.connect_timeout", "x.tags", "x.headers", "x.maybe",
                "x.opt", "x.proxies", "x.extra", "x.transform", "x.count", "x.rename_only"}));
}

}  // namespace
}  // namespace base
