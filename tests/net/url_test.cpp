#include "net/url.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "os/env.h"

#include "net/proxy.h"

namespace net {
namespace {

TEST(Url, ParsesComponentsAsWritten) {
  auto u = Url::Parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/%2e%2E/b%2Fc?x=1&y=%20#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Scheme(), "https");
  EXPECT_EQ(u->User(), "user");
  EXPECT_EQ(u->Password(), "p@ss");
  EXPECT_EQ(u->Host(), "example.com");
  EXPECT_EQ(u->Port(), 8443);
  EXPECT_EQ(u->Path(), "/a/%2e%2E/b%2Fc");  // never normalised
  EXPECT_EQ(u->Query(), "x=1&y=%20");
  EXPECT_EQ(u->Fragment(), "frag");
  EXPECT_EQ(u->Redacted(), "https://example.com:8443/a/%2e%2E/b%2Fc");

  auto v6 = Url::Parse("wss://[::1]/vrx");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host(), "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:443");
  EXPECT_FALSE(Url::Parse("http://a b/"));
  EXPECT_EQ(Url::Parse("http://x/%zz").error().Kind(), base::ErrorKind::kInvalid);
  // A URL that does not parse is reported without its credentials.
  auto bad = Url::Parse("http://user:hunter2@proxy:99999999999/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("proxy"), std::string::npos) << bad.error().Text();
}

TEST(Url, ResolvesReferencesAndReplacesQuery) {
  auto base = Url::Parse("https://api.example.com/v1/items/list?page=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"next?page=2", "https://api.example.com/v1/items/next?page=2"},
      {"/v2/x", "https://api.example.com/v2/x"},
      {"//other.example.com/p", "https://other.example.com/p"},
      {"../up", "https://api.example.com/v1/up"},
      {"?page=3", "https://api.example.com/v1/items/list?page=3"},
  };
  for (const Case& c : cases) {
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  EXPECT_EQ(base->WithQuery("a=b").String(), "https://api.example.com/v1/items/list?a=b");
  EXPECT_EQ(base->WithQuery("").String(), "https://api.example.com/v1/items/list");
}

TEST(Url, SameOriginComparesSchemeHostAndEffectivePort) {
  auto u = [](const char* s) { return *Url::Parse(s); };
  EXPECT_TRUE(SameOrigin(u("https://A.example.com/x"), u("https://a.example.com:443/y?q")));
  EXPECT_FALSE(SameOrigin(u("https://a.example.com/"), u("http://a.example.com/")));
  EXPECT_FALSE(SameOrigin(u("https://a.example.com/"), u("https://a.example.com:8443/")));
  EXPECT_FALSE(SameOrigin(u("https://a.example.com/"), u("https://b.example.com/")));
}

TEST(Url, SegmentsAreEscapedAndDangerousOnesRefused) {
  EXPECT_EQ(*Segment("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(*Segment("user@host:1=$&+"), "user@host:1=$&+");
  EXPECT_EQ(*Segment("..."), "...");
  for (const char* bad : {"", ".", ".."}) {
    auto r = Segment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid);
  }
  EXPECT_EQ(*JoinSegments({"service", "oid/1", "name"}), "service/oid%2F1/name");
  EXPECT_FALSE(JoinSegments({"hive", "..", "x"}));
  EXPECT_FALSE(JoinSegments(std::vector<std::string>{"a", ""}));
}

TEST(Url, QueryEncodingSortsKeysAndRoundTrips) {
  Values v{{"z", {"1"}}, {"a b", {"x&y", "=", ""}}, {"m", {"é/+"}}};
  std::string encoded = EncodeQuery(v);
  EXPECT_EQ(encoded, "a+b=x%26y&a+b=%3D&a+b=&m=%C3%A9%2F%2B&z=1");
  auto back = ParseQuery(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_FALSE(ParseQuery("a=%4"));
  EXPECT_FALSE(ParseQuery("a=%G1"));
}

class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) (void)os::Unsetenv(n);
  }
  void TearDown() override { SetUp(); }
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};
  static std::string pick(const char* target) {
    auto p = ProxyFromEnvironment(*Url::Parse(target));
    if (!p) return "error: " + p.error().Text();
    return *p ? (*p)->String() : "none";
  }
};

TEST_F(ProxyEnv, ChoosesBySchemeAndHonoursNoProxy) {
  (void)os::Setenv("HTTPS_PROXY", "proxy.internal:3128");
  (void)os::Setenv("http_proxy", "http://plain.internal:8080");
  (void)os::Setenv("NO_PROXY",
                   " corp.example, .svc.example ,10.0.0.0/8, fd00::/8, exact.example:8443");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"wss://ingest.example.com/vrx", "http://proxy.internal:3128"},
      {"https://api.example.com/", "http://proxy.internal:3128"},
      {"http://api.example.com/", "http://plain.internal:8080"},
      {"https://corp.example/", "none"},
      {"https://a.b.corp.example/", "none"},
      {"https://notcorp.example/", "http://proxy.internal:3128"},
      {"https://x.svc.example/", "none"},
      {"https://10.1.2.3/", "none"},
      {"https://11.1.2.3/", "http://proxy.internal:3128"},
      {"https://[fd00::1]/", "none"},
      {"https://exact.example:8443/", "none"},
      {"https://exact.example/", "http://proxy.internal:3128"},
      {"https://localhost:1234/", "none"},
      {"https://127.0.0.2/", "none"},
      {"https://[::1]/", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(c.target), c.want) << c.target;

