// Payloads through signed URLs, event schemas and webhooks, against the platform, an object
// store and the organization's hooks site, each over TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/compress.h"
#include "base/json.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/payloads.h"
#include "lib/halvora/schemas.h"
#include "lib/halvora/test_authority.h"
#include "lib/halvora/webhook.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kSecret = "hook-secret-1";

// A site on loopback over TLS that answers with its own handler, or with one scripted answer
// to every request while one is set. The handler runs under the site's lock, as does Locked.
class Site {
 public:
  using Handler = std::function<Reply(const Request&)>;
  Site(const nettest::IssuedCert& cert, Handler handler)
      : handler_(std::move(handler)),
        server_([this](const Request& r) { return serve(r); }, &cert) {}
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<Request> Requests() const { return server_.Requests(); }
  void AnswerAll(std::optional<Reply> r) {
    std::lock_guard lk(mu_);
    scripted_ = std::move(r);
  }
  template <class Fn>
  auto Locked(Fn fn) {
    std::lock_guard lk(mu_);
    return fn();
  }

 private:
  std::string serve(const Request& r) {
    std::lock_guard lk(mu_);
    const Reply reply = scripted_ ? *scripted_ : handler_(r);
    return nettest::TestHTTPServer::Response(reply.Status, reply.Body, reply.Headers);
  }

  std::mutex mu_;
  Handler handler_;
  std::optional<Reply> scripted_;
  nettest::TestHTTPServer server_;
};

class Services : public ::testing::Test {
 protected:
  nettest::IssuedCert cert = testing::ProcessAuthority().Issue();
  // What the signed URLs lead to: objects kept by path.
  std::map<std::string, std::string> objects;
  Site store{cert, [this](const Request& r) -> Reply {
               if (r.Method == "PUT") {
                 objects[r.Target] = r.Body;
                 return {200, "", {}};
               }
               auto it = objects.find(r.Target);
               if (it == objects.end()) return {404, "<html>no such key</html>", {}};
               return {200, it->second, {{"Content-Type", "application/octet-stream"}}};
             }};
  // The hooks site takes a post only with the shared secret and a gzip body holding JSON.
  std::vector<std::string> taken;
  Site hooks{cert, [this](const Request& r) -> Reply {
               if (r.Headers.Get("hv-secret").value_or("") != kSecret) return {401, "secret", {}};
               if (r.Headers.Get("Content-Encoding").value_or("") != "gzip") return {415, "", {}};
               auto text = base::GzipDecompress(r.Body, 1 << 20);
               if (!text || !base::ParseJSON(*text)) return {400, "not gzip JSON", {}};
               taken.push_back(*text);
               return {200, "", {}};
             }};
  std::string hooksEntry = hooks.Host();
  FakePlatform platform{&cert};
  std::shared_ptr<Organization> org = newOrg();

  // Site URLs are kept once fetched: a test that changes them takes a new handle.
  std::shared_ptr<Organization> newOrg() {
    platform.On([this](const Request& r) { return rest(r); });
    ClientOptions o;
    o.OID = kOID;
    o.JWT = "tok";
    o.URL = platform.URL();
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }

  // The platform's REST side: site URLs, and a signed URL per payload under /obj/.
  Reply rest(const Request& r) {
    const std::string path = FakePlatform::Path(r);
    if (path == fmt::format("/v1/orgs/{}/url", kOID)) {
      return FakePlatform::JSON(200, fmt::format(R"({{"url":{{"hooks":"{}"}}}})", hooksEntry));
    }
    const std::string prefix = fmt::format("/v1/payload/{}/", kOID);
    if (path.rfind(prefix, 0) == 0) {
      const std::string object = "/obj/" + path.substr(prefix.size()) + "?sig=s3cr3t";
      if (r.Method == "GET") {
        return FakePlatform::JSON(200, R"({"get_url":")" + store.URL(object) + R"("})");
      }
      if (r.Method == "POST") {
        return FakePlatform::JSON(200, R"({"put_url":")" + store.URL(object) + R"("})");
      }
      return FakePlatform::JSON(200, "{}");
    }
    if (path == fmt::format("/v1/payload/{}", kOID)) {
      return FakePlatform::JSON(200, R"({"payloads":{"p1":{"name":"p1","oid":"o","size":3,)"
                                     R"("by":"me","created":1700000000000}}})");
    }
    return FakePlatform::JSON(404, R"({"error":"no route"})");
  }
};

