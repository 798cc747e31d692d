#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/saas/box/box.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "net/url.h"
#include "paged_vendor.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_box {
namespace {

constexpr char kSecret[] = "box-s3cret-55e1a9";

// The n-th events request (from 1) is answered by events(n); token requests are counted apart.
// A base of its own, so that it outlives the adapter and the server that call it.
struct Script {
  std::function<Reply(const Seen&, int n)> events;
  Reply token = JSON(200, R"({"access_token":"box-access-1","expires_in":3600})");
  std::atomic<int> eventCalls{0};
};

struct Fixture : Script, pollingtest::PagedVendor {
  Fixture() {
    pages = [this](const Seen& s, int) {
      if (s.Path == "/oauth2/token") return token;
      return events(s, ++eventCalls);
    };
  }
  void Start() {
    BoxConfig c;
    log.Attach(c.ClientOptions);
    c.ClientID = "cid";
    c.ClientSecret = kSecret;
    c.SubjectID = "4242";
    c.EventsURL = server.URL("/2.0/events");
    c.TokenURL = server.URL("/oauth2/token");
    auto s =
        NewBoxAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink), c);
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  bool RunUntilEvents(int n) {
    return pollingtest::RunUntil(clock, [&] { return eventCalls >= n; });
  }
  std::vector<std::string> Shipped() {
    std::vector<std::string> out;
    for (const base::Value& r : sink->Admitted()) out.push_back(base::WriteJSON(r));
    return out;
  }
  // What each events request asked from: a position, or "after <time>".
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const Seen& s : server.To("/2.0/events")) {
      EXPECT_EQ(s.Query.at("stream_type")[0], "admin_logs");
      if (s.Query.count("stream_position")) {
        out.push_back(s.Query.at("stream_position")[0]);
      } else {
        EXPECT_EQ(*base::ParseRFC3339(s.Query.at("created_after")[0]), s.At - 10min);
        out.push_back("after");
      }
    }
    return out;
  }
};

std::string Events(const std::string& entries, const std::string& next) {
  return R"({"chunk_size":1,"entries":)" + entries +
         (next.empty() ? "" : R"(,"next_stream_position":)" + next) + "}";
}

TEST(Box, PrimingEventsAreWithheldAndThePositionKeepsEveryDigit) {
  Fixture f;
  f.events = [](const Seen&, int n) -> Reply {
    switch (n) {
      case 1:
        return JSON(200, Events(R"([{"event_id":"old","created_at":"2026-03-10T15:15:00Z"}])",
                                "1234567890123456789"));
      case 2:  // the primed event comes again; events without an id are told apart by content
        return JSON(200, Events(R"([{"event_id":"old","created_at":"2026-03-10T15:15:00Z"},
                                    {"event_id":"e1","created_at":"2026-03-10T15:20:10-01:00"},
                                    {"type":"A","created_at":"2026-03-10T15:20:05Z"},
                                    {"type":"B","created_at":"2026-03-10T15:20:05Z"},
                                    {"created_at":"2026-03-10T15:20:05Z","type":"A"},
                                    {"event_id":"u","created_at":"soon"}])",
                                R"("18446744073709551615")"));
      case 3:  // a reset position reads the last ten minutes again
        return JSON(200, Events(R"([{"event_id":"e1","created_at":"2026-03-10T15:20:10-01:00"},
                                    {"event_id":"u","created_at":"soon"}])",
                                "0"));
      case 4:  // no position: the one held stays
        return JSON(200, Events(R"([{"event_id":"e2","created_at":"2026-03-10T15:21:00Z"}])", ""));
      default:
        return JSON(200, Events("[]", "77"));
    }
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(6)) << f.log.All();
  EXPECT_EQ(f.Asked(), (std::vector<std::string>{"after", "1234567890123456789",
                                                 "18446744073709551615", "after", "after", "77"}));
  EXPECT_EQ(f.Shipped(), (std::vector<std::string>{
                             R"({"created_at":"2026-03-10T15:20:10-01:00","event_id":"e1"})",
                             R"({"created_at":"2026-03-10T15:20:05Z","type":"A"})",
                             R"({"created_at":"2026-03-10T15:20:05Z","type":"B"})",
                             R"({"created_at":"soon","event_id":"u"})",
                             R"({"created_at":"soon","event_id":"u"})",
                             R"({"created_at":"2026-03-10T15:21:00Z","event_id":"e2"})"}));
  // The first read is at once, the next a poll interval later; each mints its own token.
  std::vector<Seen> ev = f.server.To("/2.0/events");
  EXPECT_EQ(ev[0].At, *base::ParseRFC3339("2026-03-10T15:20:00Z"));
  EXPECT_EQ(ev[1].At - ev[0].At, 30s);
  std::vector<Seen> tokens = f.server.To("/oauth2/token");
  EXPECT_GE(tokens.size(), 6u);
  EXPECT_EQ(tokens[0].Req.Body,
            std::string("box_subject_id=4242&box_subject_type=enterprise&client_id=cid&"
                        "client_secret=") +
                kSecret + "&grant_type=client_credentials");
  for (const Seen& s : ev) EXPECT_EQ(s.Req.Headers.Get("Authorization"), "Bearer box-access-1");
  EXPECT_TRUE(f.log.Errors().empty()) << f.log.All();
}

