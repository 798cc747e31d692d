#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/insight_objects.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/retention.h"
#include "lib/halvora/search_queries.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

class Insight : public ::testing::Test {
 protected:
  PlatformStandin platform;
  // Built from platform, so it has to be declared after it.
  std::shared_ptr<Organization> org = platform.Org();

  // The value of one query key of the i-th request, or "<none>".
  std::string queryValue(size_t i, const std::string& key) const {
    const auto q = PlatformStandin::QueryOf(platform.Requests().at(i));
    const auto it = q.find(key);
    return it == q.end() ? "<none>" : fmt::format("{}", fmt::join(it->second, ","));
  }
};

TEST_F(Insight, ObjectSearchesSendTheirFlagsAndReadCountsOfBothShapes) {
  // Mirrors the two reply shapes: one number for each period when per_object is false, a map from
  // object name to count when it is true.
  platform.On([](const nettest::TestRequest& r) {
    const bool perObject = PlatformStandin::QueryOf(r)["per_object"].at(0) == "true";
    return Reply{200, perObject ? R"({"name":"ev%l","last_1_days":{"evil.exe":2,"evilx":3},)"
                                  R"("last_7_days":null})"
                                : R"({"name":"evil.exe","last_1_days":4,"last_7_days":9})"};
  });
  auto exact = org->SearchIOCSummary({"evil.exe", "file_name", true});
  ASSERT_TRUE(exact) << exact.error().Text();
  ASSERT_TRUE(exact->Last1Days && exact->Last7Days);
  EXPECT_FALSE(exact->Last1Days->IsWildcard());
  EXPECT_EQ(exact->Last7Days->AsNumber(), 9);
  EXPECT_FALSE(exact->Last30Days) << "absent";

  auto wild = org->SearchIOCSummary({"ev%l", "file_name", false});
  ASSERT_TRUE(wild) << wild.error().Text();
  ASSERT_TRUE(wild->Last1Days && wild->Last1Days->IsWildcard());
  EXPECT_EQ(wild->Last1Days->AsMap()->at("evilx"), 3);
  // A map of counts is not added up: AsNumber() gives 0 here and not 2 + 3 = 5.
  EXPECT_EQ(wild->Last1Days->AsNumber(), 0);
  EXPECT_FALSE(wild->Last7Days) << "null reads as absent";

  ASSERT_TRUE(org->SearchIOCLocations({"ev%l", "file_name", true}));
  // The name contains a % while its wildcard flag is false, to show that these calls pass the flag
  // on as given and do not work it out from the name.
  InsightObjectsRequest objects{"a%b", "domain", "locations", true, false, true};
  auto one = org->InsightObjects(objects);
  ASSERT_TRUE(one) << one.error().Text();
  auto perObject = org->InsightObjectsPerObject(objects);
  ASSERT_TRUE(perObject) << perObject.error().Text();
  EXPECT_EQ(perObject->Last1Day.at("evilx").as_uint64(), 3u);

  // One row for each call above, in the same order. For SearchIOCSummary and SearchIOCLocations a
  // % in the name turns with_wildcards on, but only the summary also asks for counts per object.
  // For the object calls, per_object depends on which of the two methods was called.
  struct Want {
    const char *type, *name, *info, *caseSensitive, *wildcards, *perObject;
  };
  // The object calls send what they are given, and nothing of SearchInLogs.
  const Want wants[] = {{"file_name", "evil.exe", "summary", "true", "false", "false"},
                        {"file_name", "ev%l", "summary", "false", "true", "true"},
                        {"file_name", "ev%l", "locations", "false", "true", "false"},
                        {"domain", "a%b", "locations", "true", "false", "false"},
                        {"domain", "a%b", "locations", "true", "false", "true"}};
  ASSERT_EQ(platform.Requests().size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(PlatformStandin::PathOf(platform.Requests()[i]),
              fmt::format("/v1/insight/{}/objects/{}", PlatformStandin::kOID, wants[i].type));
    EXPECT_EQ(queryValue(i, "name"), wants[i].name);
    EXPECT_EQ(queryValue(i, "info"), wants[i].info);
    EXPECT_EQ(queryValue(i, "case_sensitive"), wants[i].caseSensitive);
    EXPECT_EQ(queryValue(i, "with_wildcards"), wants[i].wildcards);
    EXPECT_EQ(queryValue(i, "per_object"), wants[i].perObject);
  }

  // A count of another shape fails the whole reply.
  platform.On([](const nettest::TestRequest&) {
    // The value is a map, as allowed, but its count is a string.
    return Reply{200, R"({"last_1_days":{"a":"many"}})"};
  });
  auto bad = org->SearchIOCSummary({"x", "file_name", false});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("TimeRangeCounts must be either int64 or map[string]int64"),
            std::string::npos)
      << bad.error().Text();
}

