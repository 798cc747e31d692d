// Payloads through signed URLs, event schemas and webhooks, against the platform stand-in over
// TLS on loopback: its REST side, its object store and its hooks service.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/payloads.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/schemas.h"
#include "lib/halvora/webhook.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;
using Request = nettest::TestRequest;

constexpr const char* kOID = PlatformStandin::kOID;
constexpr const char* kSecret = "hook-secret-1";

bool isStore(const Request& r) { return PlatformStandin::PathOf(r).starts_with("/store/"); }
// A post to a hook has the organization id as its first segment, where REST paths have "v1". Even
// "/" splits into one empty segment, so at(0) finds an element there.
bool isHook(const Request& r) { return PlatformStandin::Segments(r).at(0) == kOID; }

class Services : public ::testing::Test {
 protected:
  void SetUp() override { platform.AddHook("alerts one", kSecret); }

  // The requests of one kind, in order.
  template <class Pred>
  std::vector<Request> requests(Pred pred) const {
    // Requests() already leaves out the site-URL lookups, so counts taken from this list do not
    // include them.
    std::vector<Request> out;
    for (const Request& r : platform.Requests()) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  }
  // A refusal of every request of one kind while set.
  void refuse(bool (*which)(const Request&), std::optional<Reply> reply) {
    if (!reply) return platform.Refuse(nullptr);
    platform.Refuse([which, reply](const Request& r) -> std::optional<Reply> {
      if (!which(r)) return std::nullopt;
      return reply;
    });
  }

  // Declared before org, whose initializer calls it; destruction runs the other way, so the handle
  // goes before its platform.
  PlatformStandin platform;
  // Site URLs are kept once fetched: a test that changes them takes a new handle.
  std::shared_ptr<Organization> org = platform.Org();
};

TEST_F(Services, PayloadsRoundTripWithoutCredentialsAtTheSignedURLs) {
  // The explicit length 3 carries the zero byte in the middle; a conversion from the plain literal
  // would stop after "a".
  ASSERT_TRUE(org->CreatePayloadFromBytes("report one.bin", std::string("a\0b", 3)));
  auto back = org->Payload("report one.bin");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, std::string("a\0b", 3));

  std::string big(300000, 'z');
  // A single odd byte makes a lost or swapped chunk visible, which a run of equal bytes would
  // hide.
  big[12345] = '!';
  size_t offset = 0;
  // Hands out 7000 bytes at most, however much room the caller has, and returns 0 at the end,
  // which finishes the upload. With enough room that is 42 full chunks, 294000 bytes, then one of
  // 6000.
  ArtifactReader reader = [&](char* buf, size_t max) -> base::Expected<size_t> {
    const size_t n = std::min({max, size_t{7000}, big.size() - offset});
    std::copy_n(big.data() + offset, n, buf);
    offset += n;
    return n;
  };
  ASSERT_TRUE(org->CreatePayloadFromReader("big", reader));
  // Comparing inside EXPECT_TRUE keeps 300000 bytes out of the failure message.
  EXPECT_TRUE(platform.Objects()["big"] == big);

  // The store saw the first upload, its download and the streamed upload, in that order, so
  // indexes 0 and 2 are the two PUTs.
  const std::vector<Request> seen = requests(isStore);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].Target.starts_with("/store/report%20one.bin?sig=")) << seen[0].Target;
  EXPECT_EQ(seen[0].Headers.Get("Content-Length"), "3") << "bytes go with their length";
  EXPECT_EQ(seen[2].Headers.Get("Transfer-Encoding"), "chunked") << "a reader's go without";
  EXPECT_FALSE(seen[2].Headers.Get("Content-Length"));
  // The signature in the URL is the whole credential at the store, so the handle's token must not
  // travel there.
  for (const Request& r : seen) {
    EXPECT_FALSE(r.Headers.Get("Authorization")) << r.Method << " " << r.Target;
    EXPECT_FALSE(r.Headers.Get("hv-secret")) << r.Method << " " << r.Target;
    if (r.Method == "PUT") {
      EXPECT_EQ(r.Headers.Get("Content-Type"), "application/octet-stream");
    }
  }
  // The other side of the rule: requests to the REST side do carry the token.
  for (const Request& r : requests([](const Request& r) { return !isStore(r); })) {
    EXPECT_EQ(r.Headers.Get("Authorization"), "bearer tok-1") << r.Method << " " << r.Target;
  }

  auto listed = org->Payloads();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at("big").Size, big.size());
  EXPECT_EQ(listed->at("big").CreatedOn, PlatformStandin::kCreated);
  EXPECT_EQ(listed->at("big").By, "someone@example.test");

  ASSERT_TRUE(org->DeletePayload("big"));
  EXPECT_EQ(platform.Objects().count("big"), 0u);
  auto gone = org->DeletePayload("big");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Status(), 404);
}

