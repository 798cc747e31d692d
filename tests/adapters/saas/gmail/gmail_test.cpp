#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "adapters/saas/gmail/gmail.h"
#include "base/durations.h"
#include "gmail_fixture.h"

namespace vrx_gmail {
namespace {

using namespace gmailtest;

const nettest::TestRSAKey& Key() {
  static const nettest::TestRSAKey* key = new nettest::TestRSAKey();
  return *key;
}

const base::SysTime kStart = *base::ParseRFC3339("2026-03-10T10:00:00Z");

// A task that wakes may still count as waiting for a moment, so the clock can move one more
// step before it runs: a time seen is the one due or a step later.
::testing::AssertionResult Within(base::SysTime seen, base::SysTime due) {
  if (seen >= due && seen <= due + 1s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << base::FormatRFC3339(seen) << " is not within a step of " << base::FormatRFC3339(due);
}

int64_t Unix(const char* rfc3339) { return base::UnixSeconds(*base::ParseRFC3339(rfc3339)); }

// A scripted Gmail API, token endpoint and directory on loopback. The token endpoint checks
// every assertion against the test key and names the mailbox in the token it gives, so the
// API handlers know whose mailbox a request reads.
struct Gmail {
  base::FakeClock clock{kStart};
  pollingtest::LogLines log;
  Sinks sinks;
  std::atomic<int> mints{0};
  std::function<std::optional<Reply>(const Seen&, const std::string& sub, int n)> tokenFault;
  std::function<Reply(const Seen&, const std::string& mailbox)> api =
      [](const Seen&, const std::string&) { return JSON(200, "{}"); };
  std::function<Reply(const Seen&)> directory;
  std::mutex mu;
  std::vector<std::string> refused;  // why assertions were refused
  pollingtest::VendorServer server{clock, [this](const Seen& s) { return serve(s); }};
  std::optional<utils::Started> started;

  Reply serve(const Seen& s) {
    if (s.Path == "/token") return token(s);
    if (s.Path.rfind("/admin/directory/", 0) == 0) return directory(s);
    const std::string auth(s.Req.Headers.Get("Authorization").value_or(""));
    if (auth.rfind("Bearer tok-", 0) != 0)
      return JSON(401, R"({"error":{"status":"UNAUTHENTICATED"}})");
    return api(s, auth.substr(11));
  }

  Reply token(const Seen& s) {
    const int n = ++mints;
    std::string sub = "me";
    if (Form(s.Req.Body, "grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      Assertion a = CheckAssertion(Key(), Form(s.Req.Body, "assertion"));
      const base::Value* aud = a.Claims.if_contains("aud");
      if (a.Refused.empty() && (!aud || *aud != server.URL("/token").c_str())) {
        a.Refused = "wrong audience";
      }
      if (!a.Refused.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        refused.push_back(a.Refused);
        return JSON(400, R"({"error":"invalid_grant","error_description":"bad assertion"})");
      }
      const base::Value* v = a.Claims.if_contains("sub");
      sub = v && v->is_string() ? std::string(v->get_string()) : "";
    } else if (Form(s.Req.Body, "refresh_token") != "rtok") {
      return JSON(400, R"({"error":"invalid_grant"})");
    }
    if (tokenFault) {
      if (std::optional<Reply> r = tokenFault(s, sub, n)) return *r;
    }
    return JSON(200, R"({"access_token":"tok-)" + sub + R"(","expires_in":3600})");
  }

  GmailConfig Base() {
    GmailConfig c;
    log.Attach(c.ClientOptions);
    c.ClientOptions.Identity = {"7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10", "ikey"};
    c.ClientOptions.Platform = "json";
    c.ClientOptions.SensorSeedKey = "seed";
    c.BaseURL = server.URL("/");
    c.TokenURL = server.URL("/token");
    c.DirectoryBaseURL = server.URL();
    return c;
  }
  GmailConfig Refresh() {
    GmailConfig c = Base();
    c.ClientID = "cid";
    c.ClientSecret = "csecret";
    c.RefreshToken = "rtok";
    return c;
  }
  GmailConfig Account(std::vector<std::string> subjects) {
    GmailConfig c = Base();
    c.ServiceAccountCredentials = ServiceAccountJSON(Key());
    c.Subjects = std::move(subjects);
    return c;
  }
  base::Expected<void> Start(GmailConfig c) {
    auto s = NewGmailAdapterWithSinks(base::Context(clock), sinks.Factory(), std::move(c));
    if (!s) return s.error();
    started = std::move(*s);
    return {};
  }
  base::Expected<void> Close() {
    base::Expected<void> r = started->Adapter->Close();
    return r;
  }
  ~Gmail() {
    if (started) {
      EXPECT_TRUE(started->Adapter->Close()) << log.All();
    }
  }

  std::vector<Seen> To(const std::string& mailbox, const std::string& what) {
    std::vector<Seen> out;
    for (const Seen& s : server.Requests()) {
      if (s.Path == "/gmail/v1/users/me/" + what &&
          s.Req.Headers.Get("Authorization").value_or("") == "Bearer tok-" + mailbox) {
        out.push_back(s);
      }
    }
    return out;
  }
  std::vector<std::string> Errors(const std::string& containing = "") {
    std::vector<std::string> out;
    for (const std::string& e : log.Errors()) {
      if (e.find(containing) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Warnings(const std::string& containing) {
    std::vector<std::string> out;
    for (const std::string& w : log.Warnings()) {
      if (w.find(containing) != std::string::npos) out.push_back(w);
    }
    return out;
  }
};

std::string List(const std::vector<std::string>& ids, const std::string& next = "") {
  base::Array msgs;
  for (const std::string& id : ids) msgs.push_back(base::Object{{"id", id}, {"threadId", "t"}});
  base::Object o{{"messages", msgs}};
  if (!next.empty()) o["nextPageToken"] = next;
  return base::WriteJSON(base::Value(o));
}

std::string Message(const std::string& id, const std::string& internalDate = "1773136500000") {
  return R"({"id":")" + id + R"(","internalDate":")" + internalDate + R"(","snippet":"hi"})";
}

std::string After(const Seen& s) {
  const std::string q = s.Query.count("q") ? s.Query.at("q")[0] : "";
  return q;
}

TEST(GmailConfig, ChecksInOrderAndCompletesTheDefaults) {
  const std::pair<std::function<void(GmailConfig&)>, std::string> bad[] = {
      {[](GmailConfig& c) { c.ClientOptions.Identity.Oid.clear(); }, "client_options: missing oid"},
      {[](GmailConfig& c) { c.ClientID = "x"; },
       "provide either the service-account credentials or the refresh-token credentials, not both"},
      {[](GmailConfig& c) { c.ServiceAccountFile = "/k.json"; },
       "provide service_account_credentials or service_account_file, not both"},
      {[](GmailConfig& c) {
         c.Customer = "C1";
         c.Domain = "x.com";
       },
       "provide customer or domain, not both"},
      {[](GmailConfig& c) {
         c.Subjects = {" ", ""};
       },
       "service account flow requires at least one mailbox: set subject, subjects, or enable "
       "discover_mailboxes"},
      {[](GmailConfig& c) { c.DiscoverMailboxes = true; },
       "discover_mailboxes requires admin_subject (an admin user to impersonate for the "
       "Directory API)"},
      {[](GmailConfig& c) { c.Format = "FULL"; },
       "invalid format \"FULL\" (want one of minimal, full, raw, metadata)"},
      {[](GmailConfig& c) { c.ServiceAccountCredentials.clear(); },
       "missing credentials: set either a refresh token (client_id, client_secret, "
       "refresh_token) or a service account (service_account_credentials/service_account_file "
       "+ subject/subjects/discover_mailboxes)"},
  };
  Gmail g;
  for (const auto& [change, want] : bad) {
    GmailConfig c = g.Account({"a@x.com"});
    change(c);
    base::Expected<void> v = c.Validate();
    ASSERT_FALSE(v) << want;
    EXPECT_EQ(v.error().Text(), want);
    EXPECT_EQ(c.PollInterval, base::Duration{0}) << "defaults filled in on a failure";
  }
  const std::pair<std::function<void(GmailConfig&)>, std::string> refreshBad[] = {
      {[](GmailConfig& c) { c.ClientID.clear(); }, "missing client_id"},
      {[](GmailConfig& c) { c.ClientSecret.clear(); }, "missing client_secret"},
      {[](GmailConfig& c) { c.RefreshToken.clear(); }, "missing refresh_token"},
      {[](GmailConfig& c) { c.DiscoverMailboxes = true; },
       "multi-mailbox (subjects / discover_mailboxes / admin_subject) requires the "
       "service-account flow"},
      {[](GmailConfig& c) { c.Subjects = {""}; },
       "multi-mailbox (subjects / discover_mailboxes / admin_subject) requires the "
       "service-account flow"},
  };
  for (const auto& [change, want] : refreshBad) {
    GmailConfig c = g.Refresh();
    change(c);
    base::Expected<void> v = c.Validate();
    ASSERT_FALSE(v) << want;
    EXPECT_EQ(v.error().Text(), want);
  }

  GmailConfig c = g.Account({"a@x.com"});
  c.DiscoverMailboxes = true;
  c.AdminSubject = "admin@x.com";
  c.Overlap = base::Duration{0};
  c.InitialLookback = -1ns;
  c.MaxResults = 1000;
  ASSERT_TRUE(c.Validate());
  EXPECT_TRUE(c.CollectMessages);
  EXPECT_EQ(c.UserID, "me");
  EXPECT_EQ(c.Query, "in:inbox");
  EXPECT_EQ(c.Scopes, std::vector<std::string>{"https://www.googleapis.com/auth/gmail.readonly"});
  EXPECT_EQ(c.Format, "full");
  EXPECT_EQ(c.MaxResults, 500);
  EXPECT_EQ(c.PollInterval, 5min);
  EXPECT_EQ(c.SettingsPollInterval, 15min);
  EXPECT_EQ(c.MaxConcurrentPolls, 10);
  EXPECT_EQ(c.DiscoveryInterval, 1h);
  EXPECT_EQ(c.Customer, "my_customer");
  EXPECT_EQ(c.Overlap, 2min);
  EXPECT_EQ(c.InitialLookback, base::Duration{0});
  EXPECT_EQ(c.DedupeTTL, 7 * 24h);
  EXPECT_EQ(c.RetryBaseDelay, 5s);
  EXPECT_EQ(c.MaxRetryDelay, 30s);
  EXPECT_EQ(c.MaxRetryAttempts, 3);
  GmailConfig history = g.Refresh();
  history.CollectHistory = true;
  ASSERT_TRUE(history.Validate());
  EXPECT_FALSE(history.CollectMessages);
}

TEST(GmailMessages, WindowsOverlapTheLastPassAndEachMessageShipsOnce) {
  Gmail g;
  std::atomic<int> lists{0};
  g.api = [&](const Seen& s, const std::string&) {
    if (s.Path == "/gmail/v1/users/me/messages") {
      if (++lists == 1) return JSON(200, List({"m1"}, "p2"));
      return JSON(200, s.Query.count("pageToken") ? List({"m2"}) : List({"m1", "m2"}));
    }
    const std::string id = s.Path.substr(s.Path.rfind('/') + 1);
    return JSON(200, Message(id, id == "m1" ? "1773136500000" : "junk"));
  };
  ASSERT_TRUE(g.Start(g.Refresh()));
  auto sink = [&] { return g.sinks.Of("me"); };
  ASSERT_TRUE(Eventually([&] { return sink() && sink()->Records().size() == 2; })) << g.log.All();
  ASSERT_TRUE(Drive(g.clock, 1, [&] { return lists >= 4; })) << g.log.All();
  std::vector<Seen> l = g.To("me", "messages");
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(After(l[0]), fmt::format("in:inbox after:{}", Unix("2026-03-10T09:58:00Z")));
  EXPECT_EQ(l[0].Query.at("maxResults")[0], "100");
  EXPECT_EQ(l[1].Query.at("pageToken")[0], "p2");
  EXPECT_EQ(After(l[1]), After(l[0]));
  EXPECT_TRUE(Within(l[2].At, *base::ParseRFC3339("2026-03-10T10:05:00Z")));
  EXPECT_EQ(After(l[2]), fmt::format("in:inbox after:{}", Unix("2026-03-10T09:58:00Z")));
  // The third window reaches two minutes behind the start of the second pass.
  EXPECT_EQ(After(l[3]), fmt::format("in:inbox after:{}", base::UnixSeconds(l[2].At - 2min)));
  EXPECT_TRUE(Within(l[2].At - 2min, *base::ParseRFC3339("2026-03-10T10:03:00Z")));
  EXPECT_TRUE(Eventually([&] { return g.To("me", "messages/m1").size() >= 3; }));
  std::vector<Shipped> recs = sink()->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].EventType, "gmail_message");
  EXPECT_EQ(recs[0].Record.at("id"), "m1");
  EXPECT_EQ(recs[0].TimestampMs, 1773136500000u);
  EXPECT_EQ(recs[1].TimestampMs, static_cast<uint64_t>(base::UnixMillis(kStart)));
  EXPECT_EQ(g.To("me", "messages/m2")[0].Query.at("format")[0], "full");
  EXPECT_EQ(g.mints, 1);
  EXPECT_EQ(sink()->options.SensorSeedKey, "seed") << "one mailbox keeps the configured sensor";
  EXPECT_EQ(sink()->options.Hostname, "");
  const std::vector<std::string> debug = g.log.Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "gmail[me]: poll complete (fetched=2 shipped=2) up to 2026-03-10T10:00:00Z"),
            debug.end());
  EXPECT_TRUE(g.log.Errors().empty()) << g.log.All();
}

TEST(GmailMessages, FailuresAreRetriedOrReportedAndTheMailboxGoesOn) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> warnings;  // the retry delays announced
    std::string error;                  // the start of the error line
  };
  const std::string html = nettest::TestHTTPServer::Response(
      502, "<html><h1>Bad Gateway</h1></html>", {{"Content-Type", "text/html"}});
  const Case cases[] = {
      {"rate limited",
       JSON(429, R"({"error":{"status":"RESOURCE_EXHAUSTED"}})"),
       {"5s", "10s"},
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: unexpected "
       "status code 429 (RESOURCE_EXHAUSTED)"},
      {"html error page",
       {html},
       {"5s", "10s"},
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: unexpected "
       "status code 502 for"},
      {"no answer",
       {"", true},
       {"5s", "10s"},
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: failed to "
       "execute request"},
      {"cut body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n{\"messages\":[", true},
       {},
       "gmail[me]: messages.list failed: failed to read response "},
      {"wrong shape",
       JSON(200, R"({"messages":{"id":"m1"}})"),
       {},
       "gmail[me]: list parse error: invalid list JSON: "},
      {"not json",
       JSON(200, "<html>maintenance</html>"),
       {},
       "gmail[me]: list parse error: invalid list JSON: "},
      {"rate-limit 403",
       JSON(403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"),
       {"5s", "10s"},
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmail g;
    std::atomic<int> lists{0};
    g.api = [&](const Seen& s, const std::string&) -> Reply {
      if (s.Path != "/gmail/v1/users/me/messages") return JSON(200, Message("m1"));
      return ++lists <= int(c.warnings.size()) + 1 ? c.reply : JSON(200, List({"m1"}));
    };
    ASSERT_TRUE(g.Start(g.Refresh()));
    ASSERT_TRUE(Drive(g.clock, 1, [&] {
      return g.sinks.Of("me") && !g.sinks.Of("me")->Records().empty();
    })) << g.log.All();
    std::vector<std::string> retries = g.Warnings("transient error");
    ASSERT_EQ(retries.size(), c.warnings.size()) << g.log.All();
    for (size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].rfind(fmt::format("gmail[me]: messages.list transient error (attempt "
                                             "{}/3), retrying in {}: ",
                                             i + 1, c.warnings[i]),
                                 0),
                0u)
          << retries[i];
    }
    std::vector<std::string> errors = g.Errors();
    ASSERT_EQ(errors.size(), 1u) << g.log.All();
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    // The failed pass left its window open: the pass that succeeded listed it again.
    std::vector<Seen> l = g.To("me", "messages");
    EXPECT_EQ(After(l.back()), After(l.front()));
    EXPECT_FALSE(g.started->Stopped->IsClosed());
  }
}

