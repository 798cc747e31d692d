#include "lib/halvora/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/scoped_env.h"
#include "lib/halvora/test_authority.h"
#include "lib/halvora/validation.h"
#include "os/env.h"
#include "test_pki.h"
#include "test_server.h"

namespace halvora {
namespace {

constexpr const char* kOID = testing::PlatformStandin::kOID;
constexpr const char* kToken = testing::PlatformStandin::kToken;

using testing::PlatformStandin;
using testing::Reply;

class Replay : public ::testing::Test {
 protected:
  nettest::IssuedCert cert = testing::ProcessAuthority().Issue();
  PlatformStandin platform{cert};
  // The lambda runs on the spot, so a failed construction reports its text before the result is
  // read. The options carry a token but no API key, which is why RefusalsNeverSucceed swaps in a
  // client of its own.
  std::shared_ptr<Organization> org = [this] {
    ClientOptions o;
    o.OID = kOID;
    o.JWT = kToken;
    o.URL = platform.URL();
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }();

  // The requests made of the replay service, in order.
  std::vector<nettest::TestRequest> posts() const {
    // Filtering by method drops the site URL lookup, a GET, so index 0 is the first real call even
    // though the lookup went out earlier. The result is a snapshot: after another call, posts()
    // must be asked again.
    std::vector<nettest::TestRequest> out;
    for (const auto& r : platform.Requests()) {
      if (r.Method == "POST") out.push_back(r);
    }
    return out;
  }
  // Works for bodies with a sensor_events object; a replay of inline events has none.
  static std::string cursorOf(const nettest::TestRequest& r) {
    const base::Object b = PlatformStandin::Body(r);
    return std::string(b.at("event_source").at("sensor_events").at("cursor").as_string());
  }
};

TEST_F(Replay, QueryAllPagesByCursorAndRepeatsAFailedPage) {
  QueryRequest q;
  q.Query = "-1h | * | *";
  auto it = org->QueryAll(q);
  ASSERT_TRUE(it) << it.error().Text();
  EXPECT_TRUE(platform.AllRequests().size() == 1) << "only the site URLs are fetched up front";
  // The first request for cursor c2 is refused and the next one is served, so a repeat of the same
  // page can succeed.
  platform.FailOnce("c2");

  auto p1 = it->Next();
  // Next has two layers: the outer one is false when the request failed, the inner one when no
  // page is left. Both are tested before the page is used.
  ASSERT_TRUE(p1 && *p1) << (p1 ? "" : p1.error().Text());
  auto failed = it->Next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "query request failed with status 500: page store unavailable");
  // A failed page does not end the iteration. The cursor stays at c2, so the next call asks for
  // the same page instead of skipping it.
  EXPECT_TRUE(it->HasMore());
  auto p2 = it->Next();
  ASSERT_TRUE(p2 && *p2) << (p2 ? "" : p2.error().Text());
  auto p3 = it->Next();
  ASSERT_TRUE(p3 && *p3) << (p3 ? "" : p3.error().Text());
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so the
  // number must have been decoded as unsigned.
  EXPECT_EQ((*p3)->Results.at(0).at("n").as_uint64(), 18446744073709551615u);
  EXPECT_EQ((*p3)->Stats.at("n_scan").to_number<int64_t>(), 3);
  EXPECT_FALSE(it->HasMore());
  auto none = it->Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 4u) << "nothing is sent once the query is exhausted";
  std::vector<std::string> cursors;
  for (const auto& r : sent) cursors.push_back(cursorOf(r));
  // Four requests for three pages: "-" opens the paging, c2 appears twice because of the refusal,
  // and c3 fetches the last page.
  EXPECT_EQ(cursors, (std::vector<std::string>{"-", "c2", "c2", "c3"}));
  const base::Object first = PlatformStandin::Body(sent[0]);
  EXPECT_EQ(sent[0].Target, "/");
  EXPECT_EQ(first.at("oid"), kOID);
  EXPECT_EQ(first.at("event_source").at("stream"), "event");
  EXPECT_EQ(first.at("limit_event"), 0) << "a query writes its limits even when zero";
  EXPECT_EQ(sent[0].Headers.Get("Authorization").value_or(""), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].Headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(platform.AllRequests().size(), 5u) << "the site URLs are fetched once";
}

