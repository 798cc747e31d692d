// Interactive tasking end to end: sensors tasked over the REST API answer on the live output
// stream, against a platform stand-in that speaks TLS on both.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/halvora/logger.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/sensor.h"
#include "lib/halvora/spout.h"
#include "lib/halvora/test_authority.h"
#include "os/env.h"
#include "platform_standin.h"
#include "process_counts.h"
#include "test_pki.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::PlatformStandin;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
constexpr const char* kKey = "0b6a6f4e-3c3a-4c59-9a53-3c1d7b9b2f10";

class Tasking : public ::testing::Test {
 protected:
  nettest::IssuedCert cert = testing::ProcessAuthority().Issue();
  PlatformStandin platform{cert};

  std::shared_ptr<Organization> makeOrg() {
    ClientOptions o;
    o.OID = kOID;
    o.APIKey = kKey;
    o.JWT = PlatformStandin::kToken;
    o.URL = platform.APIURL();
    auto org = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(org) << org.error().Text();
    StreamSettings s;
    s.Host = platform.StreamHost();
    (*org)->WithStreamSettings(std::move(s)).WithInvestigationID("inv-7");
    return *org;
  }

  void SetUp() override {
    platform.AddSensor("s-one", "alpha");
    platform.AddSensor("s-two", "beta");
  }
};

std::string taskOf(const base::Value& response) {
  return std::string(response.at("event").at("task").as_string());
}

std::string trackingOf(const base::Value& response) {
  return std::string(response.at("routing").at("investigation_id").as_string());
}

// Both requests' answers reach the platform's stream only after the connection they were
// sent on has gone; each request still gets its own answer and nothing of the other's.
TEST_F(Tasking, TwoConcurrentRequestsGetOnlyTheirOwnAnswersAcrossADroppedStream) {
  auto org = makeOrg();
  Sensor one = org->GetSensor("s-one");
  Sensor two = org->GetSensor("s-two");
  ASSERT_FALSE(one.LastError) << one.LastError->Text();
  EXPECT_EQ(one.Hostname, "alpha");
  EXPECT_EQ(one.InvestigationID, "inv-7");

  platform.Hold(true);
  auto askOne = std::async(std::launch::async, [&] { return one.SimpleRequest("os_info"); });
  auto askTwo = std::async(std::launch::async, [&] { return two.SimpleRequest("os_services"); });
  ASSERT_TRUE(platform.WaitTasks(2));
  platform.Emit(R"({"routing":{"investigation_id":"inv-7/someone-else"},"event":{"task":"x"}})");
  platform.DropStream();
  ASSERT_TRUE(platform.WaitStreams(2)) << "the stream did not reconnect";
  platform.Hold(false);

  auto first = askOne.get();
  auto second = askTwo.get();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(taskOf(*first), "os_info");
  EXPECT_EQ(taskOf(*second), "os_services");
  EXPECT_EQ(first->at("routing").at("event_type"), "RECEIPT") << "a notification counted";
  EXPECT_NE(trackingOf(*first), trackingOf(*second));
  EXPECT_EQ(trackingOf(*first).rfind("inv-7/", 0), 0u);

  // Each task carried its own tracking id, and the stream's header named the prefix.
  std::vector<std::string> sent;
  for (const auto& r : platform.Requests()) {
    if (r.Method != "POST") continue;
    auto form = net::ParseQuery(r.Body);
    ASSERT_TRUE(form);
    sent.push_back((*form)["investigation_id"].at(0));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE((sent[0] == trackingOf(*first) && sent[1] == trackingOf(*second)) ||
              (sent[1] == trackingOf(*first) && sent[0] == trackingOf(*second)));
  for (const auto& h : platform.StreamHeaders()) {
    EXPECT_NE(h.find(R"("inv_id":"inv-7")"), std::string::npos) << h;
  }
}

size_t posts(const PlatformStandin& platform) {
  size_t n = 0;
  for (const auto& r : platform.Requests()) n += r.Method == "POST" ? 1 : 0;
  return n;
}

// What SimpleRequest returns: one answer for one task, a list for several; with
// UntilCompletion every answer before the sensors' "done" messages, which are left out.
TEST_F(Tasking, SimpleRequestGathersAsAskedAndReturnsTheRightShape) {
  auto org = makeOrg();
  Sensor one = org->GetSensor("s-one");
  platform.AnswerDone(true);
  SimpleRequestOptions until;
  until.Timeout = 30s;
  until.UntilCompletion = true;

  auto single = one.SimpleRequest("os_a", until);
  ASSERT_TRUE(single) << single.error().Text();
  ASSERT_TRUE(single->is_object());
  EXPECT_EQ(taskOf(*single), "os_a");

  auto both = one.SimpleRequest(std::vector<std::string>{"os_b", "os_c"}, until);
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_TRUE(both->is_array());
  ASSERT_EQ(both->as_array().size(), 2u);
  EXPECT_EQ(taskOf(both->as_array()[0]), "os_b");
  EXPECT_EQ(taskOf(both->as_array()[1]), "os_c");

  // Without UntilCompletion the first two answers end it, the first task's "done" among them.
  SimpleRequestOptions plain;
  plain.Timeout = 30s;
  auto firstTwo = one.SimpleRequest(std::vector<std::string>{"os_d", "os_e"}, plain);
  ASSERT_TRUE(firstTwo) << firstTwo.error().Text();
  ASSERT_EQ(firstTwo->as_array().size(), 2u);
  EXPECT_EQ(taskOf(firstTwo->as_array()[0]), "os_d");
  EXPECT_EQ(firstTwo->as_array()[1].at("ERROR_MESSAGE"), "done");

  SimpleRequestOptions none;
  const size_t sent = posts(platform);
  auto timedOut = one.SimpleRequest("os_f", none);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "timeout waiting for responses");
  EXPECT_EQ(posts(platform), sent + 1) << "the task goes out before the wait";

  auto anonymous = makeOrg();
  anonymous->WithInvestigationID("");
  Sensor stranger = anonymous->GetSensor("s-two");
  auto refused = stranger.SimpleRequest("os_g");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "failed to make organization interactive: investigation ID must be set for "
            "interactive mode to be enabled");
  EXPECT_EQ(posts(platform), sent + 1) << "nothing is sent without an investigation id";
}

