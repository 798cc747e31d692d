#include "lib/vrxclient/options.h"

#include <gtest/gtest.h>

#include "lib/vrxclient/extra_ca.h"
#include "net/tls.h"

namespace vrxclient {
namespace {

using protocol::ValidateEventsPath;

std::string errorOf(const base::Expected<void>& r) { return r ? "" : r.error().Text(); }

// Every build, not only CI's, trusts the platform's intermediate on the proxy path.
TEST(ExtraCA, TheDefaultBuildEmbedsOneCertificate) {
  ASSERT_EQ(kExtraCAPEM.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(kExtraCAPEM.find("BEGIN CERTIFICATE", 20), std::string_view::npos);
  auto tls = net::TLSClientConfig::WithExtraPEM(kExtraCAPEM);
  EXPECT_TRUE(tls) << tls.error().Text();
}

TEST(EventsPath, Rules) {
  const std::string tooLong(513, 'a');
  std::string badUTF8Long(513, 'a');
  badUTF8Long[0] = '\xff';
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(512, 'a'), ""},
      {tooLong, "events_path too long (max 512 bytes)"},
      {badUTF8Long, "events_path too long (max 512 bytes)"},
      {"a/\xff", "events_path is not valid UTF-8"},
      {"1/2/3/4/5/6/7/8/9/10", ""},
      {"1/2/3/4/5/6/7/8/9/10/11", "events_path too deep (max 10 segments)"},
      {"/a", "events_path must not start or end with '/' or contain an empty segment"},
      {"a/", "events_path must not start or end with '/' or contain an empty segment"},
      {"a//b", "events_path must not start or end with '/' or contain an empty segment"},
      {" a/b", "events_path segments must not start or end with whitespace"},
      {"a/b\u3000", "events_path segments must not start or end with whitespace"},
      {"a\tb", "events_path must not contain control or invisible format characters"},
      {"a\u200bb", "events_path must not contain control or invisible format characters"},
      {"a\u00adb", "events_path must not contain control or invisible format characters"},
      {"events/\u00e9t\u00e9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(ValidateEventsPath(c.path)), c.want) << c.path;
}

ClientOptions valid() {
  ClientOptions o;
  o.Identity = {"oid", "key"};
  o.Platform = "text";
  return o;
}

TEST(ClientOptionsValidate, Rules) {
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](ClientOptions&) {}, ""},
      {"oid", [](ClientOptions& o) { o.Identity.Oid.clear(); }, "missing oid"},
      {"key", [](ClientOptions& o) { o.Identity.InstallationKey.clear(); },
       "missing installation_key"},
      {"platform", [](ClientOptions& o) { o.Platform.clear(); }, "missing platform"},
      {"proxy creds in url", [](ClientOptions& o) { o.Proxy.URL = "http://u:p@proxy:3128"; },
       "proxy URL must not contain credentials - use proxy.username and proxy.password fields "
       "instead"},
      {"proxy half creds",
       [](ClientOptions& o) {
         o.Proxy.URL = "http://proxy:3128";
         o.Proxy.Username = "u";
       },
       "proxy authentication requires both username and password"},
      {"half creds without url", [](ClientOptions& o) { o.Proxy.Username = "u"; }, ""},
      {"bad proxy url", [](ClientOptions& o) { o.Proxy.URL = "proxy"; },
       "invalid proxy URL: parse \"proxy\": missing scheme"},
      {"bad proxy url keeps its password out",
       [](ClientOptions& o) { o.Proxy.URL = "http://u:s3cret@proxy:31x8"; },
       "invalid proxy URL: parse \"http://xxxxx@proxy:31x8\": invalid port \"31x8\""},
      {"proxy port out of range", [](ClientOptions& o) { o.Proxy.URL = "http://proxy:99999"; },
       "invalid proxy URL: parse \"http://proxy:99999\": invalid port \"99999\""},
      {"schemeless proxy url keeps its password out",
       [](ClientOptions& o) { o.Proxy.URL = "u:s3cret@proxy"; },
       "invalid proxy URL: parse \"xxxxx@proxy\": missing scheme"},
      {"index regexp",
       [](ClientOptions& o) {
         o.Indexing = {{}, {{}, {}, "p", "(", "t"}};
       },
       "index descriptor 1 invalid: error parsing regexp: missing closing ): `(`"},
      {"identity type case", [](ClientOptions& o) { o.Mapping.SensorIdentityType = "Email"; },
       "mapping descriptor invalid: invalid sensor_identity_type"},
      {"grok colon",
       [](ClientOptions& o) {
         o.Mapping.ParsingGrok = {{"a:b", "%{WORD}"}};
       },
       "mapping descriptor invalid: name contains unsupported character ':'"},
      {"grok unbalanced is fine",
       [](ClientOptions& o) {
         o.Mapping.ParsingGrok = {{"A", "%{("}};
       },
       ""},
      {"timezone", [](ClientOptions& o) { o.Mapping.EventTimeTimezone = "Nowhere/Land"; },
       "mapping descriptor invalid: invalid timezone \"Nowhere/Land\": unknown time zone "
       "Nowhere/Land"},
      {"timezone escape", [](ClientOptions& o) { o.Mapping.EventTimeTimezone = "../etc/passwd"; },
       "mapping descriptor invalid: invalid timezone \"../etc/passwd\": time: invalid location "
       "name"},
      {"mappings override mapping",
       [](ClientOptions& o) {
         o.Mapping.SensorIdentityType = "bad";
         o.Mappings = {{}};
       },
       ""},
      {"mappings entry",
       [](ClientOptions& o) {
         o.Mappings = {{}, {}};
         o.Mappings[1].EventsPath = "/x";
       },
       "mapping descriptor 1 invalid: events_path must not start or end with '/' or contain an "
       "empty segment"},
  };
  for (const auto& c : cases) {
    ClientOptions o = valid();
    c.change(o);
    EXPECT_EQ(errorOf(o.Validate()), c.want) << c.name;
  }
}

