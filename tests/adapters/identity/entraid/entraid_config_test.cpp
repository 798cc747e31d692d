// The configuration: the stream list, the environments, the checks of Validate and of the
// constructor, and the endpoints they derive.
#include <gtest/gtest.h>

#include "adapters/identity/entraid/entraid_adapter.h"
#include "support/fake_client.h"

namespace vrx_entraid {
namespace {

std::vector<std::string> names(const std::vector<StreamRow>& rows) {
  std::vector<std::string> out;
  for (const StreamRow& r : rows) out.emplace_back(r.Name);
  return out;
}

// A blank list stands for risk_detections alone. Otherwise names are trimmed, lowercased and kept
// at their first position, so " Sign_Ins , sign_ins,audit_logs" gives two streams. Empty elements
// are skipped, but a list made only of separators names nothing and is an error, unlike a blank
// one.
TEST(EntraIDStreams, ListsReadInOrderOnceEach) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"", {"risk_detections"}, ""},
      {"  \t", {"risk_detections"}, ""},
      {" Sign_Ins , sign_ins,audit_logs", {"sign_ins", "audit_logs"}, ""},
      {"audit_logs,,risk_detections", {"audit_logs", "risk_detections"}, ""},
      {",", {}, "no streams specified"},
      {"sign_ins,alerts",
       {},
       "unknown stream \"alerts\", supported streams: risk_detections, sign_ins, audit_logs"},
  };
  for (const Case& c : cases) {
    auto rows = ParseStreams(c.list);
    // An empty err marks a list that must parse; the others must fail with exactly that text.
    if (c.err.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not touched
      // on a good result.
      ASSERT_TRUE(rows) << c.list << ": " << rows.error().Text();
      EXPECT_EQ(names(*rows), c.want) << c.list;
    } else {
      ASSERT_FALSE(rows) << c.list;
      EXPECT_EQ(rows.error().Text(), c.err);
    }
  }
  EXPECT_EQ(StreamCode("sign_ins"), 2);
  EXPECT_EQ(StreamCode("audit_logs"), 3);
  // A name that is no stream maps to 0, so 0 cannot serve as the code of a real one.
  EXPECT_EQ(StreamCode("alerts"), 0);
}

// The baseline that passes Validate unchanged, as the first case of the next test checks. The
// other cases spoil one field of it, so the error they get can only come from that field.
EntraIDConfig valid() {
  EntraIDConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  c.TenantID = "tenant";
  c.ClientID = "app";
  c.ClientSecret = "secret";
  return c;
}

// Errors from nested parts carry a prefix: the list "," gives "no streams specified" from
// ParseStreams but "streams: no streams specified" here. Environment names are matched with their
// case, so "Enterprise" is refused although "enterprise" is supported, while stream names are
// matched in any case. The lookback is optional, since the baseline has none, but one that is
// present must be filled in.
TEST(EntraIDConfig, ValidateNamesTheFirstProblem) {
  struct Case {
    std::function<void(EntraIDConfig&)> change;
    std::string err;
  } cases[] = {
      {[](EntraIDConfig&) {}, ""},
      {[](EntraIDConfig& c) { c.Lookback = std::make_shared<utils::LookbackConfig>(); },
       "invalid lookback configuration"},
      {[](EntraIDConfig& c) { c.ClientOptions.Identity.Oid.clear(); },
       "client_options: missing oid"},
      {[](EntraIDConfig& c) { c.TenantID.clear(); }, "missing tenant_id"},
      {[](EntraIDConfig& c) { c.ClientID.clear(); }, "missing client_id"},
      {[](EntraIDConfig& c) { c.ClientSecret.clear(); }, "missing client_secret"},
      {[](EntraIDConfig& c) { c.Endpoint = "Enterprise"; },
       "invalid endpoint \"Enterprise\", supported endpoints: enterprise, gcc-gov, gcc-high-gov, "
       "dod-gov"},
      {[](EntraIDConfig& c) { c.Streams = ","; }, "streams: no streams specified"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one change does not leak into the next.
    EntraIDConfig conf = valid();
    c.change(conf);
    auto ok = conf.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(ok) << ok.error().Text();
    } else {
      ASSERT_FALSE(ok) << c.err;
      EXPECT_EQ(ok.error().Text(), c.err);
    }
  }
}