TEST(Box, FailuresAreReportedAndKeepThePosition) {
  struct Case {
    const char* name;
    Reply token, events;
    const char* error;
  };
  const Reply ok = JSON(200, R"({"access_token":"box-access-1"})");
  std::vector<Case> cases = {
      {"token refused",
       JSON(401, std::string(R"({"error":"bad secret )") + kSecret + "\"}"),
       {},
       "token: token request failed: {\"error\":\"bad secret [REDACTED]\"}"},
      {"token without access_token",
       JSON(200, R"({"token":"x"})"),
       {},
       "token: access_token missing in response"},
      {"events refused", ok, JSON(503, "busy"), "box api non-200: busy"},
      {"not json", ok, JSON(200, "<html>"), "unmarshal: "},
      {"rounded position", ok, JSON(200, Events("[]", "1.5e19")),
       "unmarshal: next_stream_position "},
      {"broken head", ok, Reply{"HTTP/1.1 200 OK\r\nContent-Length: zz\r\n\r\n", true},
       "http.Client.Do(): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> tokens{0};
    Fixture f;
    f.events = [&](const Seen&, int n) -> Reply {
      if (n == 1) return JSON(200, Events("[]", "555"));
      if (n == 2 && !c.events.Raw.empty()) return c.events;
      return JSON(200, Events(R"([{"event_id":"x","created_at":"2026-03-10T15:21:00Z"}])", "556"));
    };
    f.pages = [&](const Seen& s, int) -> Reply {
      if (s.Path == "/oauth2/token") return ++tokens == 2 ? c.token : ok;
      return f.events(s, ++f.eventCalls);
    };
    f.Start();
    ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.sink->Admitted().size() >= 1; }))
        << f.log.All();
    std::vector<std::string> asked = f.Asked();
    EXPECT_EQ(asked.back(), "555");
    std::vector<std::string> errors = f.log.Errors();
    ASSERT_EQ(errors.size(), 1u) << f.log.All();
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  }
}

TEST(Box, AFailedFirstReadLeavesTheNowForm) {
  Fixture f;
  f.events = [](const Seen&, int n) -> Reply {
    if (n == 1) return JSON(500, "{}");
    return JSON(200, Events(R"([{"event_id":"a","created_at":"2026-03-10T15:20:20Z"}])", "9"));
  };
  f.Start();
  ASSERT_TRUE(f.RunUntilEvents(3));
  EXPECT_EQ(f.Asked(), (std::vector<std::string>{"after", "after", "9"}));
  EXPECT_EQ(f.Shipped(),
            (std::vector<std::string>{R"({"created_at":"2026-03-10T15:20:20Z","event_id":"a"})"}));
}

}  // namespace
}  // namespace vrx_box
