/*
 * Checks how "key=value" strings are written into a nested record. The demo structs are the
 * target, and their base::kFields entries give the names that a dotted key is matched against. The
 * prefix is put before each key, so with "syslog" the entry "port=514" sets the port of the Syslog
 * record. Keys are checked and combined first, and the result is then decoded by field type, which
 * is why a malformed key leaves the record untouched and a later entry can replace an earlier one.
 */
#include "support/utils/parse_cli.h"

#include <gtest/gtest.h>

namespace demo {
struct Identity {
  std::string Oid;
};
struct Mapping {
  std::string EventTypePath;
  bool RenameOnly = false;
};
struct ClientOptions {
  // The type is qualified because the member has the same name. With the plain name, that name
  // would change its meaning within the class, which C++ does not allow.
  demo::Identity Identity;
  std::vector<Mapping> Mappings;
};
struct Syslog {
  demo::ClientOptions ClientOptions;
  std::uint16_t Port = 0;
  std::string Iface;
  std::vector<std::string> Tags;
  std::vector<std::int64_t> List;
  bool Flag = false;
  double Ratio = 0;
  base::Duration Timeout{};
  std::map<std::string, std::string> Labels;
  // Optional, so that a list that was not given differs from an empty one.
  std::optional<std::vector<std::string>> Maybe;
};
struct General {
  std::int64_t Healthcheck = 0;
  demo::Syslog Syslog;
};
struct Configuration {
  demo::General General;
  std::string SensorType;
};
}  // namespace demo

template <>
inline constexpr auto base::kFields<demo::Identity> =
    base::Fields(base::Field("oid", &demo::Identity::Oid));
template <>
inline constexpr auto base::kFields<demo::Mapping> =
    base::Fields(base::Field("event_type_path", &demo::Mapping::EventTypePath),
                 base::Field("rename_only", &demo::Mapping::RenameOnly));
template <>
inline constexpr auto base::kFields<demo::ClientOptions> =
    base::Fields(base::Field("identity", &demo::ClientOptions::Identity),
                 base::Field("mappings", &demo::ClientOptions::Mappings));
template <>
inline constexpr auto base::kFields<demo::Syslog> = base::Fields(
    base::Field("client_options", &demo::Syslog::ClientOptions),
    base::Field("port", &demo::Syslog::Port), base::Field("iface", &demo::Syslog::Iface),
    base::Field("tags", &demo::Syslog::Tags), base::Field("list", &demo::Syslog::List),
    base::Field("flag", &demo::Syslog::Flag), base::Field("ratio", &demo::Syslog::Ratio),
    base::Field("timeout", &demo::Syslog::Timeout), base::Field("labels", &demo::Syslog::Labels),
    base::Field("maybe", &demo::Syslog::Maybe));
template <>
inline constexpr auto base::kFields<demo::General> =
    base::Fields(base::Field("healthcheck", &demo::General::Healthcheck),
                 base::Field("syslog", &demo::General::Syslog));
// General is inlined under an empty name, so its fields sit at the top level: the path is
// "syslog.port", with no part for General itself.
template <>
inline constexpr auto base::kFields<demo::Configuration> =
    base::Fields(base::Field("", &demo::Configuration::General).Inline(),
                 base::Field("sensor_type", &demo::Configuration::SensorType));

