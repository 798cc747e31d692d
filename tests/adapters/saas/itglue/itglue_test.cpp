#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "adapters/saas/itglue/itglue.h"
#include "base/timefmt.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_itglue {
namespace {

constexpr char kToken[] = "itg-k3y-40217";

struct Fixture : pollingtest::PagedVendor {
  base::SysTime begun = clock.Now();
  ITGlueConfig Config() {
    ITGlueConfig c;
    log.Attach(c.ClientOptions);
    c.Token = kToken;
    c.BaseURL = server.URL();
    return c;
  }
  void Start(ITGlueConfig c) {
    auto s =
        NewITGlueAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  void Start() { Start(Config()); }
  // The same server under another host name: another origin, whose requests it still sees.
  std::string Foreign(const std::string& path) {
    return "http://localhost:" + server.HostPort().substr(server.HostPort().find(':') + 1) + path;
  }
  size_t KeysSentTo(const std::string& path) {
    size_t n = 0;
    for (const Seen& s : server.To(path)) n += s.Req.Headers.Get("x-api-key").has_value();
    return n;
  }
};

std::string Since(const Seen& s) { return s.Query.at("filter[created_at]")[0]; }

Reply Page(const std::string& entries, const std::string& next = "") {
  std::string links = next.empty() ? "{}" : R"({"next":")" + next + R"("})";
  return JSON(200, R"({"data":[)" + entries + R"(],"links":)" + links + "}");
}

TEST(ITGlue, FollowsNextLinksAtOnceAndTheNextPollAsksFromTheLastOnesFirstRequest) {
  Fixture f;
  f.pages = [&](const Seen& s, int n) {
    if (n == 1) {
      f.clock.Advance(7s);  // a slow answer: entries created meanwhile belong to the next poll
      return Page(R"({"id":"1"},{"id":"2"})", "/logs?page[number]=2&page[size]=1000");
    }
    if (n == 2) return Page(R"({"id":"3"})", f.server.URL("/logs?page[number]=3"));
    if (n == 3) return Page(R"({"id":"4"})");
    return Page(s.Query.count("page[number]") ? "" : R"({"id":"5"})");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 5; }));
  std::vector<std::string> ids;
  for (const base::Value& v : f.sink->Admitted()) ids.emplace_back(v.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  std::vector<Seen> req = f.server.Requests();
  ASSERT_GE(req.size(), 4u);
  EXPECT_EQ(req[0].At - f.begun, 30s);
  EXPECT_EQ(req[0].Path, "/logs");
  EXPECT_EQ(Since(req[0]), "2026-03-10T15:20:00.000000Z");  // 30 seconds before the request
  EXPECT_EQ(req[0].Query.at("sort")[0], "created_at");
  EXPECT_EQ(req[0].Query.at("page[size]")[0], "1000");
  EXPECT_EQ(req[0].Req.Headers.Get("x-api-key").value_or(""), kToken);
  EXPECT_EQ(req[0].Req.Headers.Get("Content-Type").value_or(""), "application/vnd.api+json");
  EXPECT_EQ(req[1].Query.at("page[number]")[0], "2");
  EXPECT_EQ(req[1].At, req[0].At + 7s);
  EXPECT_EQ(req[2].At, req[1].At);
  EXPECT_EQ(req[3].At - req[2].At, 30s);
  EXPECT_EQ(Since(req[3]), base::FormatRFC3339(req[0].At).insert(19, ".000000"));
  EXPECT_TRUE(f.log.Errors().empty());
  EXPECT_TRUE(f.log.Warnings().empty());
}

TEST(ITGlue, AForeignOrCredentialedNextLinkStopsTheAdapterBeforeTheKeyLeaves) {
  // Each link leads back to the test's server, under another origin or with user information.
  for (const char* form : {"http://localhost:{}/elsewhere", "http://user@127.0.0.1:{}/elsewhere",
                           "https://127.0.0.1:{}/elsewhere", "//localhost:{}/elsewhere"}) {
    SCOPED_TRACE(form);
    Fixture f;
    const std::string port = f.server.HostPort().substr(f.server.HostPort().find(':') + 1);
    const std::string link = fmt::format(fmt::runtime(form), port);
    f.pages = [&](const Seen&, int) { return Page(R"({"id":"1"})", link); };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    EXPECT_EQ(f.log.Errors(),
              std::vector<std::string>{
                  "itglue: refusing continuation outside configured scheme and host"});
    EXPECT_EQ(f.sink->Admitted().size(), 1u);
    EXPECT_EQ(f.server.Count("/elsewhere"), 0u);
  }
}

TEST(ITGlue, RedirectsAreFollowedWithinTheOriginOnlyAndAtMostTenTimes) {
  Fixture f;
  f.pages = [&](const Seen& s, int) -> Reply {
    if (s.Path == "/logs" && !s.Query.count("round")) {
      // First poll: a relative redirect within the origin, then the answer.
      if (f.server.Count("/moved") == 0) return JSON(302, "", {{"Location", "/moved"}});
    }
    if (s.Path == "/moved") return Page(R"({"id":"a"})", "/logs?round=2");
    if (s.Query.count("round") && s.Query.at("round")[0] == "2") {
      return JSON(307, "", {{"Location", f.Foreign("/stolen")}});
    }
    return JSON(500, "unexpected");
  };
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.server.Count("/logs") >= 4; }));
  EXPECT_EQ(f.sink->Admitted().size(), 1u);
  EXPECT_EQ(f.KeysSentTo("/moved"), 1u);
  EXPECT_EQ(f.server.Count("/stolen"), 0u);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "http.Client.Do(): itglue: refusing redirect outside configured scheme and host");
  // The refused request is repeated unchanged an interval later.
  std::vector<Seen> round = f.server.To("/logs");
  EXPECT_EQ(round[2].Req.Target, round[3].Req.Target);
  EXPECT_EQ(round[3].At - round[2].At, 30s);

  Fixture loop;
  loop.pages = [&](const Seen& s, int) {
    const int hop = s.Path == "/logs" ? 0 : std::stoi(s.Path.substr(5));
    return JSON(301, "", {{"Location", "/hop/" + std::to_string(hop + 1)}});
  };
  loop.Start();
  ASSERT_TRUE(pollingtest::RunUntil(loop.clock, [&] { return !loop.log.Errors().empty(); }));
  EXPECT_EQ(loop.log.Errors()[0], "http.Client.Do(): itglue: stopped after 10 redirects");
  EXPECT_EQ(loop.server.Count("/hop/10"), 1u);
  EXPECT_EQ(loop.server.Count("/hop/11"), 0u);
  EXPECT_FALSE(loop.started->Stopped->IsClosed());
}

