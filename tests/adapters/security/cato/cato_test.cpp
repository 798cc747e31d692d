/*
 * Runs the Cato adapter against a local HTTP server and a fake shipping client, on a fake clock
 * that decides when polls and retries fall due. A test scripts the server through the fixture's
 * answer function, which must be set before Start, since polling calls it as soon as a request
 * arrives. The state under test is the marker: it comes in an answer, is kept in a file and goes
 * out in the next query, but only once the answer was well formed and its records admitted. Tests
 * advance the clock until enough requests have come, then compare requests, log lines, shipped
 * records and file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapters/security/cato/cato.h"
#include "base/clock.h"
#include "base/compress.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "harness.h"
#include "lib/vrxclient/errors.h"
#include "support/fake_client.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_cato {
namespace {

// Sent as x-api-key and also echoed by the server in one error answer, so a search of the log for
// this text shows whether it was redacted.
constexpr char kKey[] = "cato-ap1-k3y-secret";

Reply Gzip(const std::string& body) {
  return {nettest::TestHTTPServer::Response(
      200, base::GzipCompress(body),
      {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}})};
}
// Leaves the body uncompressed although the request accepts gzip, as a server may, so both ways of
// reading an answer are exercised.
Reply Plain(const std::string& body) {
  return {nettest::TestHTTPServer::Response(200, body, {{"Content-Type", "application/json"}})};
}
// Both arguments are spliced in as raw JSON text, so a marker with quotes must come already
// escaped, and records can be made something other than a list on purpose. fetchedCount stays 1
// even when two or three records are passed; all of them are still expected to ship.
std::string Feed(const std::string& marker, const std::string& records) {
  return R"({"data":{"eventsFeed":{"marker":")" + marker + R"(","fetchedCount":1,)" +
         R"("accounts":[{"id":"1","records":)" + records + "}]}}}";
}

// A file that cannot be opened reads as an empty string, so this alone does not tell an absent
// file from an empty one.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The marker sent by a request: the query names it after "marker:".
std::string SentMarker(const Seen& s) {
  // Parsing the body undoes the JSON escapes only. The result is still the literal as written in
  // the query, quotes included: a marker m-1 comes back as "m-1" with its quotes.
  auto doc = base::ParseJSON(s.Req.Body);
  if (!doc) return "<bad body>";
  std::string q(doc->at("query").as_string());
  // The 7 is the length of "marker:". The selected field further down in the query has no colon,
  // so the first hit is the argument.
  const size_t at = q.find("marker:") + 7;
  return q.substr(at, q.find('\n', at) - at);
}

// Member order matters: the server's callback uses answer and calls, so they are declared before
// it and outlive it, and started comes last so that the adapter is destroyed before the server it
// talks to.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::function<Reply(const Seen&, int n)> answer;
  // Raised before the answer is made, so calls >= n means that request n has arrived, not that its
  // answer has been handled. To see the effect of answer n, a test waits for request n + 1.
  std::atomic<int> calls{0};
  pollingtest::VendorServer server{clock, [this](const Seen& s) { return answer(s, ++calls); }};
  std::filesystem::path folder;
  std::optional<utils::Started> started;
  int64_t account = 0;

  explicit Fixture(int64_t acct) : account(acct) {
    // The process id and account keep test processes running side by side out of each other's
    // folder; leftovers under the same name are cleared first, so a run starts without a marker.
    folder = std::filesystem::temp_directory_path() /
             ("cato-test-" + std::to_string(::getpid()) + "-" + std::to_string(acct));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  // Can be called again for a second adapter or a config to spoil: the copies share the server,
  // folder and log.
  CatoConfig Config() {
    CatoConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.APIKey = kKey;
    c.AccountID = account;
    c.URL = server.URL("/api/v1/graphql2");
    c.MarkerFolder = folder.string();
    return c;
  }
  // ASSERT_TRUE needs a function returning void, so the adapter is handed over through started
  // instead of being returned.
  void Start() {
    auto s = NewCatoAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink),
                                    Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntilCalls(int n, base::Duration step = 1s) {
    return pollingtest::RunUntil(
        clock, [&] { return calls >= n; }, step);
  }
  // Clearing started keeps the destructor from closing the adapter a second time.
  base::Expected<void> Close() {
    auto r = started->Adapter->Close();
    started.reset();
    return r;
  }
  // The adapter is closed before the folder goes, because its marker file lives there.
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
    std::filesystem::remove_all(folder);
  }
};

// Gives one value fewer than there are requests, and none for an empty or single list. Fractions
// of a second are cut, so 59.9 s counts as 59; callers compare with a tolerance.
std::vector<int64_t> Gaps(const std::vector<Seen>& seen) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < seen.size(); ++i) {
    out.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(seen[i].At - seen[i - 1].At).count());
  }
  return out;
}

TEST(Cato, FollowsTheMarkerAndKeepsItInTheFile) {
  Fixture f(4101);
  f.answer = [](const Seen&, int n) -> Reply {
    if (n == 1) {
      return Gzip(Feed("m-1", R"([{"time":"2026-03-10T15:19:00Z",)"
                              R"("fieldsMap":{"n":"e1","event_timestamp":"old"}},)"
                              R"({"time":"2026-03-10T15:19:01Z","fieldsMap":{"n":"e2"}}])"));
    }
    // The raw string holds the JSON escape of m-"2", which the adapter must escape anew when it
    // puts the marker into the query. The time t3 is no date and is expected to ship unchanged.
    if (n == 2) return Plain(Feed(R"(m-\"2\")", R"([{"time":"t3","fieldsMap":{"n":"e3"}}])"));
    return Gzip(R"({"data":{"eventsFeed":{"marker":"m-3","accounts":[]}}})");
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  // Four requests are needed because the marker of the third answer shows only in the fourth
  // query.
  ASSERT_TRUE(f.RunUntilCalls(4));
  std::vector<Seen> seen = f.server.Requests();
  EXPECT_LT(seen[0].At - t0, 2s);  // the first poll comes at once
  EXPECT_EQ(SentMarker(seen[0]), R"("")");
  EXPECT_EQ(SentMarker(seen[1]), R"("m-1")");
  EXPECT_EQ(SentMarker(seen[2]), R"("m-\"2\"")");
  EXPECT_EQ(SentMarker(seen[3]), R"("m-3")");
  for (int64_t g : Gaps(seen)) EXPECT_NEAR(g, 60, 1);
  const Seen& first = seen[0];
  EXPECT_EQ(first.Req.Method, "POST");
  EXPECT_EQ(first.Req.Headers.Get("x-api-key").value_or(""), kKey);
  EXPECT_EQ(first.Req.Headers.Get("Accept-Encoding").value_or(""), "gzip");
  EXPECT_EQ(first.Req.Headers.Get("Content-Type").value_or(""), "application/json");
  // The whole query is compared, so spaces and line breaks count too. The account number goes out
  // as a quoted string in a list.
  EXPECT_EQ(base::ParseJSON(first.Req.Body)->at("query").as_string(),
            "{\n  eventsFeed(accountIDs:[\"4101\"]\n    marker:\"\"\n    filters:[,])\n  {\n"
            "    marker\n    fetchedCount\n    accounts {\n      id\n      records {\n"
            "        time\n        fieldsMap\n      }\n    }\n  }\n}");
  std::vector<base::Value> shipped = f.sink->Admitted();
  ASSERT_EQ(shipped.size(), 3u);
  // The shipped record is the fieldsMap alone, with the record's time written over the "old"
  // event_timestamp it already had.
  EXPECT_EQ(base::WriteJSON(shipped[0]), R"({"event_timestamp":"2026-03-10T15:19:00Z","n":"e1"})");
  EXPECT_EQ(shipped[2].at("event_timestamp").as_string(), "t3");
  EXPECT_EQ(Slurp(f.folder / "config.txt"), "m-3");
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(Cato, ARestartReadsTheFileAndASecondAccountKeepsItsOwn) {
  Fixture f(4202);
  { std::ofstream(f.folder / "config.txt") << "saved-marker\n"; }
  // An answer without records still moves the marker on, here to "next".
  f.answer = [](const Seen&, int) { return Gzip(Feed("next", "[]")); };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(1));
  // The file ends in a newline that must not reach the query.
  EXPECT_EQ(SentMarker(f.server.Requests()[0]), R"("saved-marker")");

  // Another account in the same folder neither reads nor overwrites the first one's file.
  CatoConfig other = f.Config();
  other.AccountID = 4203;
  auto fake2 = std::make_shared<fakes::FakeClient>();
  // This adapter has its own sink but shares the clock, server and log, so f.calls counts the
  // requests of both.
  auto s = NewCatoAdapterWithSink(base::Context(f.clock), std::make_unique<fakes::FakeView>(fake2),
                                  other);
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.RunUntilCalls(3));
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return std::filesystem::exists(f.folder / "config.4203.txt"); }));
  // Both adapters are closed before the files are compared, so that no poll is still under way
  // while they are read.
  EXPECT_TRUE(s->Adapter->Close());
  ASSERT_TRUE(f.Close());
  std::vector<std::string> markers;
  for (const Seen& r : f.server.Requests()) markers.push_back(SentMarker(r));
  // The one empty marker is the second account's first request. Had it read config.txt there would
  // be none.
  EXPECT_EQ(std::count(markers.begin(), markers.end(), R"("")"), 1)
      << ::testing::PrintToString(markers);
  EXPECT_EQ(Slurp(f.folder / "config.txt"), "next");
  EXPECT_EQ(Slurp(f.folder / "config.4203.txt"), "next");
}

TEST(Cato, RateLimitsRepeatAndErrorAnswersGiveUpAfterThreeAttempts) {
  Fixture f(4303);
  // Whether a marker had been written by the time the first good answer was asked for: the
  // failed attempts must not write one (the good answer itself may, at any moment after).
  std::atomic<bool> markerBeforeGoodAnswer{true};
  f.answer = [&](const Seen&, int n) -> Reply {
    if (n == 6) markerBeforeGoodAnswer = std::filesystem::exists(f.folder / "config.txt");
    // Requests 1 and 2 are rate limited and repeated after 5 s without using up an attempt.
    // Requests 3 to 5 are the three attempts, 15 s apart; then the adapter waits a normal 60 s
    // poll, giving gaps of 5, 5, 15, 15 and 60.
    if (n <= 2) {
      return Gzip(R"({"errors":[{"message":"rate limit for operation: eventsFeed"}]})");
    }
    if (n <= 5) return Gzip(R"({"errors":[{"message":"denied )" + std::string(kKey) + R"("}]})");
    return Gzip(Feed("m", "[]"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(6));
  std::vector<Seen> seen = f.server.Requests();
  const std::vector<int64_t> want = {5, 5, 15, 15, 60};
  std::vector<int64_t> gaps = Gaps(seen);
  ASSERT_EQ(gaps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gaps[i], want[i], 1) << i;
  for (const Seen& s : seen) EXPECT_EQ(SentMarker(s), R"("")");
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "cato eventsFeed failed after 3 attempts, retrying next poll: "
            "[map[message:denied [REDACTED]]]");
  EXPECT_EQ(f.log.All().find(kKey), std::string::npos);
  EXPECT_FALSE(markerBeforeGoodAnswer);
}

// An answer that lacks its marker, or holds its account or records in another kind, is a
// failed attempt: nothing of it is shipped and the marker stays.
TEST(Cato, AnAnswerOfAnotherShapeIsAFailedAttempt) {
  Fixture f(4606);
  f.answer = [](const Seen&, int n) -> Reply {
    // All three are valid JSON under status 200 and differ only in shape: no marker, an account
    // that is a string, and records that are an object.
    switch (n) {
      case 1:
        return Gzip(R"({"data":{"eventsFeed":{"accounts":[{"records":[]}]}}})");
      case 2:
        return Gzip(R"({"data":{"eventsFeed":{"marker":"bad","accounts":["x"]}}})");
      case 3:
        return Gzip(Feed("bad", R"({"time":"a","fieldsMap":{"n":"1"}})"));
      default:
        return Gzip(Feed("good", "[]"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(5));
  std::vector<Seen> seen = f.server.Requests();
  const std::vector<int64_t> want = {15, 15, 60};
  std::vector<int64_t> gaps = Gaps(seen);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gaps.at(i), want[i], 1) << i;
  // Answers 2 and 3 carried a readable marker "bad", yet the request after them still sends the
  // empty one.
  EXPECT_EQ(SentMarker(seen[3]), R"("")");
  EXPECT_EQ(SentMarker(seen[4]), R"("good")");
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u) << f.log.All();
  EXPECT_EQ(errors[0],
            "cato eventsFeed failed after 3 attempts, retrying next poll: records is no list");
  EXPECT_TRUE(f.sink->Admitted().empty());
}

TEST(Cato, FailedRequestsBackOffWithoutLimitAndTheTenthIsAnError) {
  Fixture f(4404);
  f.answer = [](const Seen&, int n) -> Reply {
    // A 200 whose body cannot be read counts as a failed request, not as an error answer, so the
    // limit of three attempts does not apply.
    if (n <= 11) return {nettest::TestHTTPServer::Response(200, "\x1f\x8b garbage", {})};
    return Gzip(Feed("m", "[]"));
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.calls >= 12; }, 5s, 30s));
  // The wait doubles from 2 s up to 256 s; the ninth would be 512 s and is held at 300. The waits
  // add up to 1410 s, hence the 5 s clock step, and the tolerance matches that step.
  const std::vector<int64_t> want = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  std::vector<int64_t> gaps = Gaps(f.server.Requests());
  ASSERT_EQ(gaps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gaps[i], want[i], 5) << i;
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("cato request failed (attempt 10), retrying in 5m0s: ", 0), 0u)
      << errors[0];
  // Of the eleven failures the tenth is logged as an error and the other ten as warnings.
  EXPECT_EQ(f.log.Warnings().size(), 10u);
  EXPECT_EQ(f.log.Warnings()[1].rfind("cato request failed (attempt 2), retrying in 4s: ", 0), 0u);
}

TEST(Cato, TheMarkerStaysWhenARecordWasNotAdmitted) {
  Fixture f(4505);
  { std::ofstream(f.folder / "config.txt") << "kept"; }
  f.sink->Outcome = [&](const fakes::Message& m, base::Duration) -> std::optional<base::Error> {
    if (m->JsonPayload.at("n").as_string() == "2") return base::Error("refused");
    return std::nullopt;
  };
  f.answer = [](const Seen&, int) {
    return Gzip(Feed("moved", R"([{"time":"a","fieldsMap":{"n":"1"}},)"
                              R"({"time":"b","fieldsMap":{"n":"2"}},)"
                              R"({"time":"c","fieldsMap":{"n":"3"}}])"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(2));
  std::vector<Seen> seen = f.server.Requests();
  // One marker covers the whole answer, so moving on would lose the refused record. The price is
  // that records 1 and 3 are fetched again at the next poll.
  EXPECT_EQ(SentMarker(seen[1]), R"("kept")");
  EXPECT_EQ(Slurp(f.folder / "config.txt"), "kept");
  EXPECT_EQ(f.log.Errors().at(0), "Ship(): refused");
  EXPECT_GE(f.sink->Admitted().size(), 2u);  // the others of the answer still ship
  EXPECT_EQ(f.sink->Admitted()[1].at("n").as_string(), "3");
}

TEST(Cato, CloseWithABlockedWindowKeepsTheOldMarkerAndEndsARetryWaitPromptly) {
  Fixture f(4606);
  { std::ofstream(f.folder / "config.txt") << "old"; }
  f.sink->BlockUntilDrain = true;
  f.answer = [](const Seen&, int) {
    return Gzip(Feed("new", R"([{"time":"a","fieldsMap":{"n":"1"}}])"));
  };
  f.Start();
  // Closing starts only once the record is being shipped; otherwise there might be no blocked
  // window to close on.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->AttemptCount() > 0; }));
  // The shipper waits until the watchdog lets it go, 10 seconds into closing.
  std::thread advance([&] {
    // Close blocks the test's own thread, so the clock is moved from this one. The real pause
    // gives Close time to begin first.
    std::this_thread::sleep_for(200ms);
    f.clock.Advance(11s);
  });
  (void)f.Close();
  advance.join();
  EXPECT_EQ(Slurp(f.folder / "config.txt"), "old");

  Fixture g(4607);
  g.answer = [](const Seen&, int) { return Reply{"", true}; };  // the connection is cut
  g.Start();
  // The ninth failure is followed by a 300 s wait. Nothing moves the clock during Close, so
  // returning within 2 real seconds shows that the wait was cut short.
  ASSERT_TRUE(pollingtest::RunUntil(
      g.clock, [&] { return g.log.Warnings().size() >= 9; }, 5s));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(g.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(Cato, ValidateNamesTheFirstMissingKey) {
  Fixture f(4707);
  EXPECT_TRUE(f.Config().Validate());
  struct Case {
    std::function<void(CatoConfig&)> change;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {[](CatoConfig& c) { c.ClientOptions.Platform.clear(); },
            "client_options: missing platform"},
           {[](CatoConfig& c) { c.AccountID = 0; }, "missing account id"},
           {[](CatoConfig& c) { c.APIKey.clear(); }, "missing api key"},
       }) {
    // A fresh config per case keeps one spoiled field from hiding behind the one before.
    CatoConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace vrx_cato