TEST_F(Services, NoDownloadSucceedsOnARefusal) {
  platform.PutObject("p1", "abc");
  // Each case sets one of the two replies: platformSays answers the request for the signed URL,
  // storeSays the download that follows it.
  struct Case {
    const char* what;
    std::optional<Reply> platformSays, storeSays;
    const char* error;  // its start
  } cases[] = {
      {"platform 401 {}", Reply{401, "{}"}, std::nullopt, "api error: 401"},
      {"platform 500 HTML", Reply{500, "<html>down</html>"}, std::nullopt, "api error: 500"},
      {"platform 404 error", Reply{404, R"({"error":"no such payload"})"}, std::nullopt,
       "api error: 404"},
      {"platform 200 HTML", Reply{200, "<html>login</html>"}, std::nullopt,
       "error parsing response"},
      {"store 401 {}", std::nullopt, Reply{401, "{}"}, "failed to GET payload, http status: 401"},
      {"store 500 HTML", std::nullopt, Reply{500, "<html>down</html>"},
       "failed to GET payload, http status: 500"},
      {"store 403 error", std::nullopt, Reply{403, R"({"error":"expired"})"},
       "failed to GET payload, http status: 403"},
  };
  // Both overrides are set anew on each pass, so no case inherits the last one's: Off() or On()
  // settles the platform's answer, and refuse() with std::nullopt lifts the store's refusal.
  for (const Case& c : cases) {
    if (c.platformSays) {
      platform.On([&](const Request&) { return *c.platformSays; });
    } else {
      platform.Off();
    }
    refuse(isStore, c.storeSays);
    auto r = org->Payload("p1");
    // The message dereferences r only when the assertion fails, which is when it holds a value.
    ASSERT_FALSE(r) << c.what << " gave " << *r;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.what << ": " << r.error().Text();
  }
  platform.Off();
  refuse(isStore, std::nullopt);
  auto none = org->Payload("p2");
  ASSERT_FALSE(none) << "a signed URL to nothing gave " << *none;
  EXPECT_EQ(none.error().Text(), "failed to GET payload, http status: 404");
  ASSERT_TRUE(org->Payload("p1")) << "the refusals, not the payload, failed";

  refuse(isStore, Reply{403, "denied"});
  auto put = org->CreatePayloadFromBytes("p1", "xyz");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "failed to PUT payload, http status: 403");
  // The refused upload left the earlier bytes in place.
  EXPECT_EQ(platform.Objects()["p1"], "abc");
}