TEST(GmailMessages, AMessageThatWillNotDecodeHoldsTheWindowAndAVanishedOneIsSkipped) {
  Gmail g;
  std::atomic<int> gets{0};
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    if (s.Path == "/gmail/v1/users/me/messages") return JSON(200, List({"gone", "m1", "m2"}));
    if (s.Path.ends_with("/gone")) return JSON(404, R"({"error":{"status":"NOT_FOUND"}})");
    if (s.Path.ends_with("/m2") && ++gets == 1) return JSON(200, "<html>");
    return JSON(200, Message(s.Path.substr(s.Path.rfind('/') + 1)));
  };
  ASSERT_TRUE(g.Start(g.Refresh()));
  ASSERT_TRUE(Drive(g.clock, 1, [&] { return g.sinks.Of("me")->Records().size() == 2; }));
  std::vector<Seen> l = g.To("me", "messages");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(After(l[0]), After(l[1]));
  ASSERT_EQ(g.Errors().size(), 1u);
  EXPECT_EQ(g.Errors()[0].rfind("gmail[me]: failed to parse message m2: ", 0), 0u);
  const std::vector<std::string> debug = g.log.Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "gmail[me]: message gone vanished before fetch; skipping"),
            debug.end());
  EXPECT_EQ(g.sinks.Of("me")->Records()[0].Record.at("id"), "m1");
}