// The first page is fetched before the cancel, so the single recorded POST is that page and the
// second Next sends nothing. HasMore stays true because cancelling is a failure, not the end of
// the results.
TEST_F(Replay, CancellingAnIteratorStopsItsRequests) {
  base::CancelSource cancel;
  auto it = org->QueryAllWithContext(cancel.GetContext(), QueryRequest{"q"});
  ASSERT_TRUE(it) << it.error().Text();
  ASSERT_TRUE(it->Next());
  cancel.Cancel();
  auto next = it->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text().rfind("failed to execute query request: ", 0), 0u)
      << next.error().Text();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(it->HasMore());
}

// The replay service is reached the way the environment says, through its proxy; the site
// URLs come from the REST API, which is reached directly. The service's name is never
// resolved here: only the proxy could have carried the request.
TEST_F(Replay, ServiceCallsGoThroughTheEnvironmentsProxy) {
  std::mutex mu;
  std::vector<std::string> asked;
  // The proxy records the request line and refuses the tunnel with a 502. The client reports this
  // as a request that could not be executed, not as a service answer with status 502. The mutex
  // guards the list, which the handler fills and the test body reads.
  nettest::TestServer proxy({}, [&](nettest::Conn& c) {
    const std::string head = c.ReadUntil("\r\n\r\n");
    {
      std::lock_guard lk(mu);
      asked.push_back(head.substr(0, head.find("\r\n")));
    }
    c.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  // The lower-case names go first: on Windows they name the same variables as the upper-case.
  testing::ScopedEnv env;
  env.Set("https_proxy", std::nullopt)
      .Set("no_proxy", std::nullopt)
      .Set("NO_PROXY", std::nullopt)
      .Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // The entry is changed after the client was built but before its first query. That works because
  // the site URLs are looked up on first use; since they are fetched once, a query made earlier
  // would have fixed the old address.
  platform.SetReplayEntry("replay.halvora.example:8443");

  auto page = org->Query(QueryRequest{"q"});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text().rfind("failed to execute query request: ", 0), 0u)
      << page.error().Text();
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"CONNECT replay.halvora.example:8443 HTTP/1.1"});
  EXPECT_EQ(platform.AllRequests().size(), 1u) << "the site URLs only, directly";
}

TEST_F(Replay, OnePageQuerySendsItsCursorAsGivenAndRejectsAnUnreadablePage) {
  // A 200 status is not enough: a body that is not JSON must surface as a parse error, apart from
  // the execution and status errors.
  platform.On([](const auto&, const auto&) { return Reply{200, "<html>ok</html>"}; });
  QueryRequest q{"q", "audit", 5, 7, ""};
  q.Cursor = "not-a-page";
  auto page = org->Query(q);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text().rfind("failed to parse query response: ", 0), 0u);
  const base::Object b = PlatformStandin::Body(posts().back());
  EXPECT_EQ(b.at("event_source").at("stream"), "audit");
  EXPECT_EQ(b.at("limit_eval"), 7);
  EXPECT_EQ(cursorOf(posts().back()), "not-a-page");

  QueryRequest empty{"q"};
  auto first = org->Query(empty);
  // Compare QueryAll, which opens with "-" when the caller gives no cursor. Here an empty cursor
  // goes out as an empty string.
  EXPECT_EQ(cursorOf(posts().back()), "") << "a single query does not invent a cursor";
}

