// Sensor listings and the calls that name a sensor, a device or a tag, against the platform
// stand-in over TLS: every page is read in order, a failed page is asked for again with the
// same token, cancelling ends the requests, and ids that would change the request's shape
// neither succeed nor reach anything but the resource they name.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "lib/halvora/organization.h"
#include "lib/halvora/sensor.h"
#include "lib/halvora/test_authority.h"
#include "platform_standin.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::PlatformStandin;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

class SensorResources : public ::testing::Test {
 protected:
  nettest::IssuedCert cert = testing::ProcessAuthority().Issue();
  PlatformStandin platform{cert};
  std::shared_ptr<Organization> org = [this] {
    ClientOptions o;
    o.OID = kOID;
    o.JWT = PlatformStandin::kToken;
    o.URL = platform.APIURL();
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }();

  // The continuation token of every listing request, in order ("" for a first page).
  std::vector<std::string> listingTokens() const {
    std::vector<std::string> out;
    for (const auto& r : platform.Requests()) {
      if (PlatformStandin::Segments(r).at(1) != "sensors") continue;
      const size_t q = r.Target.find('?');
      auto query = net::ParseQuery(q == std::string::npos ? "" : r.Target.substr(q + 1));
      EXPECT_TRUE(query) << r.Target;
      out.push_back(query && (*query)["continuation_token"].size() == 1
                        ? (*query)["continuation_token"][0]
                        : "");
    }
    return out;
  }
  void fiveSensorsThreePages() {
    for (const char* sid : {"s1", "s2", "s3", "s4", "s5"})
      platform.AddSensor(sid, "h-" + std::string(sid));
    platform.PageSize(2);
  }
};

std::vector<std::string> ids(const std::map<std::string, Sensor>& sensors) {
  std::vector<std::string> out;
  for (const auto& [sid, s] : sensors) {
    EXPECT_EQ(s.Hostname, "h-" + sid);
    out.push_back(sid);
  }
  return out;
}

const std::vector<std::string> kAll = {"s1", "s2", "s3", "s4", "s5"};

TEST_F(SensorResources, ListingReadsThreePagesAndRetriesAFailedPageWithItsToken) {
  fiveSensorsThreePages();
  platform.FailPage("page-2", 1);
  auto all = org->ListSensors();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(ids(*all), kAll);
  EXPECT_EQ(listingTokens(), (std::vector<std::string>{"", "page-2", "page-2", "page-3"}));

  // A page that keeps failing ends the listing; the pages before it are not returned.
  platform.FailPage("page-3", 4);
  auto failed = org->ListSensorsFromSelector("plat == linux");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status(), 500) << failed.error().Text();
  EXPECT_EQ(listingTokens().size(), 4u + 2 + 4) << "one request for each of four attempts";
}

TEST_F(SensorResources, IterativeListingAsksForAFailedPageAgainWithTheSameToken) {
  fiveSensorsThreePages();
  platform.FailPage("page-2", 4);
  std::map<std::string, Sensor> seen;
  std::string token;
  int failures = 0;
  do {
    auto page = org->ListSensorsFromSelectorIteratively(base::Context(), "", token, {});
    if (!page) {
      ASSERT_EQ(++failures, 1) << page.error().Text();
      continue;  // the same token again
    }
    for (auto& [sid, s] : page->Sensors) seen.insert_or_assign(sid, std::move(s));
    token = page->ContinuationToken;
  } while (!token.empty());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(ids(seen), kAll);
  EXPECT_EQ(listingTokens(), (std::vector<std::string>{"", "page-2", "page-2", "page-2", "page-2",
                                                       "page-2", "page-3"}));
}

TEST_F(SensorResources, CancellingAListingEndsItsRequestAndSendsNoOther) {
  fiveSensorsThreePages();
  base::CancelSource cancel;
  auto first = org->ListSensorsFromSelectorIteratively(cancel.GetContext(), "", "", {});
  ASSERT_TRUE(first) << first.error().Text();
  platform.HangPage(first->ContinuationToken);
  auto second = std::async(std::launch::async, [&] {
    return org->ListSensorsFromSelectorIteratively(cancel.GetContext(), "",
                                                   first->ContinuationToken, {});
  });
  ASSERT_TRUE(platform.WaitHungPages(1));
  cancel.Cancel();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the request outlived its context";
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCancelled)) << r.error().Text();
  platform.HangPage("");

  auto late = org->ListSensorsFromSelectorIteratively(cancel.GetContext(), "", "page-3", {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrorKind::kCancelled)) << late.error().Text();
  EXPECT_EQ(listingTokens(), (std::vector<std::string>{"", "page-2"}))
      << "a cancelled page is not retried, and a cancelled listing asks for nothing";
}