TEST_F(Services, PayloadsRoundTripWithoutCredentialsAtTheSignedURLs) {
  ASSERT_TRUE(org->CreatePayloadFromBytes("report one.bin", std::string("a\0b", 3)));
  auto back = org->Payload("report one.bin");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, std::string("a\0b", 3));

  std::string big(300000, 'z');
  big[12345] = '!';
  size_t offset = 0;
  ArtifactReader reader = [&](char* buf, size_t max) -> base::Expected<size_t> {
    const size_t n = std::min({max, size_t{7000}, big.size() - offset});
    std::copy_n(big.data() + offset, n, buf);
    offset += n;
    return n;
  };
  ASSERT_TRUE(org->CreatePayloadFromReader("big", reader));
  EXPECT_TRUE(store.Locked([&] { return objects["/obj/big?sig=s3cr3t"]; }) == big);

  const std::vector<Request> seen = store.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Target, "/obj/report%20one.bin?sig=s3cr3t");
  EXPECT_EQ(seen[0].Headers.Get("Content-Length"), "3") << "bytes go with their length";
  EXPECT_EQ(seen[2].Headers.Get("Transfer-Encoding"), "chunked") << "a reader's go without";
  EXPECT_FALSE(seen[2].Headers.Get("Content-Length"));
  for (const Request& r : seen) {
    EXPECT_FALSE(r.Headers.Get("Authorization")) << r.Method << " " << r.Target;
    EXPECT_FALSE(r.Headers.Get("hv-secret")) << r.Method << " " << r.Target;
    if (r.Method == "PUT") {
      EXPECT_EQ(r.Headers.Get("Content-Type"), "application/octet-stream");
    }
  }
  EXPECT_EQ(platform.Requests().front().Headers.Get("Authorization"), "bearer tok");

  auto listed = org->Payloads();
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->at("p1").CreatedOn, 1700000000000u);
  EXPECT_EQ(listed->at("p1").By, "me");
}

TEST_F(Services, NoDownloadSucceedsOnARefusal) {
  struct Case {
    const char* what;
    std::optional<Reply> platformSays, storeSays;
    const char* error;  // its start
  } cases[] = {
      {"platform 401 {}", Reply{401, "{}", {}}, std::nullopt, "api error: 401"},
      {"platform 500 HTML", Reply{500, "<html>down</html>", {}}, std::nullopt, "api error: 500"},
      {"platform 404 error", Reply{404, R"({"error":"no such payload"})", {}}, std::nullopt,
       "api error: 404"},
      {"platform 200 HTML", Reply{200, "<html>login</html>", {}}, std::nullopt,
       "error parsing response"},
      {"store 401 {}", std::nullopt, Reply{401, "{}", {}},
       "failed to GET payload, http status: 401"},
      {"store 500 HTML", std::nullopt, Reply{500, "<html>down</html>", {}},
       "failed to GET payload, http status: 500"},
      {"store 403 error", std::nullopt, Reply{403, R"({"error":"expired"})", {}},
       "failed to GET payload, http status: 403"},
      {"store has none", std::nullopt, std::nullopt, "failed to GET payload, http status: 404"},
  };
  for (const Case& c : cases) {
    if (c.platformSays) {
      platform.On([&](const Request&) { return *c.platformSays; });
    } else {
      platform.On([this](const Request& r) { return rest(r); });
    }
    store.AnswerAll(c.storeSays);
    auto r = org->Payload("p1");
    ASSERT_FALSE(r) << c.what << " gave " << *r;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.what << ": " << r.error().Text();
  }

  platform.On([this](const Request& r) { return rest(r); });
  store.AnswerAll(Reply{403, "denied", {}});
  auto put = org->CreatePayloadFromBytes("p1", "abc");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "failed to PUT payload, http status: 403");
}

TEST_F(Services, HostileNamesStayOneSegment) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> op;
    std::string pathFormat;
  } cases[] = {
      {"delete payload", [&](const std::string& n) { return bool(org->DeletePayload(n)); },
       "/v1/payload/{}/{}"},
      {"upload", [&](const std::string& n) { return bool(org->CreatePayloadFromBytes(n, "x")); },
       "/v1/payload/{}/{}"},
      {"schema", [&](const std::string& n) { return bool(org->GetSchema(n)); },
       "/v1/orgs/{}/schema/{}"},
  };
  platform.On([this](const Request& r) {
    if (FakePlatform::Path(r).find("/schema/") != std::string::npos) {
      return FakePlatform::JSON(200, R"({"schema":{"event_type":"x","elements":["a"]}})");
    }
    return rest(r);
  });
  for (const Case& c : cases) {
    for (const std::string name : {"a/b", "x?y", "", ".", ".."}) {
      const size_t before = platform.Count();
      const bool ok = c.op(name);
      if (name == "a/b" || name == "x?y") {
        EXPECT_TRUE(ok) << c.what << " " << name;
        const std::string escaped = name == "a/b" ? "a%2Fb" : "x%3Fy";
        EXPECT_EQ(FakePlatform::Path(platform.Requests().at(before)),
                  fmt::format(fmt::runtime(c.pathFormat), kOID, escaped))
            << c.what;
      } else {
        EXPECT_FALSE(ok) << c.what << " took \"" << name << "\"";
        EXPECT_EQ(platform.Count(), before) << c.what;
      }
    }
  }
}