TEST_F(Insight, LocationsAreGatheredFromTheFlatReply) {
  platform.On([](const nettest::TestRequest&) {
    // Locations sit at the top level beside from_cache and type. "s1" is kept, "note" is skipped
    // because it is no object, and "s2" because its first_ts is not a number; neither one fails
    // the call.
    return Reply{200, R"({"from_cache":true,"type":"ip",)"
                      R"("s1":{"sid":"s1","hostname":"h1","first_ts":5,"last_ts":7},)"
                      R"("note":"not a location","s2":{"first_ts":"soon"}})"};
  });
  auto got = org->SearchIOCLocations({"10.0.0.1", "ip", false});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->FromCache);
  EXPECT_EQ(got->Name, "10.0.0.1") << "a reply without a name takes the search term";
  EXPECT_EQ(got->Type, "ip");
  ASSERT_EQ(got->Locations.size(), 1u);
  EXPECT_EQ(got->Locations.at("s1").Hostname, "h1");
  EXPECT_EQ(got->Locations.at("s1").LastTS, 7);
}

TEST_F(Insight, CallsSendTheirPathsAndValues) {
  platform.On([](const nettest::TestRequest& r) {
    const std::string path = PlatformStandin::PathOf(r);
    if (path.find("/hostnames/") != std::string::npos) {
      return Reply{200, R"({"sid":[{"sid":"s1","hostname":"web-1"}],"other":[{"sid":"s2"}]})"};
    }
    // This test must come before the two below it: a path ending in detections/stats also matches
    // plain "/stats" and "/detections", and would get a reply of the wrong shape.
    if (path.find("/stats") != std::string::npos && path.find("detections") != std::string::npos) {
      return Reply{200, R"({"totals":{"cat":{"a":3}}})"};
    }
    if (path.find("/stats") != std::string::npos) {
      return Reply{200, R"({"totals":{"x":18446744073709551615}})"};
    }
    if (path.find("/detections") != std::string::npos) {
      return Reply{200, R"({"detects":[{"cat":"c","routing":{"sid":"s1","tags":["t"]},)"
                        R"("detect":{"n":1}}],"next_cursor":"n2"})"};
    }
    if (r.Method == "POST") return Reply{200, R"({"last_1_days":{"domain":{"a.b":1}}})"};
    // Whatever is left falls through to here, which in this test is the EventByAtom call.
    return Reply{200, R"({"event":{"routing":{"this":"atom"}}})"};
  });
  const std::string oid = PlatformStandin::kOID;

  auto hosts = org->SearchHostname("web 1");
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 1u) << "only the \"sid\" list counts";
  EXPECT_EQ((*hosts)[0].Hostname, "web-1");
  auto online = org->OnlineStats(10, 20);
  ASSERT_TRUE(online) << online.error().Text();
  // The largest unsigned 64-bit value; a signed total could not hold it.
  EXPECT_EQ(online->Totals.at("x"), 18446744073709551615u);
  auto dets = org->DetectionStats(10, 20);
  ASSERT_TRUE(dets) << dets.error().Text();
  // Detection totals are nested one level deeper than online totals: category first, then a name
  // within it.
  EXPECT_EQ(dets->Totals.at("cat").at("a"), 3);
  auto event = org->EventByAtom("s 1", "a?b");
  ASSERT_TRUE(event) << event.error().Text();
  // The values are the sensor, an empty category and cursor, start 1, end 2 and limit 0, as the
  // expected query below shows.
  auto history = org->HistoricalDetections({"s1", "", "", 1, 2, 0});
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->Detects.size(), 1u);
  EXPECT_EQ(history->Detects[0].Routing.Tags.at(0), "t");
  EXPECT_EQ(history->NextCursor, "n2");
  auto batch = org->InsightObjectsBatch({{{"domain", {"a.b", "c.d"}}}, true});
  ASSERT_TRUE(batch) << batch.error().Text();

  const auto sent = platform.Requests();
  // Six calls and six requests, so an index below is the position of the call above.
  ASSERT_EQ(sent.size(), 6u);
  // A space becomes "+" in a query but %20 in a path, as sent[3] shows. There the ? is escaped as
  // well, since it would otherwise begin the query.
  EXPECT_EQ(sent[0].Target, fmt::format("/v1/hostnames/{}?hostname=web+1", oid));
  EXPECT_EQ(sent[1].Target, fmt::format("/v1/insight/{}/online/stats?end=20&start=10", oid));
  EXPECT_EQ(sent[2].Target, fmt::format("/v1/insight/{}/detections/stats?end=20&start=10", oid));
  EXPECT_EQ(sent[3].Target, fmt::format("/v1/insight/{}/s%201/a%3Fb", oid));
  EXPECT_EQ(
      sent[4].Target,
      fmt::format("/v1/insight/{}/detections?cat=&cursor=-&end=2&limit=0&sid=s1&start=1", oid))
      << "every key is sent, an empty cursor as \"-\"";
  EXPECT_EQ(sent[5].Method, "POST");
  // The objects field is JSON, {"domain":["a.b","c.d"]}, percent-encoded as a form value.
  EXPECT_EQ(sent[5].Body,
            "case_sensitive=true&objects=%7B%22domain%22%3A%5B%22a.b%22%2C%22c.d%22%5D%7D");
}

