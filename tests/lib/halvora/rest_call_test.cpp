/*
 * Sends requests built with RestCall through an organization's client to a FakePlatform and checks
 * both what went out and what came back. The fixture points the organization at the fake's URL,
 * and a test installs its reply handler with On before it sends. The fake records requests in
 * order over a whole test, so the counts and indexes below include every earlier call in that
 * test.
 */
#include "lib/halvora/rest_call.h"

#include <gtest/gtest.h>

#include "lib/halvora/client.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/organization.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Request;

constexpr base::ErrorId ErrNoWrapper{"no wrapper"};

class RestCallTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so client() is not reached with a
  // null org_.
  void SetUp() override {
    ClientOptions o;
    o.OID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
    o.URL = platform_.URL();
    auto org = NewOrganizationFromClientOptions(o, nullptr);
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
  }
  Client& client() { return org_->client(); }

  // Members are destroyed in reverse order, so org_ drops its reference before the platform it
  // talks to goes away.
  FakePlatform platform_;
  std::shared_ptr<Organization> org_;
};

TEST_F(RestCallTest, SegmentsAreEscapedAndShapeChangingOnesNeverSent) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  ASSERT_TRUE(RestCall("DELETE", {"things", "a/b?c d"}).Send(client()));
  ASSERT_EQ(platform_.Count(), 1u);
  EXPECT_EQ(platform_.Requests()[0].Method, "DELETE");
  EXPECT_EQ(platform_.Requests()[0].Target, "/v1/things/a%2Fb%3Fc%20d");

  // Each of these would change the shape of the path rather than name something in it. The count
  // stays at 1, from the DELETE above, which shows the refusal comes before sending.
  for (const char* bad : {"", ".", ".."}) {
    auto sent = RestCall("DELETE", {"things", bad, "x"}).Send(client());
    EXPECT_FALSE(sent) << bad;
  }
  EXPECT_EQ(platform_.Count(), 1u) << "a refused path reaches no resource";
}

TEST_F(RestCallTest, QueryAndFormKeepRepeatedKeysAndEmptyValues) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  ASSERT_TRUE(RestCall("POST", {"x"})
                  .Query("perm", "a")
                  .Query("perm", "b")
                  .Query("empty", "")
                  .Form("tags", "t1")
                  .Form("tags", "t2")
                  .Form("desc", "")
                  .Send(client()));
  // Keys come out sorted while the values of one key keep the order they were added in, so perm=a,
  // perm=b, empty= is sent as empty=&perm=a&perm=b.
  const Request r = platform_.Requests().at(0);
  EXPECT_EQ(r.Target, "/v1/x?empty=&perm=a&perm=b");
  EXPECT_EQ(r.Body, "desc=&tags=t1&tags=t2");
  EXPECT_EQ(r.Headers.Get("Content-Type").value_or(""), "application/x-www-form-urlencoded");

  ASSERT_TRUE(RestCall("POST", {"y"}).Form(URLValues{}).Send(client()));
  EXPECT_EQ(platform_.Requests().at(1).Body, "") << "no values, no body";
}

TEST_F(RestCallTest, UnwrapsOneKeyAndReportsAMissingWrapperOnlyWhenAsked) {
  platform_.On([](const Request& r) {
    if (FakePlatform::Path(r) == "/v1/wrapped") {
      // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the comparison below fails if
      // the number passes through floating point. "007" must likewise stay a string.
      return FakePlatform::JSON(
          200, R"({"7e41e07b-c44c-43a3-b78d-41f34204789d":{"big":9007199254740993,"s":"007"}})");
    }
    return FakePlatform::JSON(200, R"({"other":{}})");
  });
  auto inner = RestCall("GET", {"wrapped"}).Unwrap(org_->GetOID()).Get<Dict>(client());
  ASSERT_TRUE(inner) << inner.error().Text();
  EXPECT_EQ(base::WriteJSON(inner->ToValue(), base::KeyOrder::kSorted),
            R"({"big":9007199254740993,"s":"007"})");

  // With no error given to Unwrap, a reply lacking the key counts as success with an empty Dict;
  // the call below passes ErrNoWrapper and gets that error instead.
  auto absent = RestCall("GET", {"bare"}).Unwrap(org_->GetOID()).Get<Dict>(client());
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  auto required =
      RestCall("GET", {"bare"}).Unwrap(org_->GetOID(), ErrNoWrapper).Get<Dict>(client());
  ASSERT_FALSE(required);
  EXPECT_TRUE(required.error().Is(ErrNoWrapper));
  EXPECT_EQ(platform_.Count(), 3u) << "a missing wrapper is not retried";
}

TEST_F(RestCallTest, ErrorPrefixKeepsTheStatus) {
  platform_.On([](const Request&) { return FakePlatform::JSON(403, R"({"error":"no"})"); });
  auto sent = RestCall("GET", {"x"}).ErrorPrefix("outputs").Send(client());
  ASSERT_FALSE(sent);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sent.error().Text().rfind("outputs: api error: ", 0), 0u) << sent.error().Text();
  EXPECT_EQ(sent.error().Status(), 403);
}

}  // namespace
}  // namespace halvora
