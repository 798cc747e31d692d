/*
 * Exercises Sensor, Device, TagInfo and the organization's sensor listings against a FakePlatform,
 * checking the exact path, form and query sent and how replies are decoded. A test installs a
 * reply handler, calls an operation and then looks at the last recorded request or at the sensor's
 * state. Failures show up in two places, the returned value and the sensor's LastError, and
 * several tests compare them. Sensors and devices made here point back to the fixture's
 * organization, through which their requests travel.
 */
#include "lib/halvora/sensor.h"

#include <gtest/gtest.h>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/fake_platform.h"
#include "lib/halvora/organization.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

class SensorTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  // The lambda reads platform through this, so platform must be declared first. It uses
  // EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::shared_ptr<Organization> org = [this] {
    ClientOptions o;
    o.OID = kOID;
    o.JWT = "tok";
    o.URL = platform.URL();
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }();

  Sensor sensor(const std::string& sid) {
    Sensor s;
    s.SID = sid;
    // A raw pointer: the sensor must not outlive the fixture's org.
    s.Organization = org.get();
    return s;
  }
  void answerEmpty() {
    platform.On([](const Request&) { return FakePlatform::JSON(200, "{}"); });
  }
};

// A compressed payload as the platform writes it inside a JSON text, with a line break (an
// escaped one) inside the Base64 text and something after the first JSON value.
std::string payload(const std::string& json) {
  // The decoder must stop after the first JSON value, so the "ignored" array is there to be left
  // unread.
  std::string b64 = base::Base64Encode(base::GzipCompress(json + "\n[\"ignored\"]"));
  // Inserts a backslash and an n, two characters, which the JSON parser turns into a real line
  // break inside the string. Cutting at 10 is in range for any input, since a gzip stream is at
  // least 18 bytes and so gives 24 or more Base64 characters.
  return b64.substr(0, 10) + "\\n" + b64.substr(10);
}

TEST_F(SensorTest, IdsAreEscapedAsOneSegmentAndHollowOnesRefused) {
  answerEmpty();
  struct Case {
    std::string sid, target;  // empty target: refused before sending
  } cases[] = {
      {"groups/x", "/v1/groups%2Fx"}, {"x?y", "/v1/x%3Fy"}, {"", ""}, {".", ""}, {"..", ""}};
  for (const Case& c : cases) {
    // Taken anew for each case, so a refused id is compared with the count just before its own
    // call.
    const size_t before = platform.Count();
    Sensor s = sensor(c.sid);
    auto r = s.Delete();
    if (c.target.empty()) {
      ASSERT_FALSE(r) << c.sid;
      EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid) << c.sid;
      EXPECT_TRUE(s.LastError) << "the failure is kept on the sensor";
      EXPECT_EQ(platform.Count(), before) << c.sid << " was sent";
    } else {
      ASSERT_TRUE(r) << c.sid << ": " << r.error().Text();
      EXPECT_EQ(platform.Requests().back().Method, "DELETE");
      // An unescaped "groups/x" would be sent as two path segments and an unescaped "x?y" as the
      // path /v1/x with a query; the expected targets keep each id in one segment.
      EXPECT_EQ(platform.Requests().back().Target, c.target);
    }
  }
  Device d{"a/b", org.get()};
  ASSERT_TRUE(d.AddTag("t", 0s));
  EXPECT_EQ(platform.Requests().back().Target, "/v1/a%2Fb/tags");
}

TEST_F(SensorTest, ATagInThePathWritesASpaceAsPercent20) {
  platform.On([](const Request&) { return FakePlatform::JSON(200, R"({"s1":["a"]})"); });
  auto r = org->GetSensorsWithTag("a b+c&d");
  ASSERT_TRUE(r) << r.error().Text();
  // Path escaping differs from form encoding: the space becomes %20, not "+", and a real "+"
  // becomes %2B, so the two cannot be confused.
  EXPECT_EQ(platform.Requests().back().Target, std::string("/v1/tags/") + kOID + "/a%20b%2Bc%26d");
  EXPECT_EQ(r->at("s1"), std::vector<std::string>{"a"});
  const size_t sent = platform.Count();
  // A tag is held to the same rule as an id: ".." is refused and the count does not move.
  EXPECT_FALSE(org->GetSensorsWithTag(".."));
  EXPECT_EQ(platform.Count(), sent);
}