// A 256-bit RSA key: it loads, but is too short to hold a SHA-256 signature.
constexpr char kShortKey[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIGrAgEAAiEA63hruMHZ8gWVXhFA5DsmbOGxEnNfVmH6A/EinO3M1DMCAwEAAQIgVov0S/w0NxiG\n"
    "RgThbQGwpS/y6bsQFuat8hH7XbCuy4ECEQD05ppdDdJ6Zb1iiIGtG3LbAhEA9iRncchFAHBjdxQH\n"
    "6OcniQIQPTxIDsp8/ZPg9flSC3nYjwIRAJIdWir5L7zq+qCdi3R+g8ECEQCYWjfZsjIRfzYLb8oM\n"
    "3kdR\n"
    "-----END RSA PRIVATE KEY-----\n";

TEST(GmailCredentials, OnlyARefusalStopsTheMailbox) {
  const Reply ok = JSON(200, List({"m1"}));
  struct Case {
    const char* name;
    // The fault of the n-th token request (from 1), or of every API call.
    std::function<std::optional<Reply>(int)> token;
    std::function<std::optional<Reply>()> api;
    bool stops;
    std::string error;
    // A service account's private key for mailbox "me", in place of the refresh token.
    const char* accountKey = nullptr;
  };
  const Case cases[] = {
      {"signing fails", nullptr, nullptr, true,
       "gmail[me]: messages.list failed: token request failed: failed to sign service account "
       "assertion: ",
       kShortKey},
      {"invalid_grant", [](int) { return JSON(400, R"({"error":"invalid_grant"})"); }, nullptr,
       true, "gmail[me]: messages.list failed: token request failed: unexpected status code 400"},
      {"token 401", [](int) { return JSON(401, R"({"error":"unauthorized_client"})"); }, nullptr,
       true, "gmail[me]: messages.list failed: token request failed: unexpected status code 401"},
      {"api 401", nullptr, [] { return JSON(401, R"({"error":{"status":"UNAUTHENTICATED"}})"); },
       true, "gmail[me]: messages.list failed: unexpected status code 401 (UNAUTHENTICATED)"},
      {"api 403", nullptr,
       [] { return JSON(403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})"); },
       true,
       "gmail[me]: messages.list failed: unexpected status code 403 (insufficientPermissions)"},
      {"token 503 through a cycle",
       [](int n) -> std::optional<Reply> {
         if (n <= 3) return JSON(503, "<html>unavailable</html>");
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: token request "
       "failed: unexpected status code 503"},
      {"token 429 through a cycle",
       [](int n) -> std::optional<Reply> {
         if (n <= 3) return JSON(429, R"({"error":"rate_limit_exceeded"})");
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: token request "
       "failed: unexpected status code 429"},
      {"token 408",
       [](int n) -> std::optional<Reply> {
         if (n == 1) return JSON(408, "{}");
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: token request failed: unexpected status code 408"},
      {"token endpoint unanswered",
       [](int n) -> std::optional<Reply> {
         if (n <= 3) return Reply{"", true};
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: messages.list failed after 3 attempts: token request "
       "failed: failed to execute request"},
      {"token answer cut",
       [](int n) -> std::optional<Reply> {
         if (n == 1) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{", true};
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: token request failed: failed to read token response: "},
      {"token answer of no token",
       [](int n) -> std::optional<Reply> {
         if (n == 1) return JSON(200, R"({"token":"x"})");
         return std::nullopt;
       },
       nullptr, false,
       "gmail[me]: messages.list failed: token request failed: token endpoint returned an empty "
       "access_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmail g;
    if (c.token) {
      g.tokenFault = [&](const Seen&, const std::string&, int n) { return c.token(n); };
    }
    g.api = [&](const Seen& s, const std::string&) -> Reply {
      if (c.api) return *c.api();
      if (s.Path == "/gmail/v1/users/me/messages") return ok;
      return JSON(200, Message("m1"));
    };
    GmailConfig conf = g.Refresh();
    if (c.accountKey) {
      conf = g.Account({"me"});
      base::Value sa = *base::ParseJSON(conf.ServiceAccountCredentials);
      sa.get_object()["private_key"] = c.accountKey;
      conf.ServiceAccountCredentials = base::WriteJSON(sa);
    }
    conf.Scopes = {"s1", "s2"};
    ASSERT_TRUE(g.Start(conf));
    if (c.stops) {
      ASSERT_TRUE(Drive(g.clock, 1, [&] { return g.started->Stopped->IsClosed(); })) << g.log.All();
      std::vector<std::string> errors = g.Errors();
      ASSERT_EQ(errors.size(), 2u) << g.log.All();
      EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
      EXPECT_EQ(errors[1],
                "gmail[me]: credentials rejected for this mailbox. Verify the OAuth client / "
                "refresh token (or that domain-wide delegation grants the \"s1,s2\" scope for "
                "subject \"me\"), and that the Gmail API is enabled for the project");
      EXPECT_TRUE(g.sinks.Of("me")->Records().empty());
    } else {
      ASSERT_TRUE(Drive(g.clock, 1, [&] { return !g.sinks.Of("me")->Records().empty(); }))
          << g.log.All();
      std::vector<std::string> errors = g.Errors();
      ASSERT_EQ(errors.size(), 1u) << g.log.All();
      EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
      EXPECT_FALSE(g.started->Stopped->IsClosed());
    }
  }
}

TEST(GmailCredentials, ATokenEndpointRedirectIsNotFollowedWithTheSecret) {
  Gmail g;
  pollingtest::VendorServer elsewhere(g.clock, [](const Seen&) { return JSON(200, "{}"); });
  g.tokenFault = [&](const Seen&, const std::string&, int) -> std::optional<Reply> {
    return Reply{nettest::TestHTTPServer::Response(307, "", {{"Location", elsewhere.URL("/t")}})};
  };
  ASSERT_TRUE(g.Start(g.Refresh()));
  ASSERT_TRUE(Eventually([&] { return !g.Errors().empty(); })) << g.log.All();
  EXPECT_EQ(
      g.Errors()[0].rfind(
          "gmail[me]: messages.list failed: token request failed: unexpected status code 307", 0),
      0u)
      << g.Errors()[0];
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(g.started->Stopped->IsClosed());
}

TEST(GmailHistory, FollowsTheCursorFromABaselineAndTakesANewOneWhenItExpires) {
  Gmail g;
  std::atomic<int> profiles{0};
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    if (s.Path == "/gmail/v1/users/me/profile") {
      return JSON(200, ++profiles == 1 ? R"({"historyId":"100"})" : R"({"historyId":"300"})");
    }
    const std::string start = s.Query.at("startHistoryId")[0];
    if (start == "100" && !s.Query.count("pageToken")) {
      return JSON(200, R"({"history":[{"id":"101"},{"id":"102"},{"x":1}],"historyId":"105",
                           "nextPageToken":"h2"})");
    }
    if (start == "100") return JSON(200, R"({"history":[{"id":"102"},{"id":103}]})");
    return JSON(404, R"({"error":{"status":"NOT_FOUND"}})");
  };
  GmailConfig conf = g.Refresh();
  conf.CollectHistory = true;
  ASSERT_TRUE(g.Start(conf));
  ASSERT_TRUE(Drive(g.clock, 1, [&] { return profiles >= 2; })) << g.log.All();
  std::vector<Shipped> recs = g.sinks.Of("me")->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(Text(recs[2].Record), R"({"id":103})");
  for (const Shipped& r : recs) EXPECT_EQ(r.EventType, "gmail_history");
  std::vector<Seen> h = g.To("me", "history");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Query.at("historyTypes"),
            (std::vector<std::string>{"messageDeleted", "labelAdded", "labelRemoved"}));
  EXPECT_EQ(h[0].Query.at("maxResults")[0], "500");
  EXPECT_EQ(h[1].Query.at("startHistoryId")[0], "100");
  EXPECT_EQ(h[2].Query.at("startHistoryId")[0], "105");
  EXPECT_EQ(g.Warnings("history cursor expired").size(), 1u);
  std::vector<std::string> debug = g.log.Debug();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "gmail[me]: history baseline established at 100"),
            debug.end());
  EXPECT_TRUE(Eventually([&] {
    debug = g.log.Debug();
    return std::find(debug.begin(), debug.end(),
                     "gmail[me]: history baseline established at 300") != debug.end();
  }));
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "gmail[me]: history poll complete (shipped=3) cursor=105"),
            debug.end());
  EXPECT_TRUE(g.To("me", "messages").empty());
}

TEST(GmailSettings, ShipWhenFirstSeenAndWhenChangedAndSkipWhatIsUnavailable) {
  Gmail g;
  std::atomic<int> pass{0};
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    const std::string what = s.Path.substr(std::string("/gmail/v1/users/me/settings/").size());
    if (what == "filters") {
      ++pass;
      if (pass == 1) {
        return JSON(200, R"({"filter":[{"id":"f1","action":{"addLabelIds":["A"]}},
                                       {"id":"f2","criteria":{"from":"x"}},{"id":"f3"}]})");
      }
      if (pass == 2) {
        return JSON(200, R"({"filter":[{"id":"f1","action":{"addLabelIds":["A"]}},
                                       {"criteria":{"from":"y"},"id":"f2"},{"id":"f3"}]})");
      }
      return JSON(200, "{}");
    }
    if (what == "vacation") {
      if (pass == 1) return JSON(200, R"({"enableAutoReply":false,"responseSubject":"a"})");
      if (pass == 2) return JSON(200, R"({"responseSubject":"a","enableAutoReply":false})");
      if (pass == 3) return JSON(200, R"({"enableAutoReply":true,"responseSubject":"b"})");
      return JSON(200, R"({"enableAutoReply":false,"responseSubject":"a"})");
    }
    if (what == "delegates") {
      return JSON(403,
                  R"({"error":{"errors":[{"reason":"forbidden"}],"status":"PERMISSION_DENIED"}})");
    }
    if (what == "forwardingAddresses") {
      return JSON(200, R"({"forwardingAddresses":[{"forwardingEmail":"f@y.com"}]})");
    }
    if (what == "sendAs") return JSON(200, R"({"sendAs":[{"sendAsEmail":"me@x.com"}]})");
    return JSON(200, R"({"enabled":true,"what":")" + what + R"("})");
  };
  GmailConfig conf = g.Refresh();
  for (bool* on : {&conf.CollectFilters, &conf.CollectForwarding, &conf.CollectDelegates,
                   &conf.CollectImapPop, &conf.CollectVacation, &conf.CollectSendAs}) {
    *on = true;
  }
  conf.SettingsPollInterval = 1s;  // due every cycle
  ASSERT_TRUE(g.Start(conf));
  ASSERT_TRUE(Drive(g.clock, 1, [&] { return pass >= 5; })) << g.log.All();
  ASSERT_TRUE(Eventually([&] { return g.To("me", "settings/vacation").size() >= 4; }));
  std::vector<std::string> order;
  for (const Seen& s : g.server.Requests()) {
    if (s.Path.find("/settings/") != std::string::npos && order.size() < 8) {
      order.push_back(s.Path.substr(s.Path.rfind('/') + 1));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"filters", "forwardingAddresses", "autoForwarding",
                                             "sendAs", "delegates", "imap", "pop", "vacation"}));
  std::vector<std::string> shipped;
  for (const Shipped& r : g.sinks.Of("me")->Records()) {
    shipped.push_back(r.EventType + " " + Text(r.Record));
  }
  EXPECT_EQ(shipped, (std::vector<std::string>{
                         R"(gmail_filter {"action":{"addLabelIds":["A"]},"id":"f1"})",
                         R"(gmail_filter {"criteria":{"from":"x"},"id":"f2"})",
                         R"(gmail_filter {"id":"f3"})",
                         R"(gmail_forwarding_address {"forwardingEmail":"f@y.com"})",
                         R"(gmail_auto_forwarding {"enabled":true,"what":"autoForwarding"})",
                         R"(gmail_send_as {"sendAsEmail":"me@x.com"})",
                         R"(gmail_imap {"enabled":true,"what":"imap"})",
                         R"(gmail_pop {"enabled":true,"what":"pop"})",
                         R"(gmail_vacation {"enableAutoReply":false,"responseSubject":"a"})",
                         R"(gmail_filter {"criteria":{"from":"y"},"id":"f2"})",
                         R"(gmail_vacation {"enableAutoReply":true,"responseSubject":"b"})"}));
  std::vector<std::string> skipped = g.Warnings("delegates unavailable, skipping this cycle: ");
  ASSERT_GE(skipped.size(), 4u);
  EXPECT_EQ(skipped[0].rfind("gmail[me]: delegates unavailable, skipping this cycle: unexpected "
                             "status code 403 (forbidden)",
                             0),
            0u);
  EXPECT_TRUE(g.log.Errors().empty()) << g.log.All();
  EXPECT_FALSE(g.started->Stopped->IsClosed());
}

