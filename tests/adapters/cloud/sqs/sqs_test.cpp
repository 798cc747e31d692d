// The "sqs" adapter's records and configuration: what a batch ships and which of its
// messages are deleted once the platform has the records.
#include <gtest/gtest.h>

#include "adapters/cloud/sqs/records.h"
#include "adapters/cloud/sqs/sqs.h"
#include "support/sqsbatch/fakes.h"

namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 10 seconds and returns as soon as f holds. The last call after the
// loop catches a change during the final sleep. f runs many times, so it must be repeatable.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(SQSAdapter, ShipsBodiesAndLeavesABodilessMessageForRedrive) {
  sqstest::FakeQueue q;
  q.Send("first");
  q.Send(std::nullopt);
  q.Send(R"({"k":"v"} )");
  auto c = std::make_unique<fakes::FakeView>(sqstest::HeldClient());
  // The client is about to move into the engine with its view, so a plain pointer is kept for
  // looking at what was shipped. It is good only while the engine holds the view.
  fakes::FakeClient* client = &c->Client();
  // Warnings may come from the engine's own threads, so the list is guarded. Both are declared
  // before the engine and so outlast it.
  std::mutex mu;
  std::vector<std::string> warnings;
  sqsbatch::EngineOptions opts;
  opts.ClientOptions.OnWarning = [&](const std::string& w) {
    std::lock_guard lock(mu);
    warnings.push_back(w);
  };
  sqsbatch::Engine engine(base::Context(), sqstest::SourceFor(q), std::move(c), opts);
  ASSERT_TRUE(engine.Start([&](const base::Context& ctx, const sqsbatch::Batch& m) {
    return vrx_sqs::PrepareBatch(engine, opts.ClientOptions, ctx, m);
  }));
  // Three messages were sent but only two can ship, since the second has no body.
  ASSERT_TRUE(eventually([&] { return client->Shipped().size() == 2; }));
  EXPECT_EQ(client->Texts(), (std::vector<std::string>{"first", R"({"k":"v"} )"}));
  // The bound is in milliseconds, so a time in seconds, a thousand times smaller, would fail.
  EXPECT_GT(client->Shipped()[0]->TimestampMs, 1700000000000u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"retaining SQS notification missing body for redrive/DLQ"});
  }
  // The records have been shipped but not acknowledged, and until they are no message may be
  // deleted.
  EXPECT_TRUE(q.Calls("DeleteMessageBatch").empty());

  client->AckAll();
  // One message remains: the one without a body, which is left in the queue.
  ASSERT_TRUE(eventually([&] { return q.Remaining() == 1; }));
  auto entries = q.Calls("DeleteMessageBatch").at(0).Body.at("Entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // The Ids number the entries of this request, not the queue's messages. Entry 1 carries the
  // handle h3-, the third message, because the second was skipped.
  EXPECT_EQ(entries[0].at("Id").as_string(), "0");
  EXPECT_EQ(entries[1].at("Id").as_string(), "1");
  EXPECT_EQ(std::string(entries[1].at("ReceiptHandle").as_string()).substr(0, 3), "h3-");
  EXPECT_TRUE(engine.Close());
}

TEST(SQSConfig, ValidateNamesTheFirstMissingKey) {
  vrx_sqs::SQSConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "key";
  c.ClientOptions.Platform = "text";
  c.ClientOptions.SensorSeedKey = "seed";
  // Each step fills in the key just reported, which pins the order: access_key, secret_key,
  // region, queue_url.
  EXPECT_EQ(c.Validate().error().Text(), "missing access_key");
  c.AccessKey = "a";
  EXPECT_EQ(c.Validate().error().Text(), "missing secret_key");
  c.SecretKey = "s";
  EXPECT_EQ(c.Validate().error().Text(), "missing region");
  c.Region = "us-east-1";
  EXPECT_EQ(c.Validate().error().Text(), "missing queue_url");
  c.QueueURL = "https://sqs.us-east-1.amazonaws.com/1/q";
  EXPECT_TRUE(c.Validate());
  // The other keys stay set, so the prefixed error can only come from the client options.
  c.ClientOptions = {};
  EXPECT_EQ(c.Validate().error().Text().rfind("client_options: ", 0), 0u);
}

}  // namespace
