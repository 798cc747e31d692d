// Which credential an Authorizer takes from its settings and the environment, and what its
// requests carry: no token at all for "-" and for an emulator without credentials, the
// refresh-token grant of GOOGLE_APPLICATION_CREDENTIALS' file, the metadata server last, a
// renewal after a 401, and a clear refusal of workload-identity credentials.
#include "support/google/auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "os/env.h"
#include "test_server.h"

namespace google {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// An API at /api that accepts only the latest token, and a token endpoint at /token (a POST)
// and /computeMetadata (the metadata server's GET).
struct API {
  std::mutex mu;
  std::vector<TestRequest> seen;
  int mints = 0;
  TestHTTPServer server{[this](const TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
    if (r.Target.rfind("/token", 0) == 0 || r.Target.rfind("/computeMetadata", 0) == 0) {
      return TestHTTPServer::Response(
          200, R"({"access_token":"tok-)" + std::to_string(++mints) + R"(","expires_in":3600})");
    }
    const std::string want = "Bearer tok-" + std::to_string(mints);
    if (mints > 0 && r.Headers.Get("Authorization").value_or("") != want) {
      return TestHTTPServer::Response(401, R"({"error":{"status":"UNAUTHENTICATED"}})");
    }
    return TestHTTPServer::Response(200, "ok");
  }};
  net::HTTPClient http;

  std::string get(Authorizer& a) {
    net::HTTPRequest req;
    req.URL = server.URL("/api");
    auto resp = a.Do(base::Context(), req);
    return resp ? resp->Body : resp.error().Text();
  }
};

// Sets variables for one test and puts back what was there.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const std::string& k, const std::string& v) {
    saved.emplace_back(k, os::LookupEnv(k));
    (void)os::Setenv(k, v);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        (void)os::Setenv(it->first, *it->second);
      } else {
        (void)os::Unsetenv(it->first);
      }
    }
  }
};

std::string writeFile(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream(path) << text;
  return path.string();
}

TEST(GoogleAuth, NoCredentialSendsNoToken) {
  API api;
  for (auto [creds, emulated] : {std::pair{"-", false}, {"-", true}, {"", true}}) {
    auto a = Authorizer::New(creds, {"s"}, emulated, api.http);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE((*a)->Authorising());
    EXPECT_EQ(api.get(**a), "ok");
  }
  for (const TestRequest& r : api.seen) EXPECT_FALSE(r.Headers.Has("Authorization"));
}

TEST(GoogleAuth, DefaultCredentialsComeFromTheEnvironmentThenTheMetadataServer) {
  API api;
  Env env;
  env.Set("HOME", ::testing::TempDir() + "/no-home");
  env.Set("CLOUDSDK_CONFIG", ::testing::TempDir() + "/no-gcloud");
  const std::string user = R"({"type":"authorized_user","client_id":"cid","client_secret":"csec",)"
                           R"("refresh_token":"rtok","token_uri":")" +
                           api.server.URL("/token") + R"("})";
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", writeFile("adc.json", user));
  auto a = Authorizer::New("", {"s"}, false, api.http);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(api.get(**a), "ok");
  ASSERT_EQ(api.seen.size(), 2u);
  EXPECT_NE(api.seen[0].Body.find("refresh_token=rtok"), std::string::npos);
  EXPECT_EQ(api.seen[1].Headers.Get("Authorization").value_or(""), "Bearer tok-1");

  // A token refused by the API is renewed once.
  api.mints = 5;
  EXPECT_EQ(api.get(**a), "ok");
  EXPECT_EQ(api.mints, 6);

  env.Set("GOOGLE_APPLICATION_CREDENTIALS", "");
  env.Set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(api.server.Port()));
  a = Authorizer::New("", {"scope-a", "scope-b"}, false, api.http);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(api.get(**a), "ok");
  const TestRequest& meta = api.seen[api.seen.size() - 2];
  EXPECT_EQ(meta.Method, "GET");
  EXPECT_EQ(meta.Target,
            "/computeMetadata/v1/instance/service-accounts/default/token"
            "?scopes=scope-a%2Cscope-b");
  EXPECT_EQ(meta.Headers.Get("Metadata-Flavor").value_or(""), "Google");
}

TEST(GoogleAuth, WorkloadIdentityIsRefusedByName) {
  net::HTTPClient http;
  auto a = Authorizer::New(R"({"type":"external_account","audience":"x"})", {}, false, http);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("\"external_account\" (workload identity federation) are not "
                                  "supported"),
            std::string::npos)
      << a.error().Text();
}

TEST(GoogleAuth, EmulatorVariableNamesAPlainHTTPHost) {
  Env env;
  env.Set("SOME_EMULATOR_HOST", "localhost:8085");
  Endpoint e = ResolveEndpoint("SOME_EMULATOR_HOST", "https://real.example");
  EXPECT_EQ(e.Root, "http://localhost:8085");
  EXPECT_TRUE(e.Emulated);
  env.Set("SOME_EMULATOR_HOST", "https://emu.example:9/");
  EXPECT_EQ(ResolveEndpoint("SOME_EMULATOR_HOST", "https://real.example").Root,
            "https://emu.example:9");
  env.Set("SOME_EMULATOR_HOST", "");
  e = ResolveEndpoint("SOME_EMULATOR_HOST", "https://real.example");
  EXPECT_EQ(e.Root, "https://real.example");
  EXPECT_FALSE(e.Emulated);
}

}  // namespace
}  // namespace google
