// The pubsub adapter's subscription calls against a loopback Pub/Sub of the test's: what a pull
// asks and how its answer is read and refused, acknowledgements and deadlines sent in batches
// the service accepts, which failures are repeated silently, and the pauses between restarts.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/cloud/pubsub/subscription.h"
#include "base/json.h"
#include "support/google/errors.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using nettest::TestHTTPServer;
using nettest::TestRequest;

// Every request gets status 200 with the current answer, so a test changes what the service says
// by assigning answer between calls. The server comes last because its handler uses the other
// members, which must exist before it starts and outlast it.
struct PubSub {
  std::mutex mu;
  std::vector<TestRequest> seen;
  std::string answer = "{}";
  TestHTTPServer srv{[this](const TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r);
    return TestHTTPServer::Response(200, answer);
  }};
  std::unique_ptr<vrx_pubsub::Subscription> sub() {
    std::string root = srv.URL();
    root.pop_back();
    auto s = std::make_unique<vrx_pubsub::Subscription>(root, "proj", "sub");
    // The subscription's own HTTP client is lent to the authorizer, so the subscription is built
    // first.
    auto auth = google::Authorizer::New("-", {}, true, s->HTTP());
    EXPECT_TRUE(auth);
    s->SetAuthorizer(std::move(*auth));
    return s;
  }
};

TEST(PubSubCalls, PullReadsDataAndRefusesWhatItCannotSettle) {
  PubSub ps;
  auto sub = ps.sub();
  // The data is base64: aGVsbG8= decodes to hello.
  ps.answer = R"({"receivedMessages":[{"ackId":"a1","message":{"data":"aGVsbG8="}},
                                      {"ackId":"a2","message":{"messageId":"7"}}]})";
  auto got = sub->Pull(base::Context(), 5);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].AckID, "a1");
  EXPECT_EQ((*got)[0].Data, "hello");
  EXPECT_EQ((*got)[1].Data, "");  // a message without data is an empty record
  EXPECT_EQ(ps.seen.back().Target, "/v1/projects/proj/subscriptions/sub:pull");
  EXPECT_EQ(ps.seen.back().Body, R"({"maxMessages":5})");

  ps.answer = "{}";
  got = sub->Pull(base::Context(), 5);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // In order: no ackId, an empty ackId, data that is not base64, a list that is no list, and an
  // answer that is no object. Without an ackId a message could not be acknowledged later, so the
  // pull fails instead of handing it out.
  for (const char* bad : {R"({"receivedMessages":[{"message":{}}]})",
                          R"({"receivedMessages":[{"ackId":"","message":{}}]})",
                          R"({"receivedMessages":[{"ackId":"a","message":{"data":"*"}}]})",
                          R"({"receivedMessages":{}})", "[]"}) {
    ps.answer = bad;
    EXPECT_FALSE(sub->Pull(base::Context(), 5)) << bad;
  }
}

TEST(PubSubCalls, SettlementsGoInBatchesTheServiceAccepts) {
  PubSub ps;
  auto sub = ps.sub();
  std::vector<std::string> ids;
  // One more than a batch of 2500 holds, so the acknowledgement takes two requests, with 2500 ids
  // and then 1. The deadline call adds the third request counted below.
  for (int i = 0; i < 2501; ++i) ids.push_back("id" + std::to_string(i));
  ASSERT_TRUE(sub->Acknowledge(base::Context(), ids));
  ASSERT_TRUE(sub->ModifyAckDeadline(base::Context(), {"x", "y"}, 0));
  ASSERT_EQ(ps.seen.size(), 3u);
  // Returns a copy of the object, since the parsed value it comes from ends with the lambda.
  auto body = [&](size_t i) { return base::ParseJSON(ps.seen[i].Body).value().as_object(); };
  EXPECT_EQ(ps.seen[0].Target, "/v1/projects/proj/subscriptions/sub:acknowledge");
  EXPECT_EQ(body(0).at("ackIds").as_array().size(), 2500u);
  EXPECT_EQ(body(1).at("ackIds").as_array().size(), 1u);
  EXPECT_EQ(ps.seen[2].Target, "/v1/projects/proj/subscriptions/sub:modifyAckDeadline");
  // A deadline of 0 must be sent, not left out as if it were unset: it makes the messages
  // available again at once.
  EXPECT_EQ(body(2).at("ackDeadlineSeconds").as_int64(), 0);
  // With no ids there is nothing to send: the call succeeds and the request count stays at 3.
  EXPECT_TRUE(sub->Acknowledge(base::Context(), {}));
  EXPECT_EQ(ps.seen.size(), 3u);
}

TEST(PubSubCalls, OnlyPassingFailuresAreRepeated) {
  // Rate limiting and server errors can clear by themselves, so they are repeated. A missing
  // subscription, a denied permission or a malformed request would fail the same way again.
  for (auto [status, again] :
       {std::pair{429, true}, {500, true}, {503, true}, {404, false}, {403, false}, {400, false}}) {
    EXPECT_EQ(vrx_pubsub::Transient(google::ParseHTTPError(status, "u", "{}")), again) << status;
  }
  // A transport failure has no HTTP status and is recognised by its mark alone. A cancellation is
  // not repeated, because the caller has asked for the work to stop.
  EXPECT_TRUE(vrx_pubsub::Transient(google::Mark<google::TransportError>(base::Error("reset"))));
  EXPECT_FALSE(vrx_pubsub::Transient(base::Error(base::ErrCancelled)));
}

TEST(PubSubRestarts, DelaysDoubleUpToFiveMinutes) {
  // Attempts count from 1, hence the i + 1 below. The eighth waits 2^8 = 256 seconds; the ninth
  // would wait 512 and is held at 300, as is the tenth.
  const std::vector<int> want = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(vrx_pubsub::RestartDelay(static_cast<int>(i) + 1), std::chrono::seconds(want[i]))
        << i + 1;
  }
}

}  // namespace