TEST(GmailMailboxes, EachIsASensorStartedInTurnAndARefusalStopsOnlyItsOwn) {
  Gmail g;
  g.tokenFault = [](const Seen&, const std::string& sub, int) -> std::optional<Reply> {
    if (sub == "bob@x.com") return JSON(400, R"({"error":"invalid_grant"})");
    return std::nullopt;
  };
  std::mutex mu;
  std::map<std::string, int> listed;
  g.api = [&](const Seen& s, const std::string& mailbox) -> Reply {
    if (s.Path == "/gmail/v1/users/me/messages") {
      std::lock_guard<std::mutex> lock(mu);
      ++listed[mailbox];
      return JSON(200, List({"m-" + mailbox}));
    }
    return JSON(200, Message(s.Path.substr(s.Path.rfind('/') + 1)));
  };
  GmailConfig conf = g.Account({"alice@x.com", "", "bob@x.com", " carol@X.com"});
  conf.Subject = " Alice@X.COM ";
  conf.PollInterval = 6min;
  ASSERT_TRUE(g.Start(conf));
  auto count = [&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    return listed[m];
  };
  // Time stands still until every task waits: alice's first cycle, then bob's at two minutes
  // (his grant is refused and his task ends), then carol's at four and alice's second at six.
  ASSERT_TRUE(Eventually([&] { return count("alice@x.com") == 1; })) << g.log.All();
  ASSERT_TRUE(Drive(g.clock, 3, [&] { return g.Errors("gmail[bob@x.com]").size() == 2; }))
      << g.log.All();
  ASSERT_TRUE(Drive(g.clock, 2, [&] {
    return count("carol@x.com") >= 1 && count("alice@x.com") >= 2;
  })) << g.log.All();
  EXPECT_EQ(g.sinks.Order(), (std::vector<std::string>{"alice@x.com", "bob@x.com", "carol@x.com"}));
  for (const std::string m : {"alice@x.com", "bob@x.com", "carol@x.com"}) {
    EXPECT_EQ(g.sinks.Of(m)->options.SensorSeedKey, "seed/" + m);
    EXPECT_EQ(g.sinks.Of(m)->options.Hostname, m);
  }
  EXPECT_EQ(g.To("alice@x.com", "messages")[0].At, kStart);
  EXPECT_TRUE(Within(g.To("carol@x.com", "messages")[0].At, kStart + 4min));
  EXPECT_TRUE(Within(g.To("alice@x.com", "messages")[1].At, kStart + 6min));
  // Bob's grant was refused at his first cycle, two minutes in: his mailbox alone stopped.
  std::vector<std::string> bob = g.Errors("gmail[bob@x.com]");
  ASSERT_EQ(bob.size(), 2u) << g.log.All();
  EXPECT_NE(bob[1].find("credentials rejected for this mailbox"), std::string::npos);
  EXPECT_NE(bob[1].find("for subject \"bob@x.com\""), std::string::npos);
  EXPECT_TRUE(g.sinks.Of("bob@x.com")->Records().empty());
  EXPECT_EQ(g.Errors().size(), 2u);
  EXPECT_EQ(g.sinks.Of("alice@x.com")->Records().size(), 1u);
  EXPECT_EQ(g.sinks.Of("carol@x.com")->Records().size(), 1u);
  EXPECT_FALSE(g.started->Stopped->IsClosed());
  std::lock_guard<std::mutex> lock(g.mu);
  EXPECT_TRUE(g.refused.empty());
}

