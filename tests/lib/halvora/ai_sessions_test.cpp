#include "lib/halvora/ai_sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "lib/halvora/platform_standin.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

// The expected body of the full start test spells this value out again, so the two must change
// together.
constexpr const char* kKey = "3c3b0b80-1f21-4a49-9bd7-4f1e5f2d0f9e";

// The organization's "ai_agent" and "secret" hives, kept by the stand-in, and the AI session
// service on the same host, which answers every call with {"ok":true}.
class AI : public ::testing::Test {
 protected:
  void SetUp() override { serveAI(platform); }

  static void serveAI(PlatformStandin& p) {
    p.Refuse([](const nettest::TestRequest& r) -> std::optional<Reply> {
      const auto segments = PlatformStandin::Segments(r);
      if (segments.size() < 2 || segments[1] == "hive" || segments[1] == "orgs") {
        return std::nullopt;
      }
      return Reply{200, R"({"ok":true})"};
    });
  }
  // The data goes in as raw JSON, so it must be a complete value. The doubled braces are fmt's
  // escapes for single ones.
  void record(const std::string& hive, const std::string& key, const std::string& data) {
    platform.PutHiveRecord(hive, key, fmt::format(R"({{"data":{},"usr_mtd":{{}}}})", data));
  }
  // The requests made of the AI service, not of the hives.
  std::vector<nettest::TestRequest> serviceCalls() const {
    std::vector<nettest::TestRequest> out;
    for (auto& r : platform.Requests()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (r.Target.rfind("/v1/hive/", 0) != 0) out.push_back(r);
    }
    return out;
  }
  // A body that doesn't parse is reported and yields a default value, so the caller's comparison
  // fails instead of an empty result being dereferenced.
  static base::Value bodyOf(const nettest::TestRequest& r) {
    auto v = base::ParseJSON(r.Body);
    EXPECT_TRUE(v) << r.Body;
    return v ? *v : base::Value();
  }

  // Must stay above org, whose initializer calls platform.Org().
  PlatformStandin platform;
  std::shared_ptr<Organization> org = platform.Org(kKey, "user-1");
};

TEST_F(AI, AStartMergesTheDefinitionTheOptionsAndTheResolvedSecrets) {
  record("ai_agent", "triage", R"({
    "prompt": "Investigate.", "name": "triage run",
    "anthropic_secret": "hive://secret/anth", "hv_uid_secret": "uid-7",
    "model": "m1", "allowed_tools": ["a", "b"], "max_turns": 5, "unknown": 1,
    "environment": {"A": "hive://secret/env", "B": 2, "C": "plain"},
    "mcp_servers": {"srv": {"url": "u", "headers": {"X": "hive://secret/hdr"}, "env": {}},
                    "plain": "as it is"}})");
  record("secret", "anth", R"({"secret":"sk-anth"})");
  record("secret", "env", R"({"secret":"env-value"})");
  record("secret", "hdr", R"({"secret":"hdr-value"})");

  StartSessionOptions opts;
  // An empty list that is set replaces the definition's ["a", "b"] and is sent as []. Leaving the
  // option unset is a different case.
  opts.AllowedTools.emplace();  // given, and empty
  opts.MaxBudgetUSD = 1.5;
  opts.IdempotentKey = "idem-1";
  // The environment is merged key by key: C changes from "plain" to "over", while A and B stay as
  // the definition has them.
  opts.Environment = {{"C", "over"}};
  // The data is appended to the prompt as YAML with its keys sorted, so event comes before sid
  // although sid is inserted first.
  opts.Data = Dict(base::Object{{"sid", "s1"}, {"event", base::Object{{"count", 1}}}});
  auto started = org->AI().StartSession(base::Context(), "hive://ai_agent/triage", opts);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(started->at("ok").as_bool());

  const auto calls = serviceCalls();
  ASSERT_EQ(calls.size(), 1u);
  const nettest::TestRequest& r = calls[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/v1/api/sessions");
  EXPECT_EQ(r.Headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.Headers.Get("Authorization").value_or(""), "Bearer " + std::string(kKey));
  EXPECT_EQ(r.Headers.Get("X-HV-OID").value_or(""), PlatformStandin::kOID);
  EXPECT_EQ(r.Headers.Get("X-HV-UID").value_or(""), "user-1");
  const std::string want = base::WriteJSON(*base::ParseJSON(R"({
    "prompt": "Investigate.\n\nEvent data:\n```yaml\nevent:\n  count: 1\nsid: s1\n```",
    "anthropic_key": "sk-anth", "trigger_source": "cli", "hv_api_key": "3c3b0b80-1f21-4a49-9bd7-4f1e5f2d0f9e",
    "hv_uid": "uid-7", "name": "triage run", "idempotent_key": "idem-1",
    "profile": {"model": "m1", "allowed_tools": [], "max_turns": 5, "max_budget_usd": 1.5,
                "environment": {"A": "env-value", "B": 2, "C": "over"},
                "mcp_servers": {"srv": {"url": "u", "headers": {"X": "hdr-value"}, "env": {}},
                                "plain": "as it is"}}})"));
  EXPECT_EQ(base::WriteJSON(bodyOf(r)), want);
}