// Every call that puts an id or a tag into the path, with ids that would add a level, start a
// query, name nothing or climb out. The platform holds sensors that a wrongly built path would
// reach instead ("x" for "x?y", "a" for "a/b"), and a tag "a+b" that a space written as "+"
// would name: none may change, and each request that goes out names exactly the id given.
TEST_F(SensorResources, HostileIdsNeitherSucceedNorReachAnotherResource) {
  platform.AddSensor("a", "host-a", {"a+b", "b"});
  platform.AddSensor("x", "host-x", {"x"});
  platform.AddSensor("..", "host-dots");
  const std::string before = platform.State();

  using Call = std::function<base::Expected<void>(const std::string& id)>;
  auto onSensor = [this](std::function<base::Expected<void>(Sensor&)> op) -> Call {
    return [this, op](const std::string& id) {
      Sensor s;
      s.SID = id;
      s.Organization = org.get();
      return op(s);
    };
  };
  auto lastError = [](const Sensor& s) -> base::Expected<void> {
    if (s.LastError) return *s.LastError;
    return {};
  };
  struct Case {
    const char* name;
    Call call;
    size_t idAt;  // the path segment (after "v1") that must read as the id
  } cases[] = {
      {"Update", onSensor([&](Sensor& s) { return lastError(s.Update()); }), 1},
      {"GetSensor", [&](const std::string& id) { return lastError(org->GetSensor(id)); }, 1},
      {"IsolateFromNetwork", onSensor([](Sensor& s) { return s.IsolateFromNetwork(); }), 1},
      {"RejoinNetwork", onSensor([](Sensor& s) { return s.RejoinNetwork(); }), 1},
      {"GetTags", onSensor([](Sensor& s) -> base::Expected<void> {
         TRY(s.GetTags());
         return {};
       }),
       1},
      {"AddTag", onSensor([](Sensor& s) { return s.AddTag("b", 0s); }), 1},
      {"RemoveTag", onSensor([](Sensor& s) { return s.RemoveTag("b"); }), 1},
      {"Seal", onSensor([](Sensor& s) { return s.Seal(); }), 1},
      {"Unseal", onSensor([](Sensor& s) { return s.Unseal(); }), 1},
      {"Task", onSensor([](Sensor& s) { return s.Task("os_info"); }), 1},
      {"Delete", onSensor([](Sensor& s) { return s.Delete(); }), 1},
      {"Device.AddTag",
       [&](const std::string& id) {
         return Device{id, org.get()}.AddTag("b", 0s);
       },
       1},
      {"GetSensorsWithTag",
       [&](const std::string& tag) -> base::Expected<void> {
         TRY(org->GetSensorsWithTag(tag));
         return {};
       },
       3},
  };
  for (const Case& c : cases) {
    for (const std::string id : {"a/b", "x?y", "a/../x", "a b", "", ".", ".."}) {
      SCOPED_TRACE(fmt::format("{}({:?})", c.name, id));
      const size_t sent = platform.Requests().size();
      auto r = c.call(id);
      ASSERT_FALSE(r) << "succeeded";
      const auto requests = platform.Requests();
      if (id.empty() || id == "." || id == "..") {
        EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid) << r.error().Text();
        EXPECT_EQ(requests.size(), sent) << "sent " << requests.back().Target;
        continue;
      }
      ASSERT_EQ(requests.size(), sent + 1) << r.error().Text();
      const auto path = PlatformStandin::Segments(requests.back());
      ASSERT_GT(path.size(), c.idAt) << requests.back().Target;
      EXPECT_EQ(path[c.idAt], id) << requests.back().Target;
      EXPECT_EQ(requests.back().Target.find('?'), std::string::npos) << requests.back().Target;
    }
  }
  EXPECT_EQ(platform.State(), before);

  // The same calls on the sensors that are there do reach them: the table above fails for
  // the ids, not for the calls.
  Sensor a = org->GetSensor("a");
  ASSERT_FALSE(a.LastError) << a.LastError->Text();
  EXPECT_EQ(a.Hostname, "host-a");
  ASSERT_TRUE(a.Seal());
  ASSERT_TRUE(a.RemoveTag("b"));
  auto plus = org->GetSensorsWithTag("a+b");
  ASSERT_TRUE(plus) << plus.error().Text();
  EXPECT_EQ(plus->count("a"), 1u);
  ASSERT_TRUE(a.Delete());
  EXPECT_EQ(platform.State(), ".. host-dots []\nx host-x [x]\n");
}

}  // namespace
}  // namespace halvora