TEST(GmailMailboxes, APICallsInFlightAreBoundedOverAllMailboxes) {
  Gmail g;
  std::atomic<int> inFlight{0}, most{0};
  g.directory = [](const Seen&) {
    return JSON(200, R"({"users":[{"primaryEmail":"a@x.com"},{"primaryEmail":"b@x.com"},)"
                     R"({"primaryEmail":"c@x.com"},{"primaryEmail":"d@x.com"}]})");
  };
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    const int now = ++inFlight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inFlight;
    if (s.Path == "/gmail/v1/users/me/messages") return JSON(200, List({"m1", "m2"}));
    return JSON(200, Message(s.Path.substr(s.Path.rfind('/') + 1)));
  };
  GmailConfig conf = g.Account({});
  conf.DiscoverMailboxes = true;
  conf.AdminSubject = "admin@x.com";
  conf.MaxConcurrentPolls = 2;
  ASSERT_TRUE(g.Start(conf));
  // Discovered mailboxes start at once, so all four would call together without the bound.
  ASSERT_TRUE(Eventually([&] {
    for (const char* m : {"a@x.com", "b@x.com", "c@x.com", "d@x.com"}) {
      if (!g.sinks.Of(m) || g.sinks.Of(m)->Records().size() < 2) return false;
    }
    return true;
  })) << g.log.All();
  EXPECT_EQ(most, 2);
}