// A reply is decoded into a copy: fields it lacks keep their values, and one that fails
// halfway leaves the sensor as it was.
TEST_F(SensorTest, UpdateKeepsAbsentFieldsAndIsUntouchedByABadReply) {
  Sensor s = sensor("s1");
  // The reply below carries no iid, so this value must survive the update.
  s.IID = "iid-1";
  platform.On([](const Request&) {
    return FakePlatform::JSON(200, R"({"info":{"hostname":"new","did":"d-1"},"is_online":true})");
  });
  s.Update();
  ASSERT_FALSE(s.LastError) << s.LastError->Text();
  EXPECT_EQ(s.Hostname, "new");
  EXPECT_EQ(s.IID, "iid-1");
  ASSERT_TRUE(s.Device);
  EXPECT_EQ(s.Device->DID, "d-1");

  platform.On([](const Request&) {
    // The hostname is valid and plat has the wrong type. If fields were written straight into the
    // sensor, "half" could remain after the failure; the name must still be "new", from the first
    // update.
    return FakePlatform::JSON(200, R"({"info":{"hostname":"half","plat":"not a number"}})");
  });
  s.Update();
  EXPECT_TRUE(s.LastError);
  EXPECT_EQ(s.Hostname, "new");
}

TEST_F(SensorTest, TagsDecodeFromTheirArrays) {
  // A tag array needs at least four elements, with the tag, who added it and when at indexes 1, 2
  // and 3. Index 0 may hold null, a number or a string, and elements past the fourth are ignored.
  // Each error case breaks one of these rules.
  struct Case {
    std::string json, error;  // empty error: decodes to t, b, a
  } cases[] = {
      {R"([null,"t","b","a"])", ""},
      {R"([0,"t","b","a","extra"])", ""},
      {R"(["x","t","b"])", "tag info missing elements: [x t b]"},
      {R"(["x",1,"b","a"])", "tag wrong datatype: 1 (int64)"},
      {R"(["x","t",5,"a"])", "by wrong datatype: 5 (int64)"},
      {R"(["x","t","b",true])", "added wrong datatype: true (bool)"},
  };
  for (const Case& c : cases) {
    TagInfo t;
    auto r = t.UnmarshalJSON(*base::ParseJSON(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().Text();
      // Joining the three fields checks them and their order in one comparison: "t" + "b" + "a".
      EXPECT_EQ(t.Tag + t.By + t.AddedTS, "tba") << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  platform.On([](const Request&) {
    // The tags are well formed but filed under "other" instead of "s1", so decoding works and the
    // lookup by sensor id fails. The error prints the decoded reply.
    return FakePlatform::JSON(200, R"({"tags":{"other":{"t":[0,"t","b","a"]}}})");
  });
  Sensor s = sensor("s1");
  auto tags = s.GetTags();
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().Text(),
            "missing sid tags: {Tags:map[other:map[t:{Tag:t By:b AddedTS:a}]]}");
  platform.On([](const Request&) {
    return FakePlatform::JSON(200, R"({"tags":{"s1":{"t":[0,"t","b","a"]}}})");
  });
  tags = s.GetTags();
  ASSERT_TRUE(tags) << tags.error().Text();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].By, "b");
  // Here the sensor's entry is present but is a string where a map of tags is expected.
  platform.On([](const Request&) { return FakePlatform::JSON(200, R"({"tags":{"s1":"t"}})"); });
  tags = s.GetTags();
  ASSERT_FALSE(tags) << "a broken entry reads as no tags";
  EXPECT_EQ(tags.error().Text(), "json: cannot unmarshal string into map[string]TagInfo");
  EXPECT_EQ(s.LastError->Text(), tags.error().Text());
}

