// The tracker on the real ingestion client against a loopback stand-in of the platform that
// acknowledges at random moments up to random records and cuts the connection now and then.
// Whatever Confirm returns must already be covered by an acknowledgement the platform sent.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/vrxclient/errors.h"
#include "stand_in_cert.h"
#include "standin.h"
#include "support/acktrack/tracker.h"
#include "support/utils/client_view.h"

namespace acktrack {
namespace {

using namespace std::chrono_literals;

constexpr int kProducers = 4;
constexpr int kRecordsEach = 1000;
constexpr int kRecordsPerPosition = 2;

struct Ledger {
  std::mutex mu;
  // stream -> position number -> the highest sequence number among the position's records
  std::map<std::string, std::map<uint64_t, uint64_t>> highest;
  std::map<std::string, uint64_t> confirmed;  // newest confirmed position per stream
  std::map<std::string, uint64_t> last;       // newest registered position per stream
};

TEST(TrackerStress, NeverConfirmsAheadOfTheAcknowledgements) {
  const nettest::IssuedCert& cert = StandInCert();
  vrxclient::SetInitialReconnectBackoff(20ms);
  vrxtest::StandIn standIn(cert.CertFile, cert.KeyFile, {.Window = 200, .AutoAck = false});

  vrxclient::ClientOptions opts;
  opts.Identity = {"6d3b1f3e-2c1a-4e8f-9a77-1b2c3d4e5f60", "install-key"};
  opts.Platform = "text";
  opts.DestURL = standIn.URL();
  opts.Hostname = "collector-1";
  auto client = utils::NewClient(base::Context(), opts);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto tracker = std::move(*NewACKTracker(client->get(), kProducers, 16));

  Ledger ledger;
  std::atomic<uint64_t> ackSent{0};  // raised before the acknowledgement goes out
  std::atomic<bool> producing{true};
  std::atomic<int> failures{0};
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const std::string stream = "producer-" + std::to_string(p);
      ACKDependency dep;
      uint64_t highest = 0;
      for (int i = 1; i <= kRecordsEach; ++i) {
        auto m = std::make_shared<vrxclient::protocol::DataMessage>();
        m->TextPayload = stream + " " + std::to_string(i);
        base::Expected<ACKDependency> d = base::Error("not shipped");
        do {
          d = tracker->Ship(m, 100ms);
        } while (!d && d.error().Is(vrxclient::ErrBufferFull));
        if (!d) {
          ADD_FAILURE() << d.error().Text();
          ++failures;
          return;
        }
        highest = m->SeqNum;
        dep = *dep.Include(*d);
        if (i % kRecordsPerPosition != 0 && i != kRecordsEach) continue;
        const uint64_t position = static_cast<uint64_t>(i);
        {
          std::lock_guard lk(ledger.mu);
          ledger.highest[stream][position] = highest;
          ledger.last[stream] = position;
        }
        auto registered = tracker->Candidate(stream, std::to_string(position), dep);
        if (!registered) {
          ADD_FAILURE() << registered.error().Text();
          ++failures;
          return;
        }
      }
    });
  }

  // The platform: acknowledges up to a random record of the current connection that is not
  // yet acknowledged, at random moments, and now and then drops the connection.
  std::thread platform([&] {
    std::mt19937 rng(seed);
    uint64_t acked = 0;
    while (producing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
      const int connection = standIn.Connections();
      std::vector<uint64_t> open;
      size_t onConnection = 0;
      for (const auto& r : standIn.Records()) {
        if (r.Connection != connection) continue;
        ++onConnection;
        if (r.Seq > acked) open.push_back(r.Seq);
      }
      // Now and then at random, and at the latest after 600 records on one connection.
      if (rng() % 60 == 0 || onConnection >= 600) {
        standIn.Cut();
        standIn.WaitForHeaders(static_cast<size_t>(connection) + 1);
        continue;
      }
      if (open.empty()) continue;
      acked = open[rng() % open.size()];
      ackSent = acked;
      standIn.Ack(acked);
    }
  });

  auto check = [&](const std::map<std::string, std::string>& got) {
    const uint64_t acknowledged = ackSent.load();
    std::lock_guard lk(ledger.mu);
    for (const auto& [stream, text] : got) {
      const uint64_t position = std::stoull(text);
      const uint64_t highest = ledger.highest[stream].at(position);
      EXPECT_LE(highest, acknowledged) << stream << " position " << position;
      EXPECT_GT(position, ledger.confirmed[stream]) << stream;
      ledger.confirmed[stream] = position;
    }
  };
  std::thread confirmer([&] {
    while (producing) {
      auto got = tracker->Confirm();
      if (!got) {
        ADD_FAILURE() << got.error().Text();
        ++failures;
        return;
      }
      check(*got);
      std::this_thread::sleep_for(1ms);
    }
  });

  for (auto& t : producers) t.join();
  producing = false;
  platform.join();
  confirmer.join();
  ASSERT_EQ(failures.load(), 0);

  // Now the platform acknowledges everything; in the end every stream's last position comes
  // back.
  standIn.SetAutoAck(true);
  ackSent = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE((*client)->Drain(30s));
  auto got = tracker->Confirm();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  check(*got);
  {
    std::lock_guard lk(ledger.mu);
    ASSERT_EQ(ledger.last.size(), static_cast<size_t>(kProducers));
    for (const auto& [stream, position] : ledger.last) {
      EXPECT_EQ(ledger.confirmed[stream], position) << stream;
    }
  }
  EXPECT_GT(standIn.Connections(), 1);
  auto closed = (*client)->Close();
  EXPECT_TRUE(closed.Unacked.empty());
}

}  // namespace
}  // namespace acktrack