TEST(GmailDiscovery, AddsAndRemovesCollectorsOnlyOnACompleteAnswer) {
  Gmail g;
  std::atomic<int> pass{0};
  // Page one and two of each pass; pass 2 drops dave, pass 3 finds nobody, pass 4 fails on
  // its second page.
  g.directory = [&](const Seen& s) -> Reply {
    const bool second = s.Query.count("pageToken") > 0;
    if (!second) ++pass;
    if (pass == 3) return JSON(200, R"({"users":[]})");
    if (!second) {
      const std::string dave = pass == 2 ? "" : R"({"primaryEmail":"Dave@x.com"},)";
      return JSON(200, R"({"users":[)" + dave + R"({"primaryEmail":"erin@x.com",
                          "suspended":true},{"primaryEmail":"static@x.com"}],"nextPageToken":"u2"})");
    }
    if (pass == 4) return JSON(500, "{}");
    if (pass == 2) return JSON(200, R"({"users":[{"primaryEmail":"frank@x.com"}]})");
    return JSON(200, R"({"users":[{"primaryEmail":"dave@x.com"},{"primaryEmail":"frank@x.com"}]})");
  };
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    if (s.Path == "/gmail/v1/users/me/messages") return JSON(200, List({}));
    return JSON(200, "{}");
  };
  g.sinks.refuse = [](const std::string&) -> std::optional<base::Error> { return std::nullopt; };
  GmailConfig conf = g.Account({});
  conf.Subject = "static@x.com";
  conf.DiscoverMailboxes = true;
  conf.AdminSubject = "admin@x.com";
  conf.DiscoveryInterval = 10min;
  conf.PollInterval = 10min;
  ASSERT_TRUE(g.Start(conf));
  auto debugHas = [&](const std::string& line) {
    std::vector<std::string> d = g.log.Debug();
    return std::find(d.begin(), d.end(), line) != d.end();
  };
  ASSERT_TRUE(Eventually([&] {
    return debugHas("gmail: discovery pass complete (discovered=3 added=2 removed=0 active=3)");
  })) << g.log.All();
  EXPECT_EQ(g.sinks.Order(),
            (std::vector<std::string>{"static@x.com", "dave@x.com", "frank@x.com"}));
  EXPECT_EQ(g.sinks.Of("dave@x.com")->options.SensorSeedKey, "seed/dave@x.com");
  // Pass 2: dave left the directory, so his collector is stopped and his sensor drained.
  ASSERT_TRUE(Drive(g.clock, 4, [&] {
    return debugHas("gmail: discovery pass complete (discovered=2 added=0 removed=1 active=2)");
  })) << g.log.All();
  EXPECT_EQ(g.sinks.Of("dave@x.com")->Calls(), (std::vector<std::string>{"drain", "close"}));
  EXPECT_TRUE(debugHas("gmail: stopped collecting deprovisioned mailbox dave@x.com"));
  // Pass 3 finds nobody and pass 4 fails: frank is kept both times.
  ASSERT_TRUE(Drive(g.clock, 3, [&] {
    return pass >= 4 && !g.Warnings("discovery failed").empty();
  })) << g.log.All();
  EXPECT_EQ(g.Warnings("gmail: discovery returned a complete result (0 mailboxes); keeping 1 "
                       "existing collector(s) rather than removing them")
                .size(),
            1u);
  EXPECT_EQ(g.Warnings("gmail: mailbox discovery failed, keeping the current set: unexpected "
                       "status code 500")
                .size(),
            1u);
  EXPECT_TRUE(g.sinks.Of("frank@x.com")->Calls().empty());
  EXPECT_TRUE(g.sinks.Of("static@x.com")->Calls().empty());
  for (const Seen& s : g.server.Requests()) {
    if (s.Path != "/admin/directory/v1/users") continue;
    EXPECT_EQ(s.Query.at("customer")[0], "my_customer");
    EXPECT_EQ(s.Query.at("maxResults")[0], "500");
    EXPECT_EQ(s.Query.count("domain"), 0u);
    EXPECT_EQ(s.Req.Headers.Get("Authorization").value_or(""), "Bearer tok-admin@x.com");
  }
  ASSERT_TRUE(g.Close());
  EXPECT_TRUE(debugHas("gmail: discovery stopped"));
  EXPECT_EQ(g.sinks.Of("frank@x.com")->Calls(), (std::vector<std::string>{"drain", "close"}));
}