TEST_F(AI, ABareStartSendsOnlyWhatIsAlwaysSent) {
  PlatformStandin tokenOnly;
  serveAI(tokenOnly);
  // A record whose data is null counts as a definition with nothing in it, not as an error.
  tokenOnly.PutHiveRecord("ai_agent", "empty", R"({"data":null,"usr_mtd":{}})");
  auto o = tokenOnly.Org();
  auto started = o->AI().StartSession(base::Context(), "empty", std::nullopt);
  ASSERT_TRUE(started) << started.error().Text();
  std::vector<nettest::TestRequest> calls;
  // serviceCalls() reads the fixture's platform only, so its filter is repeated for this one.
  for (auto& r : tokenOnly.Requests()) {
    if (r.Target.rfind("/v1/hive/", 0) != 0) calls.push_back(r);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(base::WriteJSON(bodyOf(calls[0])),
            R"({"anthropic_key":"","prompt":"","trigger_source":"cli"})")
      << "no key, user, name or profile when nothing gives one";
  EXPECT_EQ(calls[0].Headers.Get("Authorization").value_or(""), "bearer tok-1")
      << "without an API key the client's own token goes";
  EXPECT_FALSE(calls[0].Headers.Get("X-HV-UID"));
}

TEST_F(AI, SecretsThatCannotBeResolvedStopTheStartBeforeItIsSent) {
  // The record exists and has the field, but a number is not accepted as a secret.
  record("secret", "number", R"({"secret":42})");
  struct Case {
    const char* reference;
    const char* error;
  };
  const Case cases[] = {
      {"hive://secret/number", "secret \"number\" has no string 'secret' field"},
      {"hive://secret/", "empty secret name in hive://secret/ reference"},
      {"hive://secret/gone",
       "failed to resolve secret \"gone\": api error: 404 Not Found: "
       "{\"error\":\"RECORD_NOT_FOUND\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Each round overwrites the same record. The reference is tried first through the definition's
    // environment, then through the AnthropicKey option, and both must give the same message.
    record("ai_agent", "a", fmt::format(R"({{"environment":{{"K":"{}"}}}})", c.reference));
    auto started = org->AI().StartSession(base::Context(), "a", std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.error);
    StartSessionOptions opts;
    opts.AnthropicKey = c.reference;
    started = org->AI().StartSession(base::Context(), "a", opts);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.error);
  }
  EXPECT_TRUE(serviceCalls().empty());

  auto missing = org->AI().StartSession(base::Context(), "nobody", std::nullopt);
  ASSERT_FALSE(missing);
  // Only the start of the message is fixed here; the cause that follows it may vary.
  EXPECT_EQ(missing.error().Text().rfind("failed to get ai_agent definition \"nobody\": ", 0), 0u)
      << missing.error().Text();
}

TEST_F(AI, SessionCallsGoToTheirPathsWithTheirCredentials) {
  AISessions ai = org->AI();
  const base::Context ctx;
  ASSERT_TRUE(ai.ListSessions(ctx, std::nullopt));
  ASSERT_TRUE(ai.ListSessions(ctx, ListSessionsOptions{"running", 25, "c1"}));
  // Ids are escaped as a single path segment: the space becomes %20, and below the slash becomes
  // %2F and the question mark %3F, so neither can split the path or begin a query.
  ASSERT_TRUE(ai.GetSession(ctx, "s 1"));
  ASSERT_TRUE(ai.GetSessionHistory(ctx, "s1"));
  ASSERT_TRUE(ai.TerminateSession(ctx, "g/x"));
  ASSERT_TRUE(ai.ListUsageIdentities(ctx));
  ASSERT_TRUE(ai.GetUsage(ctx, "x?y"));
  ASSERT_TRUE(ai.ListUserSessions(ctx, ListSessionsOptions{}));
  ASSERT_TRUE(ai.GetUserSession(ctx, "s1"));
  ASSERT_TRUE(ai.GetUserSessionHistory(ctx, "s1"));

  struct Want {
    const char *method, *target;
    bool org;
  };
  // Rows pair with the calls above by position, so a new call needs its row at the same place. The
  // org flag marks the routes that send the API key and the organization id; the user routes send
  // the client's token and no id.
  const Want wants[] = {{"GET", "/v1/org/sessions", true},
                        {"GET", "/v1/org/sessions?cursor=c1&limit=25&status=running", true},
                        {"GET", "/v1/org/sessions/s%201", true},
                        {"GET", "/v1/org/sessions/s1/history", true},
                        {"DELETE", "/v1/org/sessions/g%2Fx", true},
                        {"GET", "/v1/org/usage/identities", true},
                        {"GET", "/v1/org/usage/identities/x%3Fy", true},
                        {"GET", "/v1/sessions", false},
                        {"GET", "/v1/sessions/s1", false},
                        {"GET", "/v1/sessions/s1/history", false}};
  const auto calls = serviceCalls();
  // Must be fatal, since the loop indexes wants by the number of calls.
  ASSERT_EQ(calls.size(), std::size(wants));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(wants[i].target);
    EXPECT_EQ(calls[i].Method, wants[i].method);
    EXPECT_EQ(calls[i].Target, wants[i].target);
    EXPECT_EQ(calls[i].Headers.Get("Authorization").value_or(""),
              wants[i].org ? "Bearer " + std::string(kKey) : std::string("bearer tok-1"));
    EXPECT_EQ(calls[i].Headers.Get("X-HV-OID").has_value(), wants[i].org);
  }

  // Ids that would change the path are refused before anything is sent.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    auto terminated = ai.TerminateSession(ctx, bad);
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().Text().rfind("ai-sessions request DELETE /v1/org/sessions/", 0),
              0u)
        << terminated.error().Text();
    EXPECT_FALSE(ai.GetUsage(ctx, bad));
    EXPECT_FALSE(ai.GetUserSessionHistory(ctx, bad));
  }
  // The count is unchanged, so none of the nine refused calls went out.
  EXPECT_EQ(serviceCalls().size(), std::size(wants));
}