// An empty endpoint and gcc-gov give the same hosts. gcc-high-gov and dod-gov share a login host
// but differ in the Graph host, and the scope follows the Graph host.
TEST(EntraIDConfig, EnvironmentsGiveHostsAndScope) {
  struct Case {
    std::string endpoint, login, graph, scope;
  } cases[] = {
      {"", "https://login.microsoftonline.com", "https://graph.microsoft.com",
       "https://graph.microsoft.com/.default"},
      {"gcc-gov", "https://login.microsoftonline.com", "https://graph.microsoft.com",
       "https://graph.microsoft.com/.default"},
      {"gcc-high-gov", "https://login.microsoftonline.us", "https://graph.microsoft.us",
       "https://graph.microsoft.us/.default"},
      {"dod-gov", "https://login.microsoftonline.us", "https://dod-graph.microsoft.us",
       "https://dod-graph.microsoft.us/.default"},
  };
  for (const Case& c : cases) {
    EntraIDConfig conf = valid();
    conf.Endpoint = c.endpoint;
    EXPECT_EQ(LoginEndpointOf(conf), c.login);
    EXPECT_EQ(GraphEndpointOf(conf), c.graph);
    EXPECT_EQ(FindEnvironment(Environment(conf))->Scope, c.scope);
  }
  EntraIDConfig conf = valid();
  conf.Endpoint = "dod-gov";
  conf.GraphEndpoint = "http://127.0.0.1:8080/graph//";
  // All trailing slashes are dropped and the path is kept, so a path beginning with a slash can be
  // appended without doubling it.
  EXPECT_EQ(GraphEndpointOf(conf), "http://127.0.0.1:8080/graph");
  // The scope stays the environment's when the Graph base URL is replaced.
  EXPECT_EQ(FindEnvironment(Environment(conf))->Scope, "https://dod-graph.microsoft.us/.default");
}

// The constructor does its own checks and words them differently from Validate: the stream error
// has no "streams: " prefix, and an unknown environment and a malformed URL share one general
// message. The URLs fail for a query string, for user information, for a scheme other than HTTP or
// HTTPS, and for lacking the "//" before the host.
TEST(EntraIDConfig, ConstructorRefusesWhatCannotRun) {
  struct Case {
    std::function<void(EntraIDConfig&)> change;
    std::string err;
  } cases[] = {
      {[](EntraIDConfig& c) { c.Streams = "alerts"; },
       "unknown stream \"alerts\", supported streams: risk_detections, sign_ins, audit_logs"},
      {[](EntraIDConfig& c) { c.Endpoint = "Enterprise"; }, "invalid Entra endpoint"},
      {[](EntraIDConfig& c) { c.GraphEndpoint = "https://graph.example/v1?x=1"; },
       "invalid Entra endpoint"},
      {[](EntraIDConfig& c) { c.LoginEndpoint = "https://user:pw@login.example"; },
       "invalid Entra endpoint"},
      {[](EntraIDConfig& c) { c.GraphEndpoint = "ftp://graph.example"; }, "invalid Entra endpoint"},
      {[](EntraIDConfig& c) { c.LoginEndpoint = "https:login.example"; }, "invalid Entra endpoint"},
  };
  base::Context ctx;
  for (const Case& c : cases) {
    EntraIDConfig conf = valid();
    c.change(conf);
    auto sink = std::make_shared<fakes::FakeClient>();
    // The rest of the configuration is the valid baseline, so a refusal here comes from the
    // changed field and not from the sink or the runtime.
    auto made = EntraIDAdapter::New(ctx, conf, std::make_unique<fakes::FakeView>(sink), Runtime{});
    ASSERT_FALSE(made) << c.err;
    EXPECT_EQ(made.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vrx_entraid