TEST(GmailClose, DrainsEveryMailboxAtOnceAndReturnsTheFirstError) {
  Gmail g;
  g.api = [&](const Seen& s, const std::string&) -> Reply {
    if (s.Path == "/gmail/v1/users/me/messages") return JSON(200, List({}));
    return JSON(200, "{}");
  };
  ASSERT_TRUE(g.Start(g.Account({"a@x.com", "b@x.com"})));
  ASSERT_TRUE(Eventually([&] { return g.sinks.Order().size() == 2; }));
  // a's drain lasts until b's sink is closed: with the drains one after the other it would
  // give up after five seconds.
  std::atomic<bool> overlapped{false};
  std::shared_ptr<SinkState> b = g.sinks.Of("b@x.com");
  g.sinks.Of("a@x.com")->onDrain = [&] {
    std::unique_lock<std::mutex> lock(b->mu);
    overlapped = b->cv.wait_for(lock, 5s, [&] {
      return std::find(b->calls.begin(), b->calls.end(), "close") != b->calls.end();
    });
  };
  ASSERT_TRUE(g.Close());
  EXPECT_TRUE(overlapped);
  EXPECT_TRUE(g.started->Stopped->IsClosed());
  EXPECT_TRUE(g.Close()) << "a second Close is harmless";
  const std::vector<std::string> debug = g.log.Debug();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "gmail: closing"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "gmail[a@x.com]: collection stopped"), 1);
}