TEST_F(Replay, ReplayBodyTakesInlineEventsOverSensorsAndDecodesTheOutcome) {
  platform.On([](const auto&, const auto&) {
    return Reply{200, R"({"did_match":true,"results":[{"action":"report","data":{"x":1}}],)"
                      R"("stats":{"n_proc":2,"estimated_price":{"value":0.5,"currency":"USD"}},)"
                      R"("traces":[["a","b"]],"is_dry_run":true})"};
  });
  // Both inline events and a sensor ID are set. The body checked below holds the events and no
  // sensor_events, so the events win and s1 is not sent.
  ReplayDRRuleRequest r;
  r.Rule = Dict::Empty();
  r.Events = {Dict(base::Object{{"event", base::Object{}}})};
  r.SID = "s1";
  r.DryRun = true;
  auto out = org->ReplayDRRule(r);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->DidMatch);
  EXPECT_EQ(out->Results.at(0).Action, "report");
  EXPECT_EQ(out->Stats.NumEventsProcessed, 2u);
  EXPECT_EQ(out->Stats.EstimatedPrice.Currency, "USD");
  EXPECT_EQ(out->Traces, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  base::Object b = PlatformStandin::Body(posts().back());
  EXPECT_EQ(base::WriteJSON(b.at("rule_source")), R"({"rule":{}})");
  EXPECT_EQ(base::WriteJSON(b.at("event_source")), R"({"events":[{"event":{}}],"stream":"event"})");
  EXPECT_EQ(b.at("is_dry_run"), true);
  EXPECT_FALSE(b.contains("limit_event")) << "a replay leaves zero limits out";

  // Without inline events the same call builds a sensor_events source. Just the fields that were
  // set appear there: the two sensor IDs and the start time, but no end time.
  ReplayDRRuleRequest stored;
  stored.RuleName = "r";
  stored.SIDs = {"a", "b"};
  stored.StartTime = 10;
  stored.LimitEval = 4;
  ASSERT_TRUE(org->ReplayDRRule(stored));
  b = PlatformStandin::Body(posts().back());
  EXPECT_EQ(base::WriteJSON(b.at("rule_source")), R"({"rule_name":"r"})");
  EXPECT_EQ(base::WriteJSON(b.at("event_source")),
            R"({"sensor_events":{"sids":["a","b"],"start_time":10},"stream":"event"})");
  EXPECT_EQ(b.at("limit_eval"), 4);
  // Flags differ from limits: a false trace is written out, while a zero limit is omitted.
  EXPECT_EQ(b.at("trace"), false);
}

// A run of trailing slashes collapses to one, and a scheme already present is kept, so http is not
// turned into https.
TEST(ReplayQueryURL, AddsASchemeOnlyWhenNoneIsNamedAndEndsInOneSlash) {
  EXPECT_EQ(replayQueryURL("replay.example"), "https://replay.example/");
  EXPECT_EQ(replayQueryURL("replay.example///"), "https://replay.example/");
  EXPECT_EQ(replayQueryURL("http://replay.example/"), "http://replay.example/");
}

