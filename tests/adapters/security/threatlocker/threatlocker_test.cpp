/*
 * Checks the ThreatLocker adapter from its helpers up to whole polls against a local HTTP server
 * on a fake clock. The first three tests call config validation, answer parsing, record ids and
 * time parsing directly. The others build a Fixture, set its answer function, start the adapter
 * and move the clock with RunUntil until enough requests or records have been seen. Requests reach
 * the server's handler, which counts them per path and takes the reply from answer; shipped
 * records end in the fake sink and log lines in the fixture's log. The answer function has to be
 * set before Start, since feeds call it from then on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "adapters/security/threatlocker/threatlocker.h"
#include "adapters/security/threatlocker/threatlocker_api.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_threatlocker {
namespace {

// The portal expects this bare in the Authorization header. One test also has the server echo it,
// to prove that it stays out of the log.
constexpr char kKey[] = "tl-api-k3y-0123456789";

// One record per id, as the portal lists them.
std::string Records(std::initializer_list<int> ids,
                    const std::string& time = "2026-03-10T15:00:00Z") {
  std::string out = "[";
  for (int id : ids) {
    // More than the opening bracket means a record is already there, so {1, 2} gets one comma and
    // an empty list stays "[]".
    if (out.size() > 1) out += ",";
    out += R"({"id":)" + std::to_string(id) + R"(,"dateTime":")" + time + R"("})";
  }
  return out + "]";
}

// Member order matters. The server's handler uses answer, mu and calls, so they are declared
// before it and outlive it; started comes last, so the adapter is destroyed while the server,
// clock and sink still exist.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // Given the request's path, its decoded body and the count of requests to that path.
  std::function<Reply(const std::string& path, const base::Object& body, int n)> answer;
  std::mutex mu;
  // Guarded by mu, because the handler writes it while the test reads it through Calls.
  std::map<std::string, int> calls;
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     int n;
                                     {
                                       std::lock_guard<std::mutex> lock(mu);
                                       // Raised before the reply is made, so the first request to
                                       // a path sees n = 1. The lock ends with this block, so a
                                       // slow answer does not hold up Calls.
                                       n = ++calls[s.Path];
                                     }
                                     base::Expected<base::Value> body = base::ParseJSON(s.Req.Body);
                                     return answer(s.Path, body->as_object(), n);
                                   }};
  std::optional<utils::Started> started;

  ThreatLockerConfig Config() {
    ThreatLockerConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.APIKey = kKey;
    // The doubled slash at the end is deliberate: the tests expect paths such as "/portalapi/Q",
    // so the adapter has to trim it before joining a feed's URL.
    c.BaseURL = server.URL("/portalapi//");
    return c;
  }
  // A failed assertion here returns from Start only, not from the test. The started member then
  // stays empty, and the destructor has nothing to close.
  void Start(ThreatLockerConfig c) {
    auto s = NewThreatLockerAdapterWithSink(base::Context(clock),
                                            std::make_unique<fakes::FakeView>(sink), std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    return calls[path];
  }
  // Gives "feed:id" in the order of shipping. The id is written as JSON, so the number 1 of feed f
  // becomes "f:1", while a string id would keep its quotes. The feed's name arrives as the
  // message's event type.
  std::vector<std::string> ShippedIDs() {
    std::vector<std::string> out;
    for (const fakes::Attempt& a : sink->ShippedRecords()) {
      out.push_back(a.Msg->EventType + ":" + base::WriteJSON(a.Record.at("id")));
    }
    return out;
  }
  // Closing must succeed here, so a test that makes Close fail has to reset started itself before
  // the fixture goes.
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

ThreatLockerFeed Feed(std::string name, std::string url) {
  ThreatLockerFeed f;
  f.Name = std::move(name);
  f.URL = std::move(url);
  return f;
}

// Each case makes one change to a config that is otherwise valid. Validate rewrites the config in
// place, so on success the feeds are read back from the same object it was given.
TEST(ThreatLockerConfig, ChecksInOrderAndFillsTheDefaultFeeds) {
  struct Case {
    std::function<void(ThreatLockerConfig&)> change;
    std::string want;  // the error, or the feeds' names when none
  };
  const std::vector<Case> cases = {
      {[](ThreatLockerConfig& c) { c.APIKey.clear(); }, "missing api_key"},
      {[](ThreatLockerConfig& c) {
         // Either value is enough on its own, so both must be blank to get the error; blanks alone
         // count as missing.
         c.BaseURL = "  ";
         c.Instance = " ";
       },
       "missing instance (or base_url)"},
      {[](ThreatLockerConfig&) {}, "approval_request unified_audit system_audit"},
      {[](ThreatLockerConfig& c) { c.CollectUnifiedAudit = false; },
       "approval_request system_audit"},
      {[](ThreatLockerConfig& c) {
         c.CollectApprovalRequests = c.CollectUnifiedAudit = c.CollectSystemAudit = false;
       },
       "all default feeds are disabled; enable at least one (collect_*) or supply custom feeds"},
      {[](ThreatLockerConfig& c) {
         c.CollectSystemAudit = false;  // ignored once feeds are given
         // The name is trimmed and the feed replaces the default ones, so a single "mine" is left.
         c.Feeds = {Feed(" mine ", "/A/B")};
       },
       "mine"},
      {[](ThreatLockerConfig& c) {
         // "/ " is empty once slashes and blanks are trimmed. The feed is reported by its position
         // from zero, hence 1 for the second.
         c.Feeds = {Feed("a", "x"), Feed("b", "/ ")};
       },
       "feed 1: missing url"},
      {[](ThreatLockerConfig& c) { c.Feeds = {Feed("", "/x")}; }, "feed \"x\": missing name"},
      {[](ThreatLockerConfig& c) {
         // Names are compared after trimming, so "a " collides with "a".
         c.Feeds = {Feed("a", "x"), Feed("a ", "y")};
       },
       "feed \"a\": duplicate name"},
  };
  for (const Case& tc : cases) {
    ThreatLockerConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    c.APIKey = kKey;
    c.Instance = "g";
    tc.change(c);
    base::Expected<void> r = c.Validate();
    std::string got;
    if (!r) {
      got = r.error().Text();
    } else {
      for (const ThreatLockerFeed& f : c.Feeds) got += (got.empty() ? "" : " ") + f.Name;
    }
    EXPECT_EQ(got, tc.want);
  }
  ThreatLockerConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "key";
  c.ClientOptions.Platform = "json";
  c.APIKey = kKey;
  c.Instance = "g";
  // Above the limit: the value is lowered to 1000, not refused. The fields left unset below show
  // the defaults that Validate fills in.
  c.PageSize = 5000;
  c.Feeds = {Feed("mine", "/A/B")};
  c.Feeds[0].Window = 1min;
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.PageSize, 1000);
  EXPECT_EQ(c.PollInterval, 60s);
  EXPECT_EQ(c.DedupeTTL, std::chrono::hours(168));
  EXPECT_EQ(c.MaxRetryAttempts, 3);
  const ThreatLockerFeed& f = c.Feeds[0];
  EXPECT_EQ(f.URL, "A/B");
  // Four defaults in one comparison: "dateTime", "dateTime", "startDate" and "endDate" joined
  // without a separator.
  EXPECT_EQ(f.OrderBy + f.TimestampField + f.StartDateField + f.EndDateField,
            "dateTimedateTimestartDateendDate");
  EXPECT_EQ(f.MaxPages, 100);
}

// Records holds the usable objects and Elements counts everything in the array. Paging depends on
// the second number, so the two are checked apart.
TEST(ThreatLockerAnswer, FindsTheRecordsOrSaysWhy) {
  struct Case {
    std::string answer, itemsPath;
    std::string want;  // "n/m": records and elements, or the error
  };
  // In the second case {} and 7 are dropped from five elements, giving 3/5. In the third,
  // "pageItems" is taken over the empty "items", and the unknown "other" is ignored; "items" would
  // have given 0/0. A null field counts as an empty page, but an object in its place is an error.
  const std::vector<Case> cases = {
      {"  ", "", "0/0"},
      {R"([{"a":1},{}, 7, {"b":1e5}, {"c":123456789012345678901234}])", "", "3/5"},
      {R"({"other":[1],"pageItems":[{"a":1}],"items":[]})", "", "1/1"},
      {R"({"rows":[{"a":1}]})", "rows", "1/1"},
      {R"({"data":null})", "", "0/0"},
      {R"({"rows":[]})", "items",
       "items_path \"items\" not present in response object (keys: [rows])"},
      {R"({"rows":[]})", "",
       "could not locate a records array in response object (keys: [rows]); set items_path"},
      {R"({"data":{"a":1}})", "", "response field is not an array: {\"a\":1}"},
      {"[1,", "", "invalid JSON array: "},
      {"<html>", "", "response is neither a JSON array nor a JSON object"},
  };
  for (const Case& tc : cases) {
    base::Expected<Items> got = ExtractItems(tc.answer, tc.itemsPath);
    if (got) {
      EXPECT_EQ(std::to_string(got->Records.size()) + "/" + std::to_string(got->Elements), tc.want)
          << tc.answer;
    } else {
      // Only the start is compared, so a case can leave out the parser's own words after "invalid
      // JSON array: ".
      EXPECT_EQ(got.error().Text().substr(0, tc.want.size()), tc.want) << tc.answer;
    }
  }
}

TEST(ThreatLockerRecord, IDsAndTimes) {
  auto dict = [](const std::string& json) {
    return utils::Dict(base::ParseJSON(json)->as_object());
  };
  // A slash in the path steps into a nested object, and a value found there wins over the plain
  // id.
  EXPECT_EQ(RecordID(dict(R"({"x":{"y":"k1"},"id":3})"), "x/y"), "k1");
  EXPECT_EQ(RecordID(dict(R"({"x":{"y":-12},"id":3})"), "x/y"), "-12");
  // An empty string at the configured path counts as no id. The fallback fields are tried next,
  // with actionId before id, so the result is 9 and not 3.
  EXPECT_EQ(RecordID(dict(R"({"x":"","actionId":9,"id":3})"), "x"), "9");
  EXPECT_EQ(RecordID(dict(R"({"guid":"g"})"), ""), "g");
  // With no id field, the content is hashed. The order of the keys must not matter, or the same
  // record read again would pass as a new one.
  const std::string hashed = RecordID(dict(R"({"b":1,"a":2})"), "");
  EXPECT_EQ(hashed, RecordID(dict(R"({"a":2,"b":1})"), ""));
  EXPECT_EQ(hashed.rfind("sha256:", 0), 0u);
  // Seven characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(hashed.size(), 7u + 64u);

  // All four texts name this instant: 17:20 at +02:00 is 15:20 UTC, a time without an offset is
  // read as UTC, and blanks around the text are ignored.
  const base::SysTime t = *base::ParseRFC3339("2026-03-10T15:20:01.5Z");
  for (const char* text : {"2026-03-10T15:20:01.5Z", " 2026-03-10T17:20:01.5+02:00 ",
                           "2026-03-10T15:20:01.5", "2026-03-10 15:20:01.5"}) {
    EXPECT_EQ(ParseTimestamp(text), std::optional<base::SysTime>(t)) << text;
  }
  EXPECT_FALSE(ParseTimestamp("10/03/2026"));
  // Milliseconds are written with three digits, so .5 becomes .500.
  EXPECT_EQ(FormatWindowTime(t), "2026-03-10T15:20:01.500Z");
}

// Three feeds page until a short page and ship every record once, however often a poll meets
// it again; the request is the documented one.
TEST(ThreatLocker, PagesEachFeedAndShipsEveryRecordOnceAcrossPolls) {
  Fixture f;
  f.answer = [](const std::string& path, const base::Object& body, int) -> Reply {
    const int64_t page = body.at("pageNumber").to_number<int64_t>();
    if (path.ends_with("ApprovalRequestGetByParameters")) {
      return JSON(200, page == 1 ? Records({1, 2}) : Records({3}));
    }
    if (path.ends_with("ActionLogGetByParametersV2")) {
      // The records sit under "data"; the same action ids as the approvals, other feed.
      return JSON(200, R"({"data":)" + (page == 1 ? Records({1, 2}) : Records({})) + "}");
    }
    return JSON(200, page == 1 ? Records({7}) : "[]");
  };
  ThreatLockerConfig c = f.Config();
  // Two records make a full page. Approvals then need a second page with one record, unified audit
  // a second, empty one, and system audit stops after its single record.
  c.PageSize = 2;
  c.ManagedOrganizationID = "org-9";
  c.IncludeChildOrganizations = true;
  f.Start(c);
  const std::string approvals = "/portalapi/ApprovalRequest/ApprovalRequestGetByParameters";
  const std::string actions = "/portalapi/ActionLog/ActionLogGetByParametersV2";
  const std::string system = "/portalapi/SystemAudit/SystemAuditGetByParameters";
  // Approvals take two requests a poll, so the fourth belongs to the second poll; the system feed
  // takes one, so its second request does. Both feeds have then been asked again for records
  // already shipped.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls(approvals) >= 4; }));
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls(system) >= 2; }));
  std::vector<std::string> ids = f.ShippedIDs();
  // The feeds run side by side, so the order between them is not fixed. Ids 1 and 2 appear under
  // two feeds because duplicates are judged per feed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"approval_request:1", "approval_request:2",
                                           "approval_request:3", "system_audit:7",
                                           "unified_audit:1", "unified_audit:2"}));
  std::vector<Seen> seen = f.server.To(approvals);
  ASSERT_GE(seen.size(), 2u);
  // Compared as text, with the keys in alphabetical order. This feed sends no start or end date,
  // unlike the audit feed checked below.
  EXPECT_EQ(seen[0].Req.Body,
            R"({"isAscending":false,"orderBy":"dateTime","pageNumber":1,"pageSize":2,)"
            R"("showChildOrganizations":true,"showCurrentTierOnly":false,"statusId":1})");
  // The interval is waited after the poll's last page; the other feeds' waits may move the
  // clock while a request is answered.
  EXPECT_GE(seen[2].At - seen[1].At, 60s);
  EXPECT_LE(seen[2].At - seen[1].At, 64s);
  EXPECT_EQ(seen[0].Req.Headers.Get("Authorization").value_or(""), kKey);
  EXPECT_EQ(seen[0].Req.Headers.Get("managedorganizationid").value_or(""), "org-9");
  EXPECT_EQ(seen[0].Req.Method, "POST");
  const std::vector<Seen> audit = f.server.To(actions);
  ASSERT_FALSE(audit.empty());
  base::Object body = base::ParseJSON(audit[0].Req.Body)->as_object();
  // The window ends when the body is made, which the other feeds' waits may leave a moment
  // before the request arrives.
  const base::SysTime end = *base::ParseRFC3339(body.at("endDate").as_string());
  // The span is the feed's window plus the poll interval, so 60 s of these 6 minutes are the
  // interval.
  EXPECT_EQ(*base::ParseRFC3339(body.at("startDate").as_string()), end - 6min);
  EXPECT_LE(end, audit[0].At);
  EXPECT_GE(end, audit[0].At - 3s);
  // Parsing and formatting again must give the same text, which pins the format as well as the
  // time.
  EXPECT_EQ(std::string(body.at("endDate").as_string()), FormatWindowTime(end));
  for (const fakes::Attempt& a : f.sink->ShippedRecords()) {
    // The number is 15:00:00Z in milliseconds, the default time in Records. The clock starts at
    // 15:20, so a time of shipping could not pass for it.
    EXPECT_EQ(a.Msg->TimestampMs, 1773154800000u);  // the record's own dateTime
  }
  EXPECT_TRUE(f.log.Errors().empty());
}

// A page is judged full by the elements the portal sent, usable or not, so that paging goes
// on; a number of no 64-bit integer still ships, as a double.
TEST(ThreatLocker, UndecodableElementsDoNotEndPagingAndAreCounted) {
  Fixture f;
  f.answer = [](const std::string&, const base::Object& body, int) -> Reply {
    if (body.at("pageNumber").to_number<int64_t>() == 1) {
      return JSON(200, R"([{"id":1,"big":1e5}, "junk", {}])");
    }
    return JSON(200, R"([{"id":2,"big":123456789012345678901234}])");
  };
  ThreatLockerConfig c = f.Config();
  // Page 1 has three elements but one usable record. Three equals the page size, so page 2 is
  // asked for; counting usable records would stop at 1 and never reach id 2.
  c.PageSize = 3;
  c.Feeds = {Feed("f", "/Q")};
  f.Start(c);
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 2; }));
  EXPECT_EQ(f.ShippedIDs(), (std::vector<std::string>{"f:1", "f:2"}));
  std::vector<std::string> warnings = f.log.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "threatlocker: feed \"f\" page 1: 2 records not decodable");
}

// After a stretch of failed polls longer than the window, the next good poll's window reaches
// back to when the last good poll began, so the records of the outage are read.
TEST(ThreatLocker, AnOutageLongerThanTheWindowLosesNothing) {
  Fixture f;
  // The first poll is good, the next five fail, and then the feed answers again.
  f.answer = [&](const std::string&, const base::Object&, int n) -> Reply {
    if (n >= 2 && n <= 6) return JSON(503, "down");
    return JSON(200, "[]");
  };
  ThreatLockerConfig c = f.Config();
  c.Feeds = {Feed("f", "Q")};
  c.Feeds[0].Window = 1min;
  // One attempt per poll makes the request count equal the poll count, so requests 2 to 6 are five
  // failed polls.
  c.MaxRetryAttempts = 1;
  f.Start(c);
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls("/portalapi/Q") >= 1; }));
  const base::SysTime firstGood = f.server.To("/portalapi/Q")[0].At;
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls("/portalapi/Q") >= 8; }));
  std::vector<Seen> seen = f.server.To("/portalapi/Q");
  auto start = [](const Seen& s) {
    return *base::ParseRFC3339(
        base::ParseJSON(s.Req.Body)->as_object().at("startDate").as_string());
  };
  // This poll fails, but its window was set while the last poll was still a good one: 1 minute of
  // window and 1 of interval.
  EXPECT_EQ(start(seen[1]), seen[1].At - 2min);  // healthy: window and interval
  // Poll 7 comes about six minutes after poll 1, so the usual two minutes would have left a gap.
  EXPECT_EQ(start(seen[6]), firstGood);          // the gap of five polls is covered
  EXPECT_EQ(start(seen[7]), seen[7].At - 2min);  // and then as before
  EXPECT_EQ(f.log.Warnings().size(), 5u);
}

// One feed for each outcome: "t" recovers on its third attempt, "a" has its key rejected, and "b"
// gets an error that a retry would not cure.
TEST(ThreatLocker, RetriesTransientFailuresAndReportsTheRest) {
  Fixture f;
  f.answer = [&](const std::string& path, const base::Object&, int n) -> Reply {
    if (path == "/portalapi/T") return n <= 2 ? JSON(503, "busy") : JSON(200, "[]");
    if (path == "/portalapi/A") return JSON(401, std::string("key ") + kKey + " revoked");
    // Longer than the log takes: the warning below keeps 512 characters and adds "...".
    return JSON(400, std::string(2000, 'x'));
  };
  ThreatLockerConfig c = f.Config();
  c.Feeds = {Feed("t", "T"), Feed("a", "A"), Feed("b", "B")};
  f.Start(c);
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.Calls("/portalapi/T") >= 3; }));
  std::vector<Seen> t = f.server.To("/portalapi/T");
  // The other feeds' waits may move the clock while a request is answered.
  EXPECT_GE(t[1].At - t[0].At, 5s);
  EXPECT_LE(t[1].At - t[0].At, 8s);
  // The wait doubles from 5 s to 10 s. The upper bounds leave 3 s for the clock's other movements.
  EXPECT_GE(t[2].At - t[1].At, 10s);
  EXPECT_LE(t[2].At - t[1].At, 13s);
  // The third request of "t" comes some 15 s in, well before the next poll at 60 s, so a second
  // call here could only be a retry.
  EXPECT_EQ(f.Calls("/portalapi/A"), 1);  // not retried within the poll
  std::vector<std::string> w = f.log.Warnings();
  const std::string url = f.server.URL("/portalapi/T");
  // Looks for a whole line anywhere in the log, as the feeds' warnings may come in any order.
  auto has = [&](const std::string& text) {
    return std::find(w.begin(), w.end(), text) != w.end();
  };
  EXPECT_TRUE(
      has("threatlocker: feed \"t\" transient error (attempt 1/3), retrying in 5s: "
          "unexpected status code 503 for \"" +
          url + "\": busy"));
  EXPECT_TRUE(
      has("threatlocker: feed \"t\" transient error (attempt 2/3), retrying in 10s: "
          "unexpected status code 503 for \"" +
          url + "\": busy"));
  EXPECT_TRUE(
      has("threatlocker: feed \"a\" -- HTTP 401, token rejected. If the token is known "
          "to be active, verify `instance` matches the letter shown in the ThreatLocker "
          "Portal (Help > 'ThreatLocker Access (X)'); a token from a different instance "
          "is reported as TOKEN_REVOKED."));
  EXPECT_TRUE(
      has("threatlocker: feed \"b\" request failed (skipping this poll): unexpected "
          "status code 400 for \"" +
          f.server.URL("/portalapi/B") + "\": " + std::string(512, 'x') + "..."));
  // The 401 answer contained the key, so this fails if that answer's body is ever logged as it
  // came.
  EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
}

TEST(ThreatLocker, AFailedShipStopsEveryFeedAndCloseRepeatsItsResult) {
  Fixture f;
  f.answer = [](const std::string&, const base::Object&, int) { return JSON(200, Records({1})); };
  // Refuses each message, so whichever feed ships first brings the adapter down.
  f.sink->Outcome = [](const fakes::Message&, base::Duration) {
    return std::optional<base::Error>(base::Error("refused"));
  };
  f.sink->DrainErr = base::Error("drain failed");
  ThreatLockerConfig c = f.Config();
  c.Feeds = {Feed("a", "A"), Feed("b", "B")};
  f.Start(c);
  // Nobody has called Close yet; the failed ship alone must close Stopped.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_FALSE(errors.empty());
  // Only the first error is fixed, since the other feed may fail too before it stops.
  EXPECT_EQ(errors[0], "threatlocker: Ship(): refused");
  base::Expected<void> first = f.started->Adapter->Close();
  base::Expected<void> second = f.started->Adapter->Close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), first.error().Text());
  // Dropped here because the fixture's destructor expects Close to succeed, and in this test it
  // returns the drain error.
  f.started.reset();
}

}  // namespace
}  // namespace vrx_threatlocker