TEST_F(SensorTest, TimeToLiveAndInvestigationIDsOnTheForm) {
  answerEmpty();
  // Reads the form of the newest request, so it must be called right after the operation being
  // checked.
  auto lastForm = [&] { return FakePlatform::Form(platform.Requests().back()); };
  Sensor s = sensor("s1");
  // For a sensor, a time to live of zero leaves ttl out of the form.
  ASSERT_TRUE(s.AddTag("t", 0s));
  EXPECT_EQ(lastForm(), (net::Values{{"tags", {"t"}}}));
  // Fractions of a second are cut off, not rounded: 1500ms is sent as 1.
  ASSERT_TRUE(s.AddTag("t", 1500ms));
  EXPECT_EQ(lastForm(), (net::Values{{"tags", {"t"}}, {"ttl", {"1"}}}));
  // A device differs from a sensor here: it adds is_did=true and sends ttl even when it is zero.
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  ASSERT_TRUE((Device{"d", org.get()}.AddTag("t", 0s)));
  EXPECT_EQ(lastForm(), (net::Values{{"is_did", {"true"}}, {"tags", {"t"}}, {"ttl", {"0"}}}));

  TaskingOptions both;
  both.InvestigationID = "inv-x";
  both.InvestigationContext = "ctx";
  both.IdempotentKey = "once";
  ASSERT_TRUE(s.Task("os_info", both));
  // The id and the context share one field, joined by a slash. A context without an id, as in the
  // next task, sends no investigation_id at all.
  EXPECT_EQ(lastForm(), (net::Values{{"investigation_id", {"inv-x/ctx"}}, {"tasks", {"os_info"}}}));
  EXPECT_EQ(platform.Requests().back().Headers.Get("x-idempotent-key").value_or(""), "once");
  TaskingOptions contextOnly;
  contextOnly.InvestigationContext = "ctx";
  ASSERT_TRUE(s.Task("os_info", contextOnly));
  EXPECT_EQ(lastForm(), (net::Values{{"tasks", {"os_info"}}}));
  EXPECT_FALSE(platform.Requests().back().Headers.Get("x-idempotent-key"));
}

TEST_F(SensorTest, ListingsReadEveryCompressedPage) {
  platform.On([](const Request& r) {
    // A request without the token t1 gets the first page, and one with it gets the last, whose
    // empty token ends the listing. Sensor "a" is on both pages, so three records give two
    // sensors.
    if (r.Target.find("continuation_token=t1") == std::string::npos) {
      return FakePlatform::JSON(
          200, R"({"continuation_token":"t1","sensors":")" +
                   payload(R"([{"sid":"a","hostname":"first"},{"sid":"b","did":"d-b"}])") +
                   R"("})");
    }
    return FakePlatform::JSON(200, R"({"continuation_token":"","sensors":")" +
                                       payload(R"([{"sid":"a","hostname":"later"}])") + R"("})");
  });
  // Set before listing, because the sensors returned are expected to carry it.
  org->WithInvestigationID("inv-3");
  auto all = org->ListSensors();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("a").Hostname, "later") << "a later record replaces an earlier one";
  EXPECT_EQ(all->at("a").InvestigationID, "inv-3");
  ASSERT_TRUE(all->at("b").Device);
  EXPECT_EQ(all->at("b").Device->DID, "d-b");
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto query = [](const Request& r) {
    return *net::ParseQuery(r.Target.substr(r.Target.find('?') + 1));
  };
  // The full listing sends its defaults explicitly, even the empty selector, and has no
  // continuation_token on the first request.
  EXPECT_EQ(query(requests[0]), (net::Values{{"is_compressed", {"true"}},
                                             {"is_online_only", {"false"}},
                                             {"limit", {"0"}},
                                             {"selector", {""}}}));
  EXPECT_EQ(query(requests[1]).at("continuation_token"), std::vector<std::string>{"t1"});

  // The iterative call fetches a single page and hands its token back to the caller. With empty
  // options it leaves out limit and is_online_only, unlike the full listing above.
  auto page = org->ListSensorsFromSelectorIteratively(base::Context(), "plat == windows", "", {});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->ContinuationToken, "t1");
  EXPECT_EQ(query(platform.Requests().back()),
            (net::Values{{"is_compressed", {"true"}}, {"selector", {"plat == windows"}}}));

  platform.On([](const Request&) {
    // A page whose payload cannot be decoded must fail the listing instead of counting as an empty
    // page.
    return FakePlatform::JSON(200, R"({"continuation_token":"","sensors":"not base64!"})");
  });
  EXPECT_FALSE(org->ListSensorsFromSelector("x"));
}

}  // namespace
}  // namespace halvora