TEST(PrepareOptions, DefaultsAndMappingChecks) {
  ClientOptions o = valid();
  ASSERT_TRUE(PrepareOptions(o));
  EXPECT_EQ(o.Proxy.HandshakeTimeout, std::chrono::seconds(45));
  EXPECT_EQ(o.Proxy.ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.Proxy.ReadWriteTimeout, std::chrono::seconds(30));

  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"identity", [](ClientOptions& o) { o.Mapping.SensorIdentityType = "x"; },
       "invalid mapping.sensor_identity_type"},
      {"mappings identity",
       [](ClientOptions& o) {
         o.Mappings = {{}};
         o.Mappings[0].SensorIdentityType = "x";
       },
       "invalid mappings.sensor_identity_type"},
      {"single mapping needs expression", [](ClientOptions& o) { o.Mappings = {{}}; },
       "mappings[0].parsing_re or parsing_grok not set, one is required for multiple mappings"},
      {"mappings regexp",
       [](ClientOptions& o) {
         o.Mappings = {{}};
         o.Mappings[0].ParsingRE = "(";
       },
       "invalid mappings[0].parsing_re: error parsing regexp: missing closing ): `(`"},
      {"mapping path", [](ClientOptions& o) { o.Mapping.EventsPath = "a//b"; },
       "invalid mapping.events_path: events_path must not start or end with '/' or contain an "
       "empty segment"},
      {"mapping grok",
       [](ClientOptions& o) {
         o.Mapping.ParsingGrok = {{"x:y", ""}};
       },
       "invalid mapping.parsing_grok: name contains unsupported character ':'"},
      {"identity not checked",
       [](ClientOptions& o) {
         o.Identity = {};
         o.Proxy.URL = "nonsense";
       },
       ""},
  };
  for (const auto& c : cases) {
    ClientOptions opts = valid();
    c.change(opts);
    EXPECT_EQ(errorOf(PrepareOptions(opts)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vrxclient

namespace vrxclient {
namespace {

TEST(ClientOptionsFields, JSONWritesTheRecordMembersAndMasksSecrets) {
  ClientOptions o;
  o.Identity = {"oid", "secret-key"};
  o.SensorSeedKey = "seed";
  o.Proxy.Password = "pw";
  const std::string json = base::ToJSON(o);
  EXPECT_EQ(json,
            "{\"identity\":{\"oid\":\"oid\",\"installation_key\":\"secret-key\"},\"mapping\":{},"
            "\"buffer_options\":{},\"sensor_seed_key\":\"seed\",\"proxy\":{\"password\":\"pw\"}}");
  const std::string masked = base::WriteJSON(base::ToValue(o, {.Mask = true}));
  EXPECT_EQ(masked.find("secret-key"), std::string::npos);
  EXPECT_EQ(masked.find("\"pw\""), std::string::npos);
  EXPECT_EQ(masked.find("\"seed\""), std::string::npos);
}

TEST(MappingDescriptorFields, RenameOnlyAcceptsBooleanTexts) {
  struct Case {
    const char* json;
    bool ok;
    bool want;
  };
  for (const auto& c :
       {Case{R"({"rename_only":"true"})", true, true}, Case{R"({"rename_only":"F"})", true, false},
        Case{R"({"rename_only":true})", true, true},
        Case{R"({"rename_only":"yes"})", false, false}}) {
    protocol::MappingDescriptor m;
    auto r = base::FromJSON(c.json, m);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(m.IsRenameOnly, c.want) << c.json;
    }
  }
  protocol::MappingDescriptor m;
  EXPECT_EQ(base::FromJSON(R"({"rename_only":"yes"})", m).error().Text(),
            "json: rename_only: not a boolean");
}

}  // namespace
}  // namespace vrxclient