namespace utils {
namespace {

using demo::Configuration;

// Parses into a record the caller owns. Fields that no entry names keep their value, so a test can
// call this repeatedly on the same record.
base::Expected<void> parse(Configuration& c, std::vector<std::string> args,
                           std::string_view prefix = "syslog") {
  return ParseCLI(prefix, args, c);
}

TEST(ParseCLI, TypesValuesByTheirFields) {
  Configuration c;
  c.General.Syslog.Iface = "kept";
  // The field decides the type: "0123" stays text for a string, while "1" and "T" are both true
  // for a bool. A key ends at the first equals sign, so the value of "event_type_path=a=b" is
  // "a=b". An entry without an equals sign and one whose name matches no field are passed over
  // without an error.
  auto r = parse(c, {"port=514", "client_options.identity.oid=0123", "flag=1", "ratio=+2.5e1",
                     "timeout=-5", "tags[2]=x", "client_options.mappings[1].event_type_path=a=b",
                     "client_options.mappings[1].rename_only=T", "labels.team=red", "maybe[0]=m",
                     "no_equals_sign", "unknown.deep=1"});
  ASSERT_TRUE(r) << r.error().Text();
  const demo::Syslog& s = c.General.Syslog;
  EXPECT_EQ(s.Port, 514);
  EXPECT_EQ(s.Iface, "kept");
  EXPECT_EQ(s.ClientOptions.Identity.Oid, "0123");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Ratio, 25);
  EXPECT_EQ(s.Timeout, base::Duration(-5));
  // Index 2 on an empty list makes three elements; the two before it get default values.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"", "", "x"}));
  ASSERT_EQ(s.ClientOptions.Mappings.size(), 2u);
  EXPECT_EQ(s.ClientOptions.Mappings[1].EventTypePath, "a=b");
  EXPECT_TRUE(s.ClientOptions.Mappings[1].RenameOnly);
  EXPECT_EQ(s.Labels.at("team"), "red");
  ASSERT_TRUE(s.Maybe.has_value());
  EXPECT_EQ(*s.Maybe, std::vector<std::string>{"m"});
  // Below a map everything is typed without a field: "1" becomes a number, not text.
  auto bad = parse(c, {"labels.team=1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: syslog.labels.team: expected string, got number");
}

TEST(ParseCLI, LaterEntriesAndCaseInsensitiveNamesApply) {
  Configuration c;
  // The environment's upper-case names match case-insensitively when decoded.
  ASSERT_TRUE(parse(c, {"port=1", "port=2", "PATH=/usr/bin", "HOME=/root"}));
  EXPECT_EQ(c.General.Syslog.Port, 2);
  ASSERT_TRUE(parse(c, {"PORT=514"}));
  EXPECT_EQ(c.General.Syslog.Port, 514);
  ASSERT_TRUE(parse(c, {"=x"}));  // the empty key names no field
  Configuration top;
  // With an empty prefix, keys start at the root of the record.
  auto r = ParseCLI("", std::vector<std::string>{"healthcheck=9"}, top);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(top.General.Healthcheck, 9);
}

TEST(ParseCLI, Failures) {
  struct Case {
    std::vector<std::string> args;
    // Texts starting with "json:" come from fitting a value to its field and give the full path
    // with the prefix. The others come from the key itself and quote it as written. An index of
    // twenty digits counts as out of range, not as malformed, although it exceeds 64 bits. A
    // collision arises when an earlier entry gave a name a plain value and a later one needs it to
    // hold fields or elements.
    const char* error;
  } cases[] = {
      {{"port=abc"}, "json: syslog.port: expected uint16, got string"},
      {{"port=70000"}, "json: syslog.port: number does not fit uint16"},
      {{"port=-1"}, "json: syslog.port: must not be negative (uint16)"},
      {{"port="}, "json: syslog.port: expected uint16, got string"},
      {{"tags=x"}, "json: syslog.tags: expected []string, got string"},
      {{"list[10001]=1"}, "list[10001]: list index 10001 out of range (max 10000)"},
      {{"list[99999999999999999999]=1"},
       "list[99999999999999999999]: list index 99999999999999999999 out of range (max 10000)"},
      {{"list[-1]=1"}, "list[-1]: invalid list index in \"list[-1]\""},
      {{"list[1]x=1"}, "list[1]x: invalid list index in \"list[1]x\""},
      {{"a=1", "a.b=2"}, "namespace collision: a"},
      {{"k[0]=y", "k[0].name=x"}, "namespace collision: k[0]"},
      {{"a=1", "a[0]=2"}, "namespace collision: a[0]"},
  };
  for (const auto& tc : cases) {
    // A new record for each case, so nothing carries over from the one before.
    Configuration c;
    auto r = parse(c, tc.args);
    ASSERT_FALSE(r) << tc.args[0];
    EXPECT_EQ(r.error().Text(), tc.error);
  }
}

TEST(ParseCLI, ReplacementsAndAcceptedEdges) {
  Configuration c;
  // The highest index accepted; counting from 0, it makes 10001 elements.
  ASSERT_TRUE(parse(c, {"list[10000]=1"}));
  EXPECT_EQ(c.General.Syslog.List.size(), 10001u);
  EXPECT_EQ(c.General.Syslog.List.back(), 1);
  // A later plain value replaces what earlier strings built, maps and lists included.
  Configuration d;
  // The reverse of the collisions above: here the plain value comes last and wins. "iface.x=2"
  // alone would not fit a string field, but it is replaced before decoding.
  ASSERT_TRUE(parse(d, {"iface.x=2", "iface=0.0.0.0", "k[0].name=x", "k[0]=y"}));
  EXPECT_EQ(d.General.Syslog.Iface, "0.0.0.0");
  // A malformed key stops before anything reaches the record.
  Configuration e;
  // The valid port comes first and is still not stored, because the bad index in the second entry
  // fails the whole call.
  ASSERT_FALSE(parse(e, {"port=9", "list[x]=1"}));
  EXPECT_EQ(e.General.Syslog.Port, 0);
  // A bracket on a key that is no list is part of the name.
  ASSERT_TRUE(parse(e, {"iface[x]=1"}));
}

}  // namespace
}  // namespace utils