TEST_F(Insight, HostileObjectTypesAndIdsReachNoOtherResource) {
  platform.On([](const nettest::TestRequest&) { return Reply{200, "{}"}; });
  const std::string oid = PlatformStandin::kOID;
  struct Case {
    const char* id;
    const char* escaped;  // nullptr: refused
  };
  // Encoding a slash or question mark keeps the id in one segment. Dots are left alone by
  // percent-encoding, so "." and ".." would remain path steps, and an empty id would leave an
  // empty segment; these three are refused.
  const Case cases[] = {
      {"a/b", "a%2Fb"}, {"x?y", "x%3Fy"}, {"..", nullptr}, {"", nullptr}, {".", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Requests of earlier cases stay recorded, so each case counts from where it began.
    const size_t before = platform.Requests().size();
    auto summary = org->SearchIOCSummary({"n", c.id, false});
    auto atom = org->EventByAtom(c.id, "atom");
    auto atom2 = org->EventByAtom("s1", c.id);
    HistoricEventsRequest r;
    auto stream = org->GetHistoricEvents(c.id, r);
    // All four calls must refuse the id, in either position of EventByAtom, and none of them may
    // send anything.
    if (c.escaped == nullptr) {
      EXPECT_FALSE(summary);
      EXPECT_FALSE(atom);
      EXPECT_FALSE(atom2);
      EXPECT_FALSE(stream);
      EXPECT_EQ(platform.Requests().size(), before) << "refused before sending";
      continue;
    }
    EXPECT_TRUE(summary && atom && atom2 && stream);
    // Ends the stream without reading it. By then it may or may not have sent a page request.
    if (stream) (*stream).reset();
    const auto sent = platform.Requests();
    // The first three calls have each returned with their reply, so their requests come first and
    // in order. What follows belongs to the stream and may be nothing at all, hence "at least"
    // here and a loop over the rest below.
    ASSERT_GE(sent.size(), before + 3);
    EXPECT_EQ(PlatformStandin::PathOf(sent[before]),
              fmt::format("/v1/insight/{}/objects/{}", oid, c.escaped));
    EXPECT_EQ(PlatformStandin::PathOf(sent[before + 1]),
              fmt::format("/v1/insight/{}/{}/atom", oid, c.escaped));
    EXPECT_EQ(PlatformStandin::PathOf(sent[before + 2]),
              fmt::format("/v1/insight/{}/s1/{}", oid, c.escaped));
    for (size_t i = before + 3; i < sent.size(); ++i) {
      EXPECT_EQ(PlatformStandin::PathOf(sent[i]), fmt::format("/v1/insight/{}/{}", oid, c.escaped));
    }
  }
}

}  // namespace
}  // namespace halvora