TEST_F(AI, FailuresNameTheCallOrTheMissingService) {
  // Removes the answer-everything hook from SetUp, which would otherwise give this call its
  // {"ok":true}.
  platform.Refuse(nullptr);
  platform.On([](const nettest::TestRequest&) { return Reply{403, R"({"error":"no"})"}; });
  auto refused = org->AI().GetSession(base::Context(), "s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "ai-sessions request GET /v1/org/sessions/s1 failed: api error: 403 Forbidden: "
            "{\"error\":\"no\"}");

  PlatformStandin bare;
  // With no site addresses to look up, the call has to fail before it makes a request.
  bare.DropSites();
  auto o = bare.Org();
  auto none = o->AI().ListSessions(base::Context(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to resolve ai-sessions URL: ai URL not found in organization URLs");
  EXPECT_TRUE(bare.Requests().empty());
}

TEST_F(AI, MemoryEntriesAreWrittenOneAtATime) {
  ASSERT_TRUE(org->SetAIMemory("notes/1", "k", "v"));
  ASSERT_TRUE(org->DeleteAIMemory("notes/1", "k"));
  // A name of ".." is refused locally, which is why only two requests are expected below.
  EXPECT_FALSE(org->SetAIMemory("..", "k", "v"));
  const auto calls = platform.Requests();
  ASSERT_EQ(calls.size(), 2u);
  const std::string path =
      fmt::format("/v1/hive/ai_memory/{}/notes%2F1/data", PlatformStandin::kOID);
  for (const auto& r : calls) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, path);
  }
  auto set = net::ParseQuery(calls[0].Body);
  auto del = net::ParseQuery(calls[1].Body);
  ASSERT_TRUE(set && del);
  EXPECT_EQ(set->at("data").at(0), R"({"memories":{"k":"v"}})");
  // Deleting is a write too: the same POST to the same path, with null as the key's value.
  EXPECT_EQ(del->at("data").at(0), R"({"memories":{"k":null}})");
}

}  // namespace
}  // namespace halvora