TEST(ITGlue, AFailedRequestIsReportedAndRepeatedUnchangedAnIntervalLater) {
  struct Case {
    const char* name;
    Reply reply;
    bool warning;
    const char* text;
  };
  const Case cases[] = {
      {"refused", JSON(401, std::string(R"({"errors":"bad key )") + kToken + "\"}"), true,
       "itglue api non-200: 401 Unauthorized\nREQUEST: {}\nRESPONSE: {\"errors\":\"bad key "
       "[REDACTED]\"}"},
      {"not json", JSON(200, "<html>"), false, "itglue api invalid json: "},
      {"not an object", JSON(200, "[]"), false, "itglue api invalid json: "},
      {"reset", {"", true}, false, "http.Client.Do(): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pages = [&](const Seen&, int n) { return n == 1 ? c.reply : Page(R"({"id":"1"})"); };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() == 1; }));
    std::vector<std::string> got = c.warning ? f.log.Warnings() : f.log.Errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(c.text, 0), 0u) << got[0];
    std::vector<Seen> req = f.server.Requests();
    EXPECT_EQ(req[1].Req.Target, req[0].Req.Target);
    EXPECT_EQ(req[1].At - req[0].At, 30s);
    EXPECT_EQ(f.log.All().find(kToken), std::string::npos);
  }
}

TEST(ITGlue, AnAnswerWithoutAListOfEntriesWaitsTwoIntervals) {
  Fixture f;
  f.pages = [](const Seen&, int n) {
    return n == 1 ? JSON(200, R"({"data":[{"id":"1"},7]})") : Page("");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(2));
  std::vector<Seen> req = f.server.Requests();
  EXPECT_EQ(req[1].At - req[0].At, 60s);
  EXPECT_TRUE(f.sink->Admitted().empty());
}

TEST(ITGlue, AnUnusableBaseURLOrLinkIsReportedAndStopsTheAdapter) {
  struct Case {
    const char* base;
    const char* next;
    const char* error;
  };
  const Case cases[] = {
      {"/relative", nullptr, "itglue: invalid configured base URL"},
      {"http://[::1", nullptr, "itglue: invalid request URL: "},
      {nullptr, "http://127.0.0.1:bad port/x", "itglue: invalid request URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    f.pages = [&](const Seen&, int) { return Page("", c.next ? c.next : ""); };
    ITGlueConfig conf = f.Config();
    if (c.base) conf.BaseURL = c.base;
    f.Start(conf);
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.started->Stopped->IsClosed(); }));
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
  }
}

TEST(ITGlue, CloseDuringAHungRequestReturnsPromptly) {
  pollingtest::Gate gate;
  Fixture f;
  f.pages = [&](const Seen&, int) {
    gate.Wait();
    return Page("");
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilCalls(1));
  EXPECT_TRUE(pollingtest::ClosesPromptly(*f.started->Adapter, gate));
  EXPECT_TRUE(f.log.Errors().empty());
}

TEST(ITGlue, ValidateNamesWhatIsMissing) {
  ITGlueConfig c;
  EXPECT_EQ(c.Validate().error().Text(), "client_options: missing oid");
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  EXPECT_EQ(c.Validate().error().Text(), "missing token");
  c.Token = "t";
  EXPECT_TRUE(c.Validate());
}

}  // namespace
}  // namespace vrx_itglue