TEST_F(Services, SchemasAndPlatformNames) {
  platform.On([](const Request& r) {
    const std::string path = FakePlatform::Path(r);
    if (path == "/v1/ontology") return FakePlatform::JSON(200, R"({"platforms":{}})");
    if (r.Method == "DELETE") return FakePlatform::JSON(200, R"({"other":true})");
    return FakePlatform::JSON(200, R"({"event_types":["DNS_REQUEST","NEW_PROCESS"]})");
  });
  auto names = org->GetPlatformNames();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_TRUE(names->empty());
  auto reset = org->ResetSchemas();
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_FALSE(*reset) << "no success reads as false";
  auto forPlatform = org->GetSchemasForPlatform("");
  ASSERT_TRUE(forPlatform) << forPlatform.error().Text();
  EXPECT_EQ(forPlatform->EventTypes, (std::vector<std::string>{"DNS_REQUEST", "NEW_PROCESS"}));
  EXPECT_EQ(platform.Requests().back().Target, fmt::format("/v1/orgs/{}/schema?platform=", kOID))
      << "the platform goes even when empty";

  platform.On([](const Request&) {
    return FakePlatform::JSON(200, R"({"platforms":{"windows":268435456,"linux":536870912}})");
  });
  names = org->GetPlatformNames();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"linux", "windows"}));
}

TEST_F(Services, WebhooksReachTheHookWithTheSecretCompressed) {
  auto sender = org->NewWebhookSender("alerts one", kSecret);
  ASSERT_TRUE(sender) << sender.error().Text();
  EXPECT_TRUE(hooks.Requests().empty()) << "making a sender sends nothing";
  auto value = base::ParseJSON(R"({"n":18446744073709551615,"detect":{"a":"b"}})");
  ASSERT_TRUE(value);
  auto sent = sender->Send(*value);
  ASSERT_TRUE(sent) << sent.error().Text();
  const auto kept = hooks.Locked([&] { return taken; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], R"({"detect":{"a":"b"},"n":18446744073709551615})"
                     "\n");
  const Request r = hooks.Requests().back();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, fmt::format("/{}/alerts%20one", kOID));
  EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Headers.Get("User-Agent"), "hv-sdk-webhook");
  EXPECT_FALSE(r.Headers.Get("Authorization")) << "the platform's token stays with the platform";
  sender->Close();
  ASSERT_TRUE(sender->Send(base::Value(nullptr))) << "usable after Close";

  // Sends from several threads at once share the sender.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        if (!sender->Send(base::Value(i * 10 + j))) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(hooks.Locked([&] { return taken.size(); }), 22u);

  auto wrong = org->NewWebhookSender("alerts one", "");
  ASSERT_TRUE(wrong);
  auto refused = wrong->Send(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http status code 401: secret");
  EXPECT_EQ(hooks.Requests().back().Headers.Get("hv-secret"), "") << "sent, empty";

  hooks.AnswerAll(Reply{500, "oops", {}});
  refused = sender->Send(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http status code 500: oops");
  EXPECT_EQ(refused.error().Status(), 500);
  hooks.AnswerAll(Reply{502, std::string(1000, 'e'), {}});
  refused = sender->Send(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http status code 502: " + std::string(128, 'e'));
}

TEST_F(Services, AWebhookNeedsAHooksHostAndAWholeName) {
  hooksEntry = "";
  auto s = org->NewWebhookSender("alerts", kSecret);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "hook URL not found in org URLs");

  hooksEntry = hooks.Host();
  auto named = newOrg();
  for (const char* name : {"", ".", ".."}) {
    auto refused = named->NewWebhookSender(name, kSecret);
    ASSERT_FALSE(refused) << "\"" << name << "\"";
    EXPECT_EQ(refused.error().Kind(), base::ErrorKind::kInvalid);
  }

  auto refusedURLs = newOrg();
  platform.On([](const Request&) { return FakePlatform::JSON(403, R"({"error":"no"})"); });
  s = refusedURLs->NewWebhookSender("alerts", kSecret);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("failed resolving org URLs: api error: 403"))
      << s.error().Text();
}

}  // namespace
}  // namespace halvora