  (void)os::Setenv("NO_PROXY", "*");
  EXPECT_EQ(pick("https://api.example.com/"), "none");
}

TEST_F(ProxyEnv, NothingSetMeansNoProxy) {
  EXPECT_EQ(pick("https://api.example.com/"), "none");
  (void)os::Setenv("https_proxy", "http://user:pw@lower.internal:3128");
  auto p = ProxyFromEnvironment(*Url::Parse("wss://api.example.com/"));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->User(), "user");
  EXPECT_EQ((*p)->HostPort(), "lower.internal:3128");
}

// A proxy variable that does not parse is an error, never a direct connection; its password
// stays out of the message.
TEST_F(ProxyEnv, AMalformedValueIsAnError) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"http://u:s3cret@proxy.internal:99999",
       "invalid proxy URL in HTTPS_PROXY: parse \"http://xxxxx@proxy.internal:99999\": invalid "
       "port \"99999\""},
      {"http://[::1", "invalid proxy URL in HTTPS_PROXY: parse \"http://[::1\": "},
      {"http://", "invalid proxy URL in HTTPS_PROXY: parse \"http://\": missing host"},
      {"u:s3cret@proxy internal", "invalid proxy URL in HTTPS_PROXY: parse "},
  };
  for (const Case& c : cases) {
    (void)os::Setenv("HTTPS_PROXY", c.value);
    const std::string got = pick("https://api.example.com/");
    EXPECT_EQ(got.rfind(std::string("error: ") + c.want, 0), 0u) << c.value << ": " << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
    auto check = CheckProxyEnvironment();
    ASSERT_FALSE(check) << c.value;
    EXPECT_EQ("error: " + check.error().Text(), got);
  }
  // Where no proxy would be used, the value is not looked at by the request.
  EXPECT_EQ(pick("https://localhost/"), "none");
  (void)os::Unsetenv("HTTPS_PROXY");
  (void)os::Setenv("http_proxy", "http://bad:port");
  auto check = CheckProxyEnvironment();
  ASSERT_FALSE(check);
  // Windows' environment names ignore case, so there the variable may be named HTTP_PROXY.
  const std::string prefix = "invalid proxy URL in http_proxy: ";
  EXPECT_TRUE(base::EqualFold(check.error().Text().substr(0, prefix.size()), prefix))
      << check.error().Text();
  (void)os::Setenv("http_proxy", "proxy.internal:3128");
  EXPECT_TRUE(CheckProxyEnvironment());
}

// A password written with "/", "?" or "#" unescaped does not parse, and none of it is shown.
TEST(Url, ErrorsHideALoginThatHoldsADelimiter) {
  for (const char* text :
       {"http://u:s3/cr@proxy:3128", "http://u:s3#cr@proxy:3128", "http://u:s3?cr@proxy:3128"}) {
    auto u = Url::ParseAbsolute(text);
    const std::string got = u ? std::string("parsed") : u.error().Text();
    EXPECT_NE(got.find("\"http://xxxxx@proxy:"), std::string::npos) << text << ": " << got;
    EXPECT_EQ(got.find("s3"), std::string::npos) << got;
    EXPECT_EQ(got.find("cr"), std::string::npos) << got;
  }
}

TEST(Url, ParseAbsoluteNeedsASchemeAndAHost) {
  struct Case {
    const char* text;
    const char* want;  // empty: parses
  } cases[] = {
      {"http://proxy:3128", ""},
      {"https://[::1]:8443/x", ""},
      {"proxy", "parse \"proxy\": missing scheme"},
      {"proxy:3128", "parse \"proxy:3128\": missing scheme"},
      {"u:s3cret@proxy", "parse \"xxxxx@proxy\": missing scheme"},
      {"http:///x", "parse \"http:///x\": missing host"},
      {"http://proxy:65536", "parse \"http://proxy:65536\": invalid port \"65536\""},
  };
  for (const Case& c : cases) {
    auto u = Url::ParseAbsolute(c.text);
    EXPECT_EQ(u ? "" : u.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace net