// Close while the stream is reconnecting (its dial hanging on an upgrade that gets no
// answer): every waiter wakes, and no thread or socket of the stream is left.
TEST_F(Tasking, CloseDuringAReconnectWakesEveryWaiterAndLeavesNothing) {
  auto org = makeOrg();
  Sensor one = org->GetSensor("s-one");
  ASSERT_FALSE(one.LastError) << one.LastError->Text();
  std::thread([] {}).join();  // a thread sanitizer adds a thread of its own at the first
  [[maybe_unused]] const size_t threads = testing::Threads(), socks = testing::Sockets();

  platform.Hold(true);
  auto collector = one.Request(std::vector<std::string>{"os_info"});
  ASSERT_TRUE(collector) << collector.error().Text();
  auto waiting = std::async(std::launch::async, [&] {
    SimpleRequestOptions o;
    o.Timeout = 600s;
    return one.SimpleRequest("os_services", o);
  });
  ASSERT_TRUE(platform.WaitTasks(2));
  platform.HangUpgrades(true);
  platform.DropStream();
  ASSERT_TRUE(platform.WaitHanging(1)) << "the stream is not reconnecting";

  auto reading = std::async(std::launch::async, [&] { return (*collector)->Get(); });
  std::this_thread::sleep_for(50ms);
  const auto closing = std::chrono::steady_clock::now();
  org->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s) << "Close waited for the dial";
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "timeout waiting for responses");
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reading.get().has_value());

  // A request after Close gets a collector that is already closed, not one that waits forever.
  auto late = one.Request(std::vector<std::string>{"os_info"});
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_FALSE((*late)->Get().has_value());

  platform.HangUpgrades(false);
#ifdef __linux__
  EXPECT_TRUE(testing::Eventually([&] { return testing::Threads() <= threads; }))
      << testing::Threads() << " threads, " << threads << " before";
  EXPECT_TRUE(testing::Eventually([&] { return testing::Sockets() <= socks; }))
      << testing::Sockets() << " sockets, " << socks << " before";
#endif
}

}  // namespace
}  // namespace halvora