// Names that would add a level, start a query, name nothing or climb out. The store holds the
// payloads that a wrongly built path would reach instead ("a" for "a/b", "x" for "x?y"): they
// stay as they are, and each request names exactly the name given.
TEST_F(Services, HostileNamesStayOneSegment) {
  platform.PutObject("a", "A");
  platform.PutObject("x", "X");
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> op;
    std::string pathFormat;
  } cases[] = {
      {"upload", [&](const std::string& n) { return bool(org->CreatePayloadFromBytes(n, "n")); },
       "/v1/payload/{}/{}"},
      {"download", [&](const std::string& n) { return bool(org->Payload(n)); },
       "/v1/payload/{}/{}"},
      {"delete payload", [&](const std::string& n) { return bool(org->DeletePayload(n)); },
       "/v1/payload/{}/{}"},
      {"schema", [&](const std::string& n) { return bool(org->GetSchema(n)); },
       "/v1/orgs/{}/schema/{}"},
  };
  platform.Refuse([](const Request& r) -> std::optional<Reply> {
    if (PlatformStandin::PathOf(r).find("/schema/") == std::string::npos) return std::nullopt;
    return Reply{200, R"({"schema":{"event_type":"x","elements":["a"]}})"};
  });
  // The order of the cases matters: the download and the deletion work on what the upload stored,
  // and after the deletion only the two original objects are left.
  for (const Case& c : cases) {
    for (const std::string name : {"a/b", "x?y", "", ".", ".."}) {
      SCOPED_TRACE(fmt::format("{} {:?}", c.what, name));
      const size_t before = platform.Requests().size();
      const bool ok = c.op(name);
      if (name == "a/b" || name == "x?y") {
        EXPECT_TRUE(ok);
        // The log's size before the call is the index of the first request it adds. That is the
        // REST request; an upload or download then adds one to the store.
        const Request sent = platform.Requests().at(before);
        const std::string escaped = name == "a/b" ? "a%2Fb" : "x%3Fy";
        // fmt::runtime is needed because the pattern is a struct member, not a constant the
        // compiler can check.
        EXPECT_EQ(PlatformStandin::PathOf(sent),
                  fmt::format(fmt::runtime(c.pathFormat), kOID, escaped));
        const auto segments = PlatformStandin::Segments(sent);
        EXPECT_EQ(segments.back(), name) << "the platform reads the name given";
        if (std::string(c.what) == "upload") {
          EXPECT_EQ(platform.Objects()[name], "n") << "stored under the name given";
        }
      } else {
        EXPECT_FALSE(ok) << "took it";
        // An unchanged count shows that the name was refused before anything was sent.
        EXPECT_EQ(platform.Requests().size(), before);
      }
    }
  }
  EXPECT_EQ(platform.Objects(), (std::map<std::string, std::string>{{"a", "A"}, {"x", "X"}}))
      << "the uploads were deleted, and nothing else was touched";
}

TEST_F(Services, SchemasAndPlatformNames) {
  // The DELETE answer has no "success" field, which ResetSchemas has to read as false and not as
  // an error.
  platform.On([](const Request& r) {
    const std::string path = PlatformStandin::PathOf(r);
    if (path == "/v1/ontology") return Reply{200, R"({"platforms":{}})"};
    if (r.Method == "DELETE") return Reply{200, R"({"other":true})"};
    return Reply{200, R"({"event_types":["DNS_REQUEST","NEW_PROCESS"]})"};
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
    return Reply{200, R"({"platforms":{"windows":268435456,"linux":536870912}})"};
  });
  // The same handle gives the new answer, so the names are not kept from the first call.
  names = org->GetPlatformNames();
  ASSERT_TRUE(names);
  // Sorting keeps the check independent of the order in which the names come back.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"linux", "windows"}));
}