// Refusals: whatever the body, none passes for success, and each call stays on its own
// resource (the replay service's root, the mapping check, the payload and its signed URL).
// Only the download goes through the REST request path, which renews its token once on a 401;
// the others never ask for one, though the client holds a key it could exchange at this host.
TEST_F(Replay, RefusalsNeverSucceed) {
  const std::string mappingPath = fmt::format("/v1/vrx/validate/{}", kOID);
  ClientOptions o;
  o.OID = kOID;
  o.JWT = kToken;
  o.APIKey = "0b6a6f4e-3c3a-4c59-9a53-3c1d7b9b2f10";
  o.URL = platform.URL();
  o.JWTURL = platform.URL() + "/jwt";
  auto keyed = NewOrganizationFromClientOptions(o, nullptr);
  ASSERT_TRUE(keyed) << keyed.error().Text();
  // Takes the place of the fixture's client, so the calls below could exchange the key if they
  // tried. Without a key the token count at the end would prove nothing.
  org = *keyed;
  for (int status : {401, 500}) {
    for (const std::string body : {"{}", "<html>denied</html>", R"({"error":"nope"})"}) {
      SCOPED_TRACE(fmt::format("{} {}", status, body));
      platform.On([status, body](const auto&, const auto&) { return Reply{status, body}; });
      // True for the one body that carries its own error text. For "{}" with status 401 a replay
      // reports "replay request failed with status 401: {}"; for the third body it reports just
      // "nope".
      const bool own = body.find("nope") != std::string::npos;
      auto line = [&](const char* what) {
        return fmt::format("{} request failed with status {}: {}", what, status, body);
      };

      auto query = org->Query(QueryRequest{"q"});
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error().Text(), line("query")) << "a query reports the refusal itself";

      auto replay = org->ReplayDRRule(ReplayDRRuleRequest{});
      ASSERT_TRUE(replay) << replay.error().Text();
      EXPECT_EQ(replay->Error, own ? "nope" : line("replay"));

      auto validQuery = org->ValidateHVQLQuery("q");
      ASSERT_TRUE(validQuery) << validQuery.error().Text();
      EXPECT_FALSE(validQuery->Success);
      EXPECT_EQ(validQuery->Error, own ? "nope" : line("validation"));

      auto rule = org->ValidateDRRule(Dict::Empty());
      ASSERT_TRUE(rule) << rule.error().Text();
      EXPECT_FALSE(rule->Success);
      EXPECT_EQ(rule->Error, own ? "nope" : line("validation"));

      auto mapping = org->ValidateVRXMapping(VRXMappingValidationRequest{});
      ASSERT_TRUE(mapping) << mapping.error().Text();
      // Mapping validation does not pick out the body's error field: its one error is the full
      // status line even for the body with "nope".
      EXPECT_EQ(mapping->Errors, std::vector<std::string>{line("validation")});

      auto estimate = org->EstimateHVQLQueryBilling("q");
      ASSERT_FALSE(estimate);
      EXPECT_EQ(estimate.error().Text(),
                own ? std::string("billing estimate failed: nope") : line("billing estimate"));

      // The combined call succeeds as a call and carries the refusal in its validation part; the
      // estimate is left unset.
      auto both = org->ValidateAndEstimateHVQLQuery("q");
      ASSERT_TRUE(both) << both.error().Text();
      EXPECT_FALSE(both->Validation.Success);
      EXPECT_FALSE(both->BillingEstimate);

      auto download = org->Payload("p1");
      ASSERT_FALSE(download) << "gave " << *download;
      EXPECT_TRUE(download.error().Text().starts_with(fmt::format("api error: {}", status)))
          << download.error().Text();

      // The platform hands out the signed URL, and the store behind it refuses.
      platform.Off();
      // Returning nullopt lets the request through to the normal answer, so the payload lookup
      // works and just the store's path is refused.
      platform.Refuse([&](const nettest::TestRequest& r) -> std::optional<Reply> {
        if (!PlatformStandin::PathOf(r).starts_with("/store/")) return std::nullopt;
        return Reply{status, body};
      });
      download = org->Payload("p1");
      // The handler refers to this round's status and body, so it is removed before they go out of
      // scope, and before the assertion below, which may leave the test early.
      platform.Refuse(nullptr);
      ASSERT_FALSE(download) << "gave " << *download;
      EXPECT_EQ(download.error().Text(),
                fmt::format("failed to GET payload, http status: {}", status));
    }
  }
  const std::string payloadPath = fmt::format("/v1/payload/{}/p1", kOID);
  size_t tokenRequests = 0;
  for (const auto& r : platform.AllRequests()) {
    if (r.Method == "POST" && r.Target == "/jwt") {
      ++tokenRequests;
    } else if (r.Method == "GET") {
      EXPECT_TRUE(r.Target == fmt::format("/v1/orgs/{}/url", kOID) || r.Target == payloadPath ||
                  r.Target.starts_with("/store/p1?sig="))
          << r.Target;
    } else {
      EXPECT_TRUE(r.Target == "/" || r.Target == mappingPath) << r.Method << " " << r.Target;
    }
  }
  // One renewal for each of the three bodies in the 401 round. The 500 round adds none, and
  // neither does a 401 from the store behind the signed URL.
  EXPECT_EQ(tokenRequests, 3u) << "only the download, a REST call, renews its token on a 401";
}

