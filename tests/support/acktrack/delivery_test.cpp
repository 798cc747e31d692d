// Look-back delivery as the tracked adapters assemble it: receipts from the tracker's
// ShipWithReceipt on the real ingestion client, observed through the same client.
#include <gtest/gtest.h>

#include <thread>

#include "stand_in_cert.h"
#include "standin.h"
#include "support/acktrack/tracker.h"
#include "support/utils/client_view.h"
#include "support/utils/dedupe.h"
#include "support/utils/lookback.h"

namespace acktrack {
namespace {

using namespace std::chrono_literals;

class Delivery : public ::testing::Test {
 protected:
  std::unique_ptr<utils::IngestionClient> connect(vrxtest::StandIn& s) {
    vrxclient::ClientOptions opts;
    opts.Identity = {"6d3b1f3e-2c1a-4e8f-9a77-1b2c3d4e5f60", "install-key"};
    opts.Platform = "text";
    opts.DestURL = s.URL();
    opts.Hostname = "collector-1";
    auto c = utils::NewClient(base::Context(), opts);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  void SetUp() override {
    dedupe = std::move(*utils::NewLocalDeduper(1h, 24h));
    cfg = {.Window = 1h, .Deduper = dedupe, .Namespace = "delivery"};
    cfg.Observer = [this](const utils::LookbackObservation& o) {
      confirmed += o.Confirmed;
      failures += o.Failures;
    };
    for (int i = 0; i < 300; ++i) {
      utils::ReplayEvent e;
      e.Key = cfg.Key({}, {"event", std::to_string(i)});
      e.Message.TextPayload = "event " + std::to_string(i);
      events.push_back(std::move(e));
    }
  }

  static utils::ReceiptShipFn through(ACKTracker& t) {
    return [&t](vrxclient::MessagePtr m,
                base::Duration timeout) -> base::Expected<vrxclient::AdmissionReceipt> {
      TRY_ASSIGN(ReceiptShipResult r, t.ShipWithReceipt(m, timeout));
      return r.Receipt;
    };
  }

  std::shared_ptr<utils::BatchDeduper> dedupe;
  utils::LookbackConfig cfg;
  std::vector<utils::ReplayEvent> events;
  uint64_t confirmed = 0;
  uint64_t failures = 0;
};

TEST_F(Delivery, RecordsKeysOnceThePlatformAcknowledged) {
  vrxtest::StandIn s(StandInCert().CertFile, StandInCert().KeyFile, {});
  auto client = connect(s);
  ASSERT_TRUE(client);
  auto tracker = std::move(*NewACKTracker(client.get(), 1, 16));
  ASSERT_TRUE(utils::DeliverLookback(base::Context(), cfg, *client, events, through(*tracker)));
  EXPECT_EQ(confirmed, 300u);
  EXPECT_EQ(s.Records().size(), 300u);
  for (const auto& e : events) EXPECT_TRUE(dedupe->Check(e.Key.Key));

  // A second run finds everything delivered and ships nothing.
  ASSERT_TRUE(utils::DeliverLookback(base::Context(), cfg, *client, events, through(*tracker)));
  EXPECT_EQ(s.Records().size(), 300u);
  (void)client->Close();
}

TEST_F(Delivery, ClosingClientEndsTheWait) {
  vrxtest::StandIn s(StandInCert().CertFile, StandInCert().KeyFile, {.AutoAck = false});
  auto client = connect(s);
  ASSERT_TRUE(client);
  auto tracker = std::move(*NewACKTracker(client.get(), 1, 16));
  events.resize(10);
  std::thread platform([&] {
    // Acknowledges the first four, then the client begins closing with the rest waiting.
    if (!s.WaitFor([](const auto& r) { return r.size() == 10; })) return;
    s.Ack(4);
    while (client->GetUnsent()->size() > 6) std::this_thread::sleep_for(1ms);
    (void)client->Close();
  });
  auto r = utils::DeliverLookback(base::Context(), cfg, *client, events, through(*tracker));
  platform.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookback receipt no longer confirmable");
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(confirmed, 4u);
  EXPECT_TRUE(dedupe->Check(events[3].Key.Key));
  EXPECT_FALSE(dedupe->Check(events[4].Key.Key));
}

}  // namespace
}  // namespace acktrack
