/*
 * Tests the layers of the event stream from the bottom up: cutting a byte stream into JSON values,
 * decoding a value into an event, and the handle that opens a feed, reads it and keeps its session
 * alive. The handle passes events and errors to a consumer on its reading thread, and a fatal
 * error comes last. The stream tests therefore wait for the handle to finish before they read the
 * collected results without a lock. Most use the real clock; the refresh test uses a fake one to
 * cover 895 s quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "adapters/security/falconcloud/event_item.h"
#include "adapters/security/falconcloud/splitter.h"
#include "adapters/security/falconcloud/stream.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "feed_server.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace falconstream {
namespace {

std::vector<std::string> Split(const std::vector<std::string>& pieces, bool* failed = nullptr) {
  Splitter s;
  std::vector<std::string> out;
  auto take = [&](std::string_view v) -> base::Expected<void> {
    out.emplace_back(v);
    return {};
  };
  for (const std::string& p : pieces) {
    // A refused piece ends the run at once and Finish is not called; values found before it are
    // still returned. The flag is set on failure but never cleared, so the caller must start it at
    // false.
    if (!s.Feed(p, take)) {
      if (failed) *failed = true;
      return out;
    }
  }
  // A bare value such as the final "true" has no closing mark, so it can be given out only when
  // the input is known to have ended.
  if (!s.Finish(take) && failed) *failed = true;
  return out;
}

TEST(Splitter, FindsValuesByStructureAcrossAnyCut) {
  // Covers braces and an escaped quote inside a string, nested arrays, line breaks within and
  // between values, and bare values at the end. A splitter that went by lines or counted braces
  // blindly would cut in the wrong place.
  const std::string feed =
      "{\"a\":\"x}\\\"{\",\"b\":[1,{\"c\":[]}]}  {\"d\":\"line\\nbreak\"}\n\n"
      "{\n  \"e\": 1\n}\r\n[1,2] \"text\" 42 true";
  const std::vector<std::string> want = {"{\"a\":\"x}\\\"{\",\"b\":[1,{\"c\":[]}]}",
                                         "{\"d\":\"line\\nbreak\"}",
                                         "{\n  \"e\": 1\n}",
                                         "[1,2]",
                                         "\"text\"",
                                         "42",
                                         "true"};
  EXPECT_EQ(Split({feed}), want);
  // Cut at every position, and byte by byte.
  for (size_t cut = 0; cut <= feed.size(); ++cut) {
    // The first and last cuts leave one piece empty, so feeding nothing must change nothing.
    EXPECT_EQ(Split({feed.substr(0, cut), feed.substr(cut)}), want) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : feed) bytes.emplace_back(1, c);
  EXPECT_EQ(Split(bytes), want);
}

TEST(Splitter, RefusesBrokenStructureAndAnUnfinishedEnd) {
  // The first three break the structure and can be refused at the offending character. The last
  // two are merely incomplete, which shows only when Finish is called.
  for (const char* bad : {"}", "{]", "[}", "{\"a\":1", "\"open"}) {
    bool failed = false;
    Split({bad}, &failed);
    EXPECT_TRUE(failed) << bad;
  }
  // Five open brackets exceed the depth limit of 4. Further down, a value of 16 characters exceeds
  // the size limit of 8.
  Splitter deep(1 << 20, 4);
  auto none = [](std::string_view) -> base::Expected<void> { return {}; };
  EXPECT_FALSE(deep.Feed("[[[[[", none));
  Splitter small(8);
  EXPECT_FALSE(small.Feed("{\"long\":\"value\"}", none));
}

TEST(EventItem, KeepsTypedKeysExactAndDropsOnlyMembersOfTheWrongKind) {
  // ProcessId is the largest unsigned 64-bit number, so a signed or floating type would spoil it.
  // Members are brought to their expected kind where possible: the text "123" becomes a number,
  // IncidentType 12 becomes text, and Severity 3 becomes a double. "Success" cannot be converted
  // and is the one member reported in Dropped; "Unlisted" disappears without a report.
  auto raw = base::ParseJSON(R"({"metadata":{"customerIDString":"c1","offset":7,
      "eventType":"DetectionSummaryEvent","eventCreationTime":1773156000123},
      "event":{"ProcessId":18446744073709551615,"ParentProcessId":"123","UTCTimestamp":5,
      "Severity":3,"IncidentType":12,"Attributes":{"a":"x","b":2},"LateralMovement":1.50,
      "Success":"yes","Commands":["a","b"],"Unlisted":1,
      "PatternDispositionFlags":{"Detect":true},
      "NetworkAccesses":[{"LocalPort":443,"RemotePort":null}]}})");
  ASSERT_TRUE(raw);
  base::Expected<EventItem> item = DecodeItem(*raw);
  ASSERT_TRUE(item) << item.error().Text();
  const base::Object& e = item->Event;
  EXPECT_EQ(e.at("ProcessId").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(e.at("ParentProcessId").as_uint64(), 123u);
  EXPECT_TRUE(e.at("Severity").is_double());
  EXPECT_EQ(e.at("IncidentType").as_string(), "12");
  EXPECT_EQ(base::WriteJSON(e.at("Attributes")), R"({"a":"x","b":"2"})");
  EXPECT_FALSE(e.contains("Unlisted"));
  EXPECT_FALSE(e.contains("Success"));  // a text where a boolean belongs
  ASSERT_EQ(item->Dropped.size(), 1u);
  // One flag was sent and 17 members come out, so absent flags are filled in.
  EXPECT_EQ(e.at("PatternDispositionFlags").as_object().size(), 17u);
  EXPECT_TRUE(e.at("NetworkAccesses").as_array()[0].at("RemotePort").is_null());
  EXPECT_EQ(item->EventCreationTime, 1773156000123u);
  EXPECT_EQ(item->Metadata.at("offset").as_uint64(), 7u);
  EXPECT_EQ(item->Payload().at("RawMessage").at("event").at("ProcessId").to_number<uint64_t>(),
            18446744073709551615u);

  // Metadata is strict and a wrong kind there refuses the whole item, as does a value that is not
  // an object. In the event part the same mistake costs only the member concerned.
  for (const char* bad : {R"([1])", R"({"metadata":{"offset":"7"}})", R"({"metadata":[]})",
                          R"({"event":{"ProcessId":true}})"}) {
    auto v = base::ParseJSON(bad);
    base::Expected<EventItem> got = DecodeItem(*v);
    if (std::string(bad).find("ProcessId") != std::string::npos) {
      ASSERT_TRUE(got);
      ASSERT_EQ(got->Dropped.size(), 1u);
      EXPECT_EQ(got->Dropped[0].Text(),
                "Not implemented: Cannot parse: true (type bool) to IntOrString");
    } else {
      EXPECT_FALSE(got) << bad;
    }
  }
}

TEST(Stream, RefusesUnusableDescriptors) {
  struct Refresher : SessionRefresher {
    base::Expected<void> RefreshActiveStreamSession(const base::Context&,
                                                    const std::string&) override {
      return {};
    }
  } r;
  auto good = [] {
    Descriptor d;
    // The expected errors speak of the descriptor and not of a connection, so the checks have to
    // come before the feed is opened.
    d.DataFeedURL = "http://127.0.0.1:1/feed?x=1";
    d.HasSessionToken = true;
    d.Token = "t";
    d.RefreshInterval = 1800;
    return d;
  };
  struct Case {
    std::function<void(Descriptor&)> change;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](Descriptor& d) { d.DataFeedURL.reset(); }, "stream descriptor has no dataFeedURL"},
           {[](Descriptor& d) { d.HasSessionToken = false; },
            "stream descriptor has no sessionToken"},
           {[](Descriptor& d) { d.Token.reset(); }, "stream descriptor has no sessionToken.token"},
           {[](Descriptor& d) { d.RefreshInterval.reset(); },
            "stream descriptor has no refreshActiveSessionInterval"},
           {[](Descriptor& d) { d.RefreshInterval = 0; },
            "stream descriptor carries an unusable refreshActiveSessionInterval: 0"},
           {[](Descriptor& d) { d.RefreshInterval = 10'248'191'153; },
            "stream descriptor carries an unusable refreshActiveSessionInterval: 10248191153"},
       }) {
    Descriptor d = good();
    c.change(d);
    auto h = StreamingHandle::New(base::Context(), &r, "app", &d, 0, {});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.error);
  }
  Descriptor d = good();
  EXPECT_EQ(StreamingHandle::New(base::Context(), nullptr, "app", &d, 0, {}).error().Text(),
            "no API client provided");
  EXPECT_EQ(StreamingHandle::New(base::Context(), &r, "app", nullptr, 0, {}).error().Text(),
            "no stream descriptor provided");
}

// What a consumer saw, from the reading thread.
struct Seen {
  std::mutex mu;
  std::vector<EventItem> items;
  std::vector<StreamingError> errors;
  std::atomic<bool> ended{false};
  // The callbacks keep a pointer to this object, so it must outlive the stream. The item is stored
  // and the lock released before take runs; otherwise a take that blocks would also block Items().
  Consumer Make(std::function<bool()> take = [] { return true; }) {
    return {[this, take](EventItem&& i) {
              {
                std::lock_guard<std::mutex> lock(mu);
                items.push_back(std::move(i));
              }
              return take();
            },
            [this](const StreamingError& e) {
              std::lock_guard<std::mutex> lock(mu);
              errors.push_back(e);
              if (e.Fatal) ended = true;
            }};
  }
  size_t Items() {
    std::lock_guard<std::mutex> lock(mu);
    return items.size();
  }
};

struct CountingRefresher : SessionRefresher {
  base::Clock* clock = nullptr;
  std::mutex mu;
  std::vector<base::Instant> at;
  std::function<base::Expected<void>(int n)> answer = [](int) { return base::Expected<void>(); };
  base::Expected<void> RefreshActiveStreamSession(const base::Context&,
                                                  const std::string& app) override {
    EXPECT_EQ(app, "app-1");
    int n;
    {
      // The time and the count are taken together under the lock, but the answer is given outside
      // it. The clock has no default and must be set before a refresh can happen.
      std::lock_guard<std::mutex> lock(mu);
      at.push_back(clock->Steady());
      n = static_cast<int>(at.size());
    }
    return answer(n);
  }
};

Descriptor FeedAt(const falcontest::FeedServer& s, int64_t interval = 1800) {
  Descriptor d;
  d.DataFeedURL = s.URL("/sensors/entities/datafeed/v1/stream?appId=app-1");
  d.HasSessionToken = true;
  d.Token = "session-token-1";
  d.RefreshInterval = interval;
  return d;
}

// The feed's values arrive cut anywhere and several to a write; a value that does not fit is
// reported and skipped; the end of the feed is the one fatal error.
TEST(Stream, DeliversValuesSplitAcrossWritesThenOneFatalEnd) {
  falcontest::FeedServer feed;
  CountingRefresher r;
  r.clock = &base::Clock::Real();
  Seen seen;
  Descriptor d = FeedAt(feed);
  auto h = StreamingHandle::New(base::Context(), &r, "app-1", &d, 42, seen.Make());
  ASSERT_TRUE(h) << h.error().Text();
  // The cut falls inside a number: 184467440737 and 09551615 must join to 18446744073709551615.
  // The second value has a text as its offset and becomes the error that is not fatal. The third
  // is cut after its first key, and the fourth follows it with no space between. That leaves three
  // items, the last with offset 4.
  feed.Write(R"({"metadata":{"offset":1},"event":{"ProcessId":184467440737)");
  feed.Write("09551615}}\n{\"metadata\":{\"offset\":\"two\"}} {\"metadata\"");
  feed.Write(":{\"offset\":3}}{\"metadata\":\n{\"offset\":4}}\n");
  feed.End();
  (*h)->Wait();
  ASSERT_EQ(seen.items.size(), 3u);
  EXPECT_EQ(seen.items[0].Event.at("ProcessId").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(seen.items[2].Metadata.at("offset").as_uint64(), 4u);
  ASSERT_EQ(seen.errors.size(), 2u);
  EXPECT_FALSE(seen.errors[0].Fatal);
  EXPECT_TRUE(seen.errors[1].Fatal);
  EXPECT_TRUE(seen.errors[1].Err.Is(ErrStreamingConnectionClosed));
  EXPECT_EQ(seen.errors[1].Err.Text(), "streaming connection closed");
  auto req = feed.Requests().at(0);
  EXPECT_EQ(req.Target, "/sensors/entities/datafeed/v1/stream?appId=app-1&offset=42");
  EXPECT_EQ(req.Headers.Get("Authorization").value_or(""), "Token session-token-1");
  EXPECT_EQ(req.Headers.Get("Accept").value_or(""), "application/json");
  // "Tue, 29 Dec 2026 21:00:00 +0000": a numeric zone, never a name.
  const std::string date(req.Headers.Get("Date").value_or(""));
  // The date and time take 26 characters and the zone five, so index 26 is the sign of the zone.
  EXPECT_EQ(date.size(), 31u) << date;
  EXPECT_TRUE(date[26] == '+' || date[26] == '-') << date;
}

TEST(Stream, AMalformedValueEndsTheStreamAndAnErrorAnswerFailsTheOpen) {
  {
    falcontest::FeedServer feed;
    CountingRefresher r;
    r.clock = &base::Clock::Real();
    Seen seen;
    Descriptor d = FeedAt(feed);
    auto h = StreamingHandle::New(base::Context(), &r, "app-1", &d, 0, seen.Make());
    ASSERT_TRUE(h);
    // The braces balance, so the splitter lets the second value through and the JSON parser
    // refuses it. Unlike a value of the wrong shape, this is fatal and ends the stream without the
    // feed being closed; the first value has already been delivered.
    feed.Write("{\"metadata\":{}} {\"a\":tru}");
    (*h)->Wait();
    ASSERT_EQ(seen.items.size(), 1u);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_TRUE(seen.errors[0].Fatal);
    EXPECT_EQ(seen.errors[0].Err.Text().rfind("streaming connection closed: ", 0), 0u);
  }
  // Runs of white space in the body shrink to one space and the ends are trimmed. An empty body
  // leaves out the colon as well as the text.
  for (auto [body, text] : {std::pair<std::string, std::string>{"  no\n\n  access  ",
                                                                "unexpected status 403: no access"},
                            {"", "unexpected status 403"}}) {
    falcontest::FeedServer feed(403, body);
    CountingRefresher r;
    Descriptor d = FeedAt(feed);
    auto h = StreamingHandle::New(base::Context(), &r, "app-1", &d, 0, Seen().Make());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "open streaming connection: " + text);
    EXPECT_EQ(h.error().Status(), 403);
  }
}

// With an interval of 320 s the session is refreshed 288 s after opening and then 288 s after
// each refresh; failures are retried after 1, 2, 4, 8 and 16 s (a 320th of the interval,
// doubling), and a 403 is final: the stream ends with the keeper's cause.
TEST(Stream, RefreshesTheSessionOnItsOwnThreadAndAFinalRefusalEndsTheStream) {
  base::FakeClock clock(*base::ParseRFC3339("2026-03-10T10:00:00Z"));
  falcontest::FeedServer feed;
  CountingRefresher r;
  r.clock = &clock;
  // Call 1 succeeds at 288 s and call 2 fails at 576 s. Calls 3 to 6 fail after waits of 1, 2, 4
  // and 8 s, and call 7 succeeds 16 s later, at 607 s. The next regular refresh is at 607 + 288 =
  // 895 s, where call 8 gets the 403.
  r.answer = [](int n) -> base::Expected<void> {
    if (n == 1) return {};
    if (n <= 6) return base::Error("busy").WithStatus(503);
    if (n == 7) return {};
    return base::Error("no").WithStatus(403);
  };
  Seen seen;
  Descriptor d = FeedAt(feed, 320);
  const base::Instant t0 = clock.Steady();
  // The consumer holds the reader: the keeper must refresh all the same.
  std::atomic<bool> hold{true};
  auto h = StreamingHandle::New(base::Context(clock), &r, "app-1", &d, 0, seen.Make([&] {
    while (hold) std::this_thread::sleep_for(1ms);
    return true;
  }));
  ASSERT_TRUE(h);
  feed.Write("{}");
  auto refreshes = [&] {
    std::lock_guard<std::mutex> lock(r.mu);
    return r.at.size();
  };
  // Steps of 250 ms keep a refresh within the 0.6 s tolerance used below.
  ASSERT_TRUE(pollingtest::RunUntil(
      clock, [&] { return refreshes() >= 8; }, std::chrono::milliseconds(250), 30s));
  hold = false;  // the reader sees the end only once its consumer lets go
  (*h)->Wait();
  std::vector<double> at;
  for (base::Instant i : r.at) at.push_back(std::chrono::duration<double>(i - t0).count());
  ASSERT_EQ(at.size(), 8u);
  const std::vector<double> want = {288, 576, 577, 579, 583, 591, 607, 895};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(at[i], want[i], 0.6) << i;
  const StreamingError& last = seen.errors.back();
  EXPECT_TRUE(last.Fatal);
  EXPECT_TRUE(last.Err.Is(ErrStreamingConnectionClosed));
  EXPECT_EQ(last.Err.Text(), "streaming connection closed: refresh active stream session: no");
}

TEST(Stream, CloseWakesABlockedReadAndDeliversTheFinalError) {
  falcontest::FeedServer feed;
  CountingRefresher r;
  r.clock = &base::Clock::Real();
  Seen seen;
  Descriptor d = FeedAt(feed);
  auto h = StreamingHandle::New(base::Context(), &r, "app-1", &d, 0, seen.Make());
  ASSERT_TRUE(h);
  feed.Write("{\"metadata\":{}}");
  // Waits up to about two seconds for the first item, so the reader has been through one value and
  // has nothing more to read when Close is called.
  for (int i = 0; i < 2000 && seen.Items() == 0; ++i) std::this_thread::sleep_for(1ms);
  const auto begin = std::chrono::steady_clock::now();
  (*h)->Close();
  (*h)->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_FALSE(seen.errors.empty());
  EXPECT_TRUE(seen.errors.back().Fatal);
  // A stream closed by its owner reports the bare text, with no cause after a colon.
  EXPECT_EQ(seen.errors.back().Err.Text(), "streaming connection closed");
}

}  // namespace
}  // namespace falconstream