TEST(GmailClose, AnAdapterThatStoppedByItselfMayBeLetGoOnItsLastTasksThread) {
  // A host may close and drop an adapter from the stopped signal's callback, which runs on the
  // thread of the mailbox that stopped last.
  Gmail g;
  std::atomic<bool> armed{false};
  g.tokenFault = [&](const Seen&, const std::string&, int) -> std::optional<Reply> {
    while (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return JSON(400, R"({"error":"invalid_grant"})");
  };
  ASSERT_TRUE(g.Start(g.Refresh()));
  std::unique_ptr<utils::VRXClient> adapter = std::move(g.started->Adapter);
  std::shared_ptr<base::Signal> stopped = g.started->Stopped;
  g.started.reset();
  std::shared_ptr<base::Signal> done = base::Signal::Make();
  std::thread::id ranOn;
  bool closed = false;
  stopped->OnClose([&, done] {
    ranOn = std::this_thread::get_id();
    closed = bool(adapter->Close());
    adapter.reset();
    done->Close();
  });
  armed = true;
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(30))) << g.log.All();
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(closed);
  EXPECT_EQ(g.sinks.Of("me")->Calls(), (std::vector<std::string>{"drain", "close"}));
}

TEST(GmailShipping, AFullWindowDelaysItsMailboxAndAClosedClientStopsItQuietly) {
  Gmail g;
  g.api = [&](const Seen& s, const std::string& m) -> Reply {
    if (s.Path == "/gmail/v1/users/me/messages") return JSON(200, List({"m1", "m2"}));
    return JSON(200, Message(m + s.Path.substr(s.Path.rfind('/'))));
  };
  std::atomic<int> full{3};
  g.sinks.prepare = [&](const std::string& addr, SinkState& st) {
    if (addr == "a@x.com") {
      st.outcome = [&]() -> std::optional<base::Error> {
        if (full-- > 0) return base::Error(vrxclient::ErrBufferFull);
        return std::nullopt;
      };
    } else {
      st.outcome = [] {
        return std::optional<base::Error>(base::Error(vrxclient::ErrClientClosed));
      };
    }
  };
  ASSERT_TRUE(g.Start(g.Account({"a@x.com", "b@x.com"})));
  ASSERT_TRUE(Eventually([&] { return g.sinks.Order().size() == 2; }));
  std::shared_ptr<SinkState> a = g.sinks.Of("a@x.com"), b = g.sinks.Of("b@x.com");
  auto stopped = [&](const std::string& m) {
    const std::vector<std::string> d = g.log.Debug();
    return std::find(d.begin(), d.end(), "gmail[" + m + "]: collection stopped") != d.end();
  };
  // b starts half an interval after a; only a waits once b has stopped.
  ASSERT_TRUE(Drive(g.clock, 1, [&] { return a->Records().size() == 2 && stopped("b@x.com"); }))
      << g.log.All();
  EXPECT_EQ(g.Warnings("gmail[a@x.com]: stream falling behind").size(), 1u);
  EXPECT_EQ(a->attempts, 5);
  EXPECT_EQ(b->attempts, 1);
  EXPECT_TRUE(b->Records().empty());
  EXPECT_TRUE(g.Errors().empty()) << g.log.All();
  EXPECT_FALSE(stopped("a@x.com"));
}

TEST(GmailConstruction, FailuresLeaveNothingRunning) {
  Gmail g;
  GmailConfig bad = g.Account({"a@x.com"});
  bad.ServiceAccountCredentials = R"({"client_email":"a@b"})";
  base::Expected<void> e = g.Start(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "gmail: service account JSON is missing private_key");

  GmailConfig missing = g.Account({"a@x.com"});
  missing.ServiceAccountCredentials.clear();
  missing.ServiceAccountFile = "/nonexistent/key.json";
  e = g.Start(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind("gmail: failed to read service_account_file "
                                   "\"/nonexistent/key.json\": ",
                                   0),
            0u);

  g.sinks.refuse = [](const std::string& addr) -> std::optional<base::Error> {
    if (addr == "b@x.com") return base::Error("dial refused");
    return std::nullopt;
  };
  e = g.Start(g.Account({"a@x.com", "b@x.com"}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "gmail: sensor init for mailbox \"b@x.com\": dial refused");
  EXPECT_EQ(g.sinks.Of("a@x.com")->Calls(), (std::vector<std::string>{"drain", "close"}));
  EXPECT_TRUE(g.log.Errors().empty());
}

}  // namespace
}  // namespace vrx_gmail
