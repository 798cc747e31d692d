/*
 * Drives the adapter against a local server with scripted answers, on a fake clock, and checks
 * what it sends, ships and logs. A test that polls sets the fixture's graphql function, and token
 * where the default will not do, before it calls Start. It then moves time until enough queries
 * have arrived and reads the requests from the server, the records from the sink and the lines
 * from the log. The script picks its answer by the running number of the query, so the polls and
 * pages of a test form one numbered sequence. The last two tests cover configurations refused
 * without a single poll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/security/wiz/wiz.h"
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

namespace vrx_wiz {
namespace {

constexpr char kSecret[] = "w1z-cl1ent-s3cret";
constexpr char kGraphQL[] = "/graphql";
constexpr char kToken[] = "/oauth/token";
// The connection is selected under an alias, which is what data_path names.
constexpr char kPagedQuery[] =
    "query Issues($after: String, $filterBy: IssueFilters) {\n"
    "  found: issues(first: 2, after: $after, filterBy: $filterBy) {\n"
    "    nodes { id createdAt n }\n"
    "    pageInfo { hasNextPage endCursor }\n"
    "  }\n"
    "}";

// The values are pasted in unescaped, so they must need no JSON escaping. Without n the record
// carries its id there; a different n tells an updated copy of a record from the first one.
std::string Rec(const std::string& id, const std::string& time, const std::string& n = "") {
  return R"({"id":")" + id + R"(","createdAt":")" + time + R"(","n":")" + (n.empty() ? id : n) +
         R"("})";
}
// An answer of the paged query.
std::string Answer(const std::vector<std::string>& records, const std::string& end = "",
                   const std::string& extra = "") {
  // The first record goes in without a comma and the later ones with one, so an empty list gives a
  // valid empty array.
  std::string list;
  for (const std::string& r : records) list += (list.empty() ? "" : ",") + r;
  // An end cursor also sets hasNextPage, so a page either ends the connection or promises another.
  const std::string info = end.empty() ? R"({"hasNextPage":false,"endCursor":null})"
                                       : R"({"hasNextPage":true,"endCursor":")" + end + R"("})";
  // The extra text lands after the data object and inside the outer one, so it must begin with a
  // comma, as in ,"errors":[...].
  return R"({"data":{"found":{"nodes":[)" + list + R"(],"pageInfo":)" + info + "}}" + extra + "}";
}

// The order of the members matters: the server takes the clock, and its handler uses graphql,
// token and the counters, so these are declared before it and outlive it.
struct Fixture {
  // The first filter reaches back a day, to 2026-03-09T15:20:00Z, so the records the tests date to
  // the morning of March 10 fall within it.
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  // There is no default, and calling an empty std::function throws, so this must be set before the
  // adapter polls.
  std::function<Reply(const Seen&, int n)> graphql;  // n counts queries from 1
  // An hour's lifetime lets one token serve a whole test unless the test replaces this.
  std::function<Reply(int n)> token = [](int n) {
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":3600})");
  };
  // Both go up before the answer is made. A count of n therefore says that query n has arrived,
  // not that the adapter has dealt with its answer.
  std::atomic<int> queries{0}, tokens{0};
  // Any path but the token's counts as a query.
  pollingtest::VendorServer server{clock, [this](const Seen& s) -> Reply {
                                     if (s.Path == kToken) return token(++tokens);
                                     return graphql(s, ++queries);
                                   }};
  std::optional<utils::Started> started;

  WizConfig Config() {
    WizConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    // The space and the ampersand make the form encoding of the token request visible.
    c.ClientID = "client id&1";
    c.ClientSecret = kSecret;
    c.URL = server.URL(kGraphQL);
    c.TokenURL = server.URL(kToken);
    c.Query = kPagedQuery;
    c.TimeField = "createdAt";
    c.IDField = "id";
    // The path starts at the root of the answer and goes through the alias found, not the field
    // name issues.
    c.DataPath = {"data", "found", "nodes"};
    return c;
  }
  // A failed ASSERT here leaves only Start, not the calling test; started then stays empty, which
  // the destructor allows for.
  void Start(std::optional<WizConfig> conf = std::nullopt) {
    // The adapter owns the view, while the fixture keeps the sink behind it and can read the
    // records at any time.
    auto s = NewWizAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink),
                                   conf ? *conf : Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  // To check what the adapter did with answer n, wait for query n + 1, or for the log or the sink.
  bool RunUntilQueries(int n) {
    return pollingtest::RunUntil(clock, [&] { return queries >= n; });
  }
  // The variables each query sent.
  std::vector<base::Value> Variables() {
    std::vector<base::Value> out;
    // The variables come in the order of the queries, so index 0 belongs to the query scripted as
    // n == 1.
    for (const Seen& s : server.To(kGraphQL)) {
      out.push_back(base::ParseJSON(s.Req.Body)->at("variables"));
    }
    return out;
  }
  // The adapter is closed in the body, while the server, the log and the clock still exist;
  // members go only after it.
  ~Fixture() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

// Reads n and not id, so that e and e-updated, which share an id, stay distinct.
std::vector<std::string> Names(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.emplace_back(r.at("n").as_string());
  return out;
}

// This is the lower time bound inside filterBy. The top-level variable named after is something
// else: the page cursor.
std::string After(const base::Value& vars) {
  return std::string(vars.at("filterBy").at("createdAt").at("after").as_string());
}

// Pages follow endCursor within a poll; the next poll filters from the newest record kept and
// drops the record it last shipped and anything not newer, in either order of the answer.
TEST(Wiz, PagesThroughTheConnectionAndMovesToTheNewestRecord) {
  Fixture f;
  f.graphql = [](const Seen&, int n) -> Reply {
    switch (n) {
      case 1:  // newest first
        return JSON(
            200,
            Answer({Rec("a", "2026-03-10T10:00:02Z"), Rec("b", "2026-03-10T10:00:01Z")}, "c1"));
      // The newest record comes on the second page, with its zone written as +00:00 to show below
      // that the filter repeats the record's own text.
      case 2:
        return JSON(200, Answer({Rec("c", "2026-03-10T10:00:03+00:00")}));
      // c returns with the same instant written differently and must still be known as shipped.
      case 3:  // oldest first: the record shipped last, then a newer one
        return JSON(200,
                    Answer({Rec("c", "2026-03-10T10:00:03Z"), Rec("d", "2026-03-10T10:00:04Z")}));
      case 4:  // newest first again: what follows the last shipped is older
        return JSON(200, Answer({Rec("e", "2026-03-10T10:00:05Z"), Rec("d", "2026-03-10T10:00:04Z"),
                                 Rec("old", "2026-03-10T09:00:00Z")}));
      // The id is that of the last shipped record but the time is later, so it counts as new.
      case 5:  // the record shipped last, updated since
        return JSON(200, Answer({Rec("e", "2026-03-10T10:09:00Z", "e-updated")}));
      default:
        return JSON(200, Answer({}));
    }
  };
  WizConfig c = f.Config();
  // The configured filterBy must be merged with the time bound: severity has to survive next to
  // createdAt.
  c.Variables = base::ParseJSON(R"({"filterBy":{"severity":["HIGH"]},"first":2})")->as_object();
  const base::SysTime t0 = f.clock.Now();
  f.Start(c);
  // Queries 1 and 2 are the pages of the first poll and 3 to 7 are a poll each. The seventh shows
  // the filter left by the empty sixth answer.
  ASSERT_TRUE(f.RunUntilQueries(7));
  std::vector<Seen> q = f.server.To(kGraphQL);
  // The first poll comes an interval after the start, not at once.
  EXPECT_GE(q[0].At - t0, 30s);
  EXPECT_LT(q[1].At - q[0].At, 1s);  // the second page at once
  EXPECT_GE(q[2].At - q[1].At, 30s);
  std::vector<base::Value> vars = f.Variables();
  const std::string dayBefore = base::FormatRFC3339(t0 - 24h);
  // Compared as instants, so the text form of the computed bound does not matter.
  EXPECT_EQ(*base::ParseRFC3339(After(vars[0])), *base::ParseRFC3339(dayBefore));
  EXPECT_EQ(vars[0].at("filterBy").at("severity"), base::ParseJSON(R"(["HIGH"])").value());
  EXPECT_EQ(vars[0].at("first"), base::Value(2));
  // The first page leaves the cursor out altogether instead of sending null.
  EXPECT_EQ(vars[0].as_object().count("after"), 0u);
  EXPECT_EQ(vars[1].at("after"), base::Value("c1"));
  // The time bound stays put while a poll pages, although page one already held newer records; it
  // moves once the poll is complete.
  EXPECT_EQ(After(vars[1]), After(vars[0]));
  EXPECT_EQ(After(vars[2]), "2026-03-10T10:00:03+00:00");
  EXPECT_EQ(After(vars[3]), "2026-03-10T10:00:04Z");
  EXPECT_EQ(After(vars[4]), "2026-03-10T10:00:05Z");
  EXPECT_EQ(After(vars[5]), "2026-03-10T10:09:00Z");
  EXPECT_EQ(After(vars[6]), After(vars[5]));  // a quiet source leaves the filter
  // Records ship in the order of the answers, not by time: a is a second newer than b and still
  // comes first. c, d and e appear once although they were served twice.
  EXPECT_EQ(Names(f.sink->Admitted()),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "e-updated"}));
  for (const Seen& s : q) {
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
    EXPECT_EQ(s.Req.Headers.Get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(base::ParseJSON(s.Req.Body)->at("query"), base::Value(kPagedQuery));
  }
  std::vector<Seen> tok = f.server.To(kToken);
  // Seven queries shared one token request.
  ASSERT_EQ(tok.size(), 1u);
  // In the form encoding "client id&1" becomes client+id%261: the space turns into +, the
  // ampersand into %26, and the last 1 is the id's own.
  EXPECT_EQ(tok[0].Req.Body, std::string("grant_type=client_credentials&client_id=client+id%261"
                                         "&client_secret=") +
                                 kSecret + "&audience=wiz-api");
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(Wiz, AFailedPageOrARepeatedCursorShipsNothingOfThePoll) {
  Fixture f;
  f.graphql = [](const Seen&, int n) -> Reply {
    switch (n) {
      case 1:
        // Queries 1 and 2 form one poll. The second page names c1 again, the cursor it was asked
        // with, and following it would loop for ever.
        return JSON(200, Answer({Rec("a", "2026-03-10T10:00:01Z")}, "c1"));
      case 2:
        return JSON(200, Answer({Rec("b", "2026-03-10T10:00:02Z")}, "c1"));
      case 3:
        // This page is good, but the failure of its successor, query 4, must discard it as well.
        return JSON(200, Answer({Rec("a", "2026-03-10T10:00:01Z")}, "c2"));
      case 4:
        // The body echoes the secret, to check that it is masked before the error is logged.
        return JSON(500, std::string("upstream said client_secret=") + kSecret);
      case 5:  // the answer breaks off within its body
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"data\":", true};
      default:
        return JSON(200, R"({"data":{"found":{"nodes":{}}}})");
    }
  };
  f.token = [](int n) {
    // The body is shorter than its Content-Length, so the first poll fails before it sends a
    // query. Query 1 thus belongs to the second poll.
    if (n == 1) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"acc", true};
    return JSON(200, R"({"access_token":"tok","expires_in":3600})");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilQueries(7));
  std::vector<base::Value> vars = f.Variables();
  // No poll succeeded, so the bound never moves, neither to the records seen nor along with the
  // clock.
  for (const base::Value& v : vars) EXPECT_EQ(After(v), After(vars[0]));
  EXPECT_TRUE(f.sink->Admitted().empty());
  std::vector<std::string> errors = f.log.Errors();
  // One error for each failed poll: the token, the repeated cursor, the status 500, the broken
  // body and the wrong type. The asserted size guards the indexes below.
  ASSERT_GE(errors.size(), 5u);
  // rfind at position 0 is a test for a prefix; the rest of the message is left open.
  EXPECT_EQ(
      errors[0].rfind("error making GraphQL request: error fetching token: error reading token "
                      "response: ",
                      0),
      0u)
      << errors[0];
  EXPECT_EQ(errors[1], "error making GraphQL request: repeated GraphQL continuation cursor");
  EXPECT_EQ(errors[2],
            "error making GraphQL request: error response from Wiz API (500): upstream said "
            "client_secret=[REDACTED]");
  EXPECT_EQ(errors[3].rfind("error making GraphQL request: error reading response: ", 0), 0u)
      << errors[3];
  EXPECT_EQ(errors[4], "error making GraphQL request: expected array at path nodes, got object");
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
}

TEST(Wiz, ErrorsOnRecordsSkipThemAndErrorsOnTheConnectionFailThePoll) {
  Fixture f;
  // The path is left open after nodes; each use adds the index, the field and the closing bracket.
  const std::string path = R"("path":["found","nodes",)";
  f.graphql = [&](const Seen&, int n) -> Reply {
    if (n == 1) {
      // By index: 0 is good, 1 is no object, 2 has no id, 3 has no time, 4 and 5 are good. The
      // errors then name the id of record 4, which costs it its place, and the owner of record 0,
      // which does not.
      return JSON(200, Answer({Rec("a", "2026-03-10T10:00:01Z"), "7", R"({"createdAt":"x"})",
                               R"({"id":"no-time"})", Rec("d", "2026-03-10T10:00:04Z"),
                               Rec("e", "2026-03-10T10:00:05Z")},
                              "",
                              R"(,"errors":[{"message":"m",)" + path + R"(4,"id"]},)" +
                                  R"({"message":"m",)" + path + R"(0,"owner"]}])"));
    }
    if (n == 2) {
      // The error names the connection itself, so f is not shipped although it is present and
      // complete.
      return JSON(200, Answer({Rec("f", "2026-03-10T10:00:06Z")}, "",
                              R"(,"errors":[{"message":"m","path":["found"]}])"));
    }
    // The first 16 characters of path are "path":["found", with its comma, so the error points at
    // found.pageInfo.
    return JSON(200,
                Answer({Rec("g", "2026-03-10T10:00:07Z")}, "",
                       R"(,"errors":[{"message":"m",)" + path.substr(0, 16) + R"("pageInfo"]}])"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilQueries(3));
  // The third query is counted before its answer is handled, so the second error has to be waited
  // for.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.log.Errors().size() >= 2; }));
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"a", "e"}));
  const std::vector<std::string> warnings = f.log.Warnings();
  for (const char* w :
       {"GraphQL response contains errors on optional fields; collecting valid records",
        "skipping invalid GraphQL record", "skipping GraphQL record without an ID",
        "skipping GraphQL record without a time", "skipping GraphQL record after field error"}) {
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;
  }
  const std::vector<std::string> errors = f.log.Errors();
  EXPECT_EQ(errors[0],
            "error making GraphQL request: GraphQL response contains errors affecting required "
            "data");
  EXPECT_EQ(errors[1], errors[0]);  // pageInfo may not fail when the query pages
}

// A connection selected through a fragment cannot be paged: one page per poll, with a warning
// whenever the answer has pageInfo.
TEST(Wiz, AQueryThatCannotPageReadsOnePageAndWarns) {
  Fixture f;
  f.graphql = [](const Seen&, int n) -> Reply {
    // Each answer promises a next page that must not be fetched. The second is built from n, which
    // must stay a single digit for the time to be valid.
    return JSON(
        200, Answer({Rec("r" + std::to_string(n), "2026-03-10T10:00:0" + std::to_string(n) + "Z")},
                    "more"));
  };
  f.token = [](int n) {  // no lifetime: a token serves one request
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"("})");
  };
  WizConfig c = f.Config();
  c.Query =
      "query ($after: String) { ...Conn }\n"
      "fragment Conn on Query { found: issues(after: $after) { nodes { id createdAt n } "
      "pageInfo { hasNextPage endCursor } } }";
  f.Start(c);
  ASSERT_TRUE(f.RunUntilQueries(2));
  // The arrival of query 2 does not mean that r2 has been shipped yet.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 2; }));
  std::vector<base::Value> vars = f.Variables();
  EXPECT_EQ(vars[1].as_object().count("after"), 0u);
  // The time bound still moves from poll to poll: the second query starts from r1's time.
  EXPECT_EQ(After(vars[1]), "2026-03-10T10:00:01Z");
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"r1", "r2"}));
  const std::vector<std::string> warnings = f.log.Warnings();
  // Each of the two polls warns anew.
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Wiz pagination: collecting the first page only;", 0), 0u);
  std::vector<Seen> q = f.server.To(kGraphQL);
  EXPECT_EQ(q[0].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-1");
  EXPECT_EQ(q[1].Req.Headers.Get("Authorization").value_or(""), "Bearer tok-2");
}

TEST(Wiz, ATokenIsReusedUntilAMinuteBeforeItEnds) {
  Fixture f;
  // Empty answers hold each poll to one query, so queries can be counted as polls.
  f.graphql = [](const Seen&, int) { return JSON(200, Answer({})); };
  // 150 seconds less the minute kept in reserve leaves 90 seconds of use, which is three polls 30
  // seconds apart.
  f.token = [](int n) {
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":150})");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilQueries(5));
  std::vector<std::string> used;
  for (const Seen& s : f.server.To(kGraphQL)) {
    used.emplace_back(s.Req.Headers.Get("Authorization").value_or(""));
  }
  // Minted for the first poll, good for 90 seconds: the fourth poll, 90 s on, mints again.
  EXPECT_EQ(used, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1", "Bearer tok-1",
                                            "Bearer tok-2", "Bearer tok-2"}));
}

TEST(Wiz, AQueryThatIsNotGraphQLIsRefusedAtTheStart) {
  Fixture f;
  f.graphql = [](const Seen&, int) { return JSON(200, Answer({})); };
  WizConfig c = f.Config();
  c.Query = "query {\n  issues(first: 2 { nodes { id } }\n}";
  // Built directly, because Start asserts success.
  auto s =
      NewWizAdapterWithSink(base::Context(f.clock), std::make_unique<fakes::FakeView>(f.sink), c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid query: line 2, column 19: expected a name, found \"{\"");
  EXPECT_EQ(f.sink->Attempts().size(), 0u);
}

TEST(Wiz, ValidateNamesTheFirstMissingKey) {
  Fixture f;
  // The unchanged configuration must pass, so that each failure below is due to the one key
  // cleared.
  EXPECT_TRUE(f.Config().Validate());
  struct Case {
    std::function<void(WizConfig&)> change;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {[](WizConfig& c) { c.ClientOptions.Platform.clear(); },
            "client_options: missing platform"},
           {[](WizConfig& c) { c.ClientID.clear(); }, "missing client_id"},
           {[](WizConfig& c) { c.ClientSecret.clear(); }, "missing client_secret"},
           {[](WizConfig& c) { c.URL.clear(); }, "missing url"},
           {[](WizConfig& c) { c.Query.clear(); }, "missing query"},
           {[](WizConfig& c) { c.TimeField.clear(); }, "missing time_field"},
           {[](WizConfig& c) { c.DataPath.clear(); }, "missing data_path"},
           {[](WizConfig& c) { c.IDField.clear(); }, "missing id_field"},
       }) {
    // A fresh copy for each case keeps an earlier change from showing up in a later one.
    WizConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace vrx_wiz