TEST_F(Services, WebhooksReachTheHookWithTheSecretCompressed) {
  auto sender = org->NewWebhookSender("alerts one", kSecret);
  ASSERT_TRUE(sender) << sender.error().Text();
  // Making a sender does look up the site URLs, but Requests() leaves those lookups out; empty
  // here means that the hook was not contacted.
  EXPECT_TRUE(platform.Requests().empty()) << "making a sender sends nothing";
  // The number is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it
  // survives only if it is carried as unsigned.
  auto value = base::ParseJSON(R"({"n":18446744073709551615,"detect":{"a":"b"}})");
  ASSERT_TRUE(value);
  auto sent = sender->Send(*value);
  ASSERT_TRUE(sent) << sent.error().Text();
  const auto kept = platform.HookBodies("alerts one");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], R"({"detect":{"a":"b"},"n":18446744073709551615})"
                     "\n");
  const Request r = platform.Requests().back();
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
  // One send before Close, one after it and 4 times 5 from the threads make 22.
  EXPECT_EQ(platform.HookBodies("alerts one").size(), 22u);

  // A sender with the wrong secret can still be made; the hook turns it down only when something
  // is sent.
  auto wrong = org->NewWebhookSender("alerts one", "");
  ASSERT_TRUE(wrong);
  auto refused = wrong->Send(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http status code 401: secret");
  EXPECT_EQ(platform.Requests().back().Headers.Get("hv-secret"), "") << "sent, empty";
  EXPECT_EQ(platform.HookBodies("alerts one").size(), 22u) << "the hook took nothing more";
  // The 22 posts taken and the refused one: the 401 was not retried.
  EXPECT_EQ(requests(isHook).size(), 23u) << "only the hook was asked";

  refuse(isHook, Reply{500, "oops"});
  refused = sender->Send(*value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http status code 500: oops");
  EXPECT_EQ(refused.error().Status(), 500);
  refuse(isHook, Reply{502, std::string(1000, 'e')});
  refused = sender->Send(*value);
  ASSERT_FALSE(refused);
  // Of the 1000-byte answer only the first 128 bytes reach the error text.
  EXPECT_EQ(refused.error().Text(), "http status code 502: " + std::string(128, 'e'));
}

// A 301, 302 or 303 would turn an upload into a GET without its body, whose answer would pass
// for the upload's: the upload fails with the redirect's status instead, and nothing goes where
// it pointed. A 307 keeps the method and the body, so it is still followed.
TEST_F(Services, AnUploadRedirectedToAGetFails) {
  auto sender = org->NewWebhookSender("alerts one", kSecret);
  ASSERT_TRUE(sender) << sender.error().Text();
  int status = 0;
  // status is captured by reference, so this one refusal serves each redirect code the test sets
  // below.
  platform.Refuse([&status](const Request& r) -> std::optional<Reply> {
    // The target answers 200, so a client that followed the redirect would report success and the
    // test would catch it.
    if (PlatformStandin::PathOf(r) == "/elsewhere") return Reply{200, "{}"};
    // Only the upload itself is redirected; the REST request for the signed URL passes through and
    // is answered as usual.
    if ((isStore(r) && r.Method == "PUT") || isHook(r)) {
      return Reply{status, "moved", {{"Location", "/elsewhere"}}};
    }
    return std::nullopt;
  });
  for (int s : {301, 302, 303}) {
    SCOPED_TRACE(s);
    status = s;
    auto bytes = org->CreatePayloadFromBytes("p1", "abc");
    ASSERT_FALSE(bytes) << "read as stored";
    EXPECT_EQ(bytes.error().Text(), fmt::format("failed to PUT payload, http status: {}", s));
    bool read = false;
    ArtifactReader once = [&](char* buf, size_t) -> base::Expected<size_t> {
      // std::exchange returns the old flag while setting it, so the first call gives one byte and
      // the next returns 0 for the end.
      if (std::exchange(read, true)) return 0;
      *buf = 'x';
      return 1;
    };
    auto streamed = org->CreatePayloadFromReader("p2", once);
    ASSERT_FALSE(streamed) << "read as stored";
    EXPECT_EQ(streamed.error().Text(), fmt::format("failed to PUT payload, http status: {}", s));
    auto sent = sender->Send(base::Value(1));
    ASSERT_FALSE(sent) << "read as taken";
    EXPECT_EQ(sent.error().Text(), fmt::format("http status code {}: moved", s));
    EXPECT_EQ(sent.error().Status(), s);
  }
  // The log covers all three codes and all three kinds of upload, so none of them reached the
  // target.
  EXPECT_TRUE(requests([](const Request& r) {
                return PlatformStandin::PathOf(r) == "/elsewhere";
              }).empty());

  status = 307;
  ASSERT_TRUE(org->CreatePayloadFromBytes("p1", "abc"));
  // With the 307 followed, the last request logged is the repeat at the target, with the method
  // and body of the first.
  const Request moved = platform.Requests().back();
  EXPECT_EQ(moved.Method, "PUT");
  EXPECT_EQ(moved.Target, "/elsewhere");
  EXPECT_EQ(moved.Body, "abc");
}

TEST_F(Services, AWebhookNeedsAHooksHostAndAWholeName) {
  // Set before org has looked up its site URLs, so its first lookup already sees this entry.
  platform.SetHooksEntry("");
  auto s = org->NewWebhookSender("alerts", kSecret);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "hook URL not found in org URLs");

  platform.SetHooksEntry(std::nullopt);
  // The hooks host is back for this new handle, so the refusals below come from the names alone.
  auto named = platform.Org();
  for (const char* name : {"", ".", ".."}) {
    auto refused = named->NewWebhookSender(name, kSecret);
    ASSERT_FALSE(refused) << "\"" << name << "\"";
    EXPECT_EQ(refused.error().Kind(), base::ErrorKind::kInvalid);
  }

  auto refusedURLs = platform.Org();
  // A refusal is asked even before the site-URL lookup is answered, which a handler set with On
  // never sees. The handle above was made earlier but has fetched nothing yet, so its lookup meets
  // the 403.
  platform.Refuse([](const Request&) { return Reply{403, R"({"error":"no"})"}; });
  s = refusedURLs->NewWebhookSender("alerts", kSecret);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("failed resolving org URLs: api error: 403"))
      << s.error().Text();
}

}  // namespace
}  // namespace halvora