// Success is derived from the absence of an error, not from the reply's own flag:
// {"success":false} without an error passes, and {"success":true} with an error fails.
TEST_F(Replay, ValidationSucceedsExactlyWithoutAnError) {
  struct Case {
    std::string reply;
    bool success;
    std::string error;
  } cases[] = {{"{}", true, ""},
               {R"({"success":false,"num_evals":3})", true, ""},
               {R"({"success":true,"error":"bad op"})", false, "bad op"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply is copied into the handler, which stays installed after the loop and also answers
    // the null-rule call further down.
    platform.On([reply = c.reply](const auto&, const auto&) { return Reply{200, reply}; });
    auto rule = org->ValidateDRRule(Dict::Empty());
    ASSERT_TRUE(rule) << rule.error().Text();
    EXPECT_EQ(rule->Success, c.success);
    EXPECT_EQ(rule->Error, c.error);
    auto query = org->ValidateHVQLQuery("q");
    ASSERT_TRUE(query) << query.error().Text();
    EXPECT_EQ(query->Success, c.success);
    // The second case replies with num_evals 3, so a zero here shows that the count is dropped
    // rather than missing from the reply.
    EXPECT_EQ(query->NumEvals, 0) << "a query validation carries no counts";
  }
  // Each round posts the rule first and the query second, so entries 0 and 1 both belong to the
  // first case.
  const base::Object rb = PlatformStandin::Body(posts()[0]);
  EXPECT_EQ(base::WriteJSON(rb.at("event_source")),
            R"({"events":[{"event":{},"routing":{}}],"sensor_events":{"end_time":0,"sid":"",)"
            R"("start_time":0},"stream":"event"})");
  const base::Object qb = PlatformStandin::Body(posts()[1]);
  EXPECT_EQ(qb.at("is_validation"), true);
  EXPECT_FALSE(qb.contains("is_dry_run"));

  ASSERT_TRUE(org->ValidateDRRule(Dict()));
  EXPECT_TRUE(PlatformStandin::Body(posts().back()).at("rule_source").at("rule").is_null())
      << "a missing rule is sent as null, an empty one as {}";

  platform.On([](const auto&, const auto&) { return Reply{200, "not json"}; });
  auto unreadable = org->ValidateHVQLQuery("q");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text().rfind("failed to parse validation response: ", 0), 0u);
}

TEST_F(Replay, EstimateAndCombinedCall) {
  // One handler plays both roles: is_validation in the body tells a validation from an estimate.
  // Both kinds of request therefore have to carry that field.
  platform.On([](const auto&, const base::Object& b) {
    if (b.at("is_validation").as_bool()) {
      return Reply{200, b.at("query") == "bad" ? R"({"error":"syntax"})" : "{}"};
    }
    return Reply{200, R"({"stats":{"n_billed":12,"n_free":3,)"
                      R"("estimated_price":{"value":1.25,"currency":"USD"}}})"};
  });
  auto estimate = org->EstimateHVQLQueryBilling("q");
  ASSERT_TRUE(estimate) << estimate.error().Text();
  EXPECT_EQ(estimate->BilledEvents, 12u);
  EXPECT_EQ(estimate->FreeEvents, 3u);
  EXPECT_DOUBLE_EQ(estimate->EstimatedPrice.Price, 1.25);
  EXPECT_EQ(PlatformStandin::Body(posts().back()).at("is_dry_run"), true);

  auto good = org->ValidateAndEstimateHVQLQuery("q");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(good->Validation.Success);
  ASSERT_TRUE(good->BillingEstimate);
  EXPECT_EQ(good->BillingEstimate->BilledEvents, 12u);

  // The syntax error arrives with status 200, so the combined call itself succeeds; the error sits
  // in the validation part and stops the estimate.
  auto bad = org->ValidateAndEstimateHVQLQuery("bad");
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(bad->Validation.Error, "syntax");
  EXPECT_FALSE(bad->BillingEstimate) << "an invalid query is not priced";

  platform.On([](const auto&, const base::Object& b) {
    // Status 0 stands for a call that got no HTTP answer. Unlike a 401 or 500, which become a
    // failed validation, this fails the combined call, and its prefix names the step that broke.
    return b.at("is_validation").as_bool() ? Reply{0, ""} : Reply{200, "{}"};
  });
  auto unreachable = org->ValidateAndEstimateHVQLQuery("q");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text().rfind(
                "validation request failed: failed to execute validation request: ", 0),
            0u)
      << unreachable.error().Text();
}

// This call goes to the REST host under the client's organization, not to the replay root. The
// exact body shows that an empty platform is still written, while other unset fields are left out.
TEST_F(Replay, MappingValidationPostsUnderTheClientsOwnRoot) {
  platform.On([](const auto&, const auto&) { return Reply{200, R"({"results":[{"a":1}]})"}; });
  VRXMappingValidationRequest r;
  r.TextInput = "line";
  auto out = org->ValidateVRXMapping(r);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Results.size(), 1u);
  EXPECT_TRUE(out->Errors.empty());
  const auto sent = posts().back();
  EXPECT_EQ(sent.Target, fmt::format("/v1/vrx/validate/{}", kOID));
  EXPECT_EQ(sent.Body, R"({"platform":"","text_input":"line"})");
}

}  // namespace
}  // namespace halvora
