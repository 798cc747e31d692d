#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/platform_standin.h"
#include "lib/halvora/retention.h"

namespace halvora {
namespace {

using testing::PlatformStandin;
using testing::Reply;

// Gzip first, base64 second: the compressed bytes could not stand inside a JSON string as they
// are.
std::string packed(const std::string& json) { return base::Base64Encode(base::GzipCompress(json)); }

// One sensor's history over three pages: two events, then one, then one. A page can be made
// to fail once, or to hang until released.
class HistoricEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.On([this](const nettest::TestRequest& r) { return page(r); });
  }
  // Frees a handler still parked in page(). Without it that thread would go on waiting on cv while
  // the fixture is being destroyed.
  void TearDown() override { release(); }

  Reply page(const nettest::TestRequest& r) {
    const auto q = PlatformStandin::QueryOf(r);
    const auto it = q.find("cursor");
    const std::string cursor = it == q.end() ? "" : it->second.at(0);
    // Held until the return, so pages are answered one at a time, except while cv.wait gives the
    // lock up.
    std::unique_lock lk(mu);
    if (cursor == failOnce) {
      // Cleared as it fires, so the same cursor gets its page when it is asked for again.
      failOnce.clear();
      return {500, "page store unavailable"};
    }
    // Sets hanging before the wait so that the test can tell the request has arrived. released is
    // never set back, so after release() a request for this cursor passes straight through to its
    // normal page.
    if (cursor == hangAt) {
      hanging = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    if (cursor == "-") {
      return {200, fmt::format(R"({{"events":"{}","next_cursor":"c2"}})",
                               packed(R"([{"n":1},{"n":2}])"))};
    }
    if (cursor == "c2") {
      // Line breaks in the text are skipped, and what follows the array is ignored.
      std::string text = packed(R"([{"n":3}] trailing)");
      // The literal is a backslash and an n, which JSON decoding turns into a real line break
      // inside the base64 text. A raw line break here would make the reply invalid JSON.
      text.insert(4, "\\n");
      return {200, fmt::format(R"({{"events":"{}","next_cursor":"c3"}})", text)};
    }
    // 18446744073709551615 is 2^64-1, so the value survives only if it is kept as an unsigned
    // 64-bit integer.
    if (cursor == "c3") {
      return {200, fmt::format(R"({{"events":"{}","next_cursor":""}})",
                               packed(R"([{"n":18446744073709551615}])"))};
    }
    return {404, R"({"error":"no such cursor"})"};
  }
  void release() {
    {
      // Changed under the lock, so a handler between testing the flag and going to sleep cannot
      // miss the notification.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }

  std::vector<std::string> cursorsSent() const {
    std::vector<std::string> out;
    for (const auto& r : platform.Requests())
      out.push_back(PlatformStandin::QueryOf(r)["cursor"].at(0));
    return out;
  }
  // Blocks until the stream ends. Events become compact JSON and failures get an "error: " prefix,
  // so one list shows content, order and kind of item.
  static std::vector<std::string> drain(HistoricEventStream& s) {
    std::vector<std::string> out;
    while (auto item = s.Next()) {
      out.push_back(item->Error.empty() ? base::WriteJSON(item->Data.ToValue())
                                        : "error: " + item->Error);
    }
    return out;
  }

  // Declared before the stand-in, whose threads use them until it is gone.
  std::mutex mu;
  std::condition_variable cv;
  std::string failOnce, hangAt;
  bool hanging = false, released = false;
  PlatformStandin platform;
  // Declared after platform because it is built from it, and therefore destroyed before it.
  std::shared_ptr<Organization> org = platform.Org();
};

TEST_F(HistoricEvents, ThreePagesInOrderAndAFailedPageRepeatsItsCursor) {
  failOnce = "c2";
  HistoricEventsRequest req;
  req.Start = 100;
  req.End = 200;
  req.IsForward = true;
  auto stream = org->GetHistoricEvents("sensor-1", req);
  ASSERT_TRUE(stream && *stream) << (stream ? "no stream" : stream.error().Text());
  EXPECT_EQ(drain(**stream), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})",
                                                       R"({"n":18446744073709551615})"}));
  // Four requests for three pages: the first "c2" is answered 500 and the second gets the page.
  // The drained list above shows that the reader sees nothing of the retry.
  EXPECT_EQ(cursorsSent(), (std::vector<std::string>{"-", "c2", "c2", "c3"}));

  const auto first = PlatformStandin::QueryOf(platform.Requests().at(0));
  EXPECT_EQ(PlatformStandin::PathOf(platform.Requests()[0]),
            fmt::format("/v1/insight/{}/sensor-1", PlatformStandin::kOID));
  EXPECT_EQ(first.at("is_compressed").at(0), "true") << "asked for compressed pages regardless";
  EXPECT_EQ(first.at("is_forward").at(0), "true");
  EXPECT_EQ(first.at("start").at(0), "100");
  EXPECT_EQ(first.at("end").at(0), "200");
  EXPECT_FALSE(first.contains("limit")) << "absent means no limit";
  EXPECT_FALSE(first.contains("output_name"));
}

TEST_F(HistoricEvents, ALimitIsTestedBeforeOfferingAnEvent) {
  struct Case {
    std::optional<int> limit;
    size_t events, requests;
  };
  // With limit 3 the first page gives two events and "c2" the third, so "c3" is not fetched.
  // Limits 2 and 1 are met within the first page. With 0 or -1 the limit is already reached before
  // the first request.
  const Case cases[] = {
      {std::nullopt, 4, 3}, {3, 3, 2}, {2, 2, 1}, {1, 1, 1}, {0, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
    PlatformStandin fresh;
    fresh.On([this](const nettest::TestRequest& r) { return page(r); });
    auto o = fresh.Org();
    HistoricEventsRequest req;
    req.Limit = c.limit;
    auto stream = o->GetHistoricEvents("s1", req);
    ASSERT_TRUE(stream && *stream);
    EXPECT_EQ(drain(**stream).size(), c.events);
    EXPECT_EQ(fresh.Requests().size(), c.requests);
    if (c.limit && c.requests > 0) {
      EXPECT_EQ(PlatformStandin::QueryOf(fresh.Requests()[0]).at("limit").at(0),
                std::to_string(*c.limit));
    }
  }
}

TEST_F(HistoricEvents, AFailedOrUnreadablePageIsOneFailureItemAndTheEnd) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // the start of the failure item's text
  };
  // The first case fails by its status, the others arrive as 200 and fail while being read. An
  // empty error text checks only that the item is a failure. Two of the bodies name a next cursor,
  // which must not be followed.
  const Case cases[] = {
      {"refused", {403, R"({"error":"forbidden"})"}, "api error: 403 Forbidden"},
      {"empty events", {200, R"({"events":"","next_cursor":"c2"})"}, ""},
      {"not gzip", {200, R"({"events":"bm90IGd6aXA=","next_cursor":"c2"})"}, ""},
      {"not an array of objects", {200, fmt::format(R"({{"events":"{}"}})", packed("[1]"))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformStandin fresh;
    fresh.On([&](const nettest::TestRequest&) { return c.reply; });
    auto o = fresh.Org();
    auto stream = o->GetHistoricEvents("s1", {});
    ASSERT_TRUE(stream && *stream);
    const auto items = drain(**stream);
    ASSERT_EQ(items.size(), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(items[0].rfind(std::string("error: ") + c.error, 0), 0u) << items[0];
    EXPECT_EQ(fresh.Requests().size(), 1u) << "no further page is asked for";
  }
}

TEST_F(HistoricEvents, CancellingStopsTheRequests) {
  auto stream = org->GetHistoricEvents("s1", {});
  ASSERT_TRUE(stream && *stream);
  // The first page holds two events, so after this one the second may already be waiting when
  // Cancel() comes.
  auto first = (*stream)->Next();
  ASSERT_TRUE(first && first->Error.empty());
  (*stream)->Cancel();
  // The event already on offer may still be taken; nothing after it.
  EXPECT_LE(drain(**stream).size(), 1u);
  EXPECT_EQ(cursorsSent(), (std::vector<std::string>{"-"}));
}

TEST_F(HistoricEvents, DroppingTheStreamEndsItsTaskWhateverItWasDoing) {
  // Waiting for the reader to take an event.
  auto idle = org->GetHistoricEvents("s1", {});
  ASSERT_TRUE(idle && *idle);
  idle->reset();

  // A page request in flight is cut short, and no failure item is made of it.
  hangAt = "c2";
  auto busy = org->GetHistoricEvents("s1", {});
  ASSERT_TRUE(busy && *busy);
  // These two reads use up the first page, so the stream goes on to request "c2", where the
  // handler parks.
  EXPECT_TRUE((*busy)->Next());
  EXPECT_TRUE((*busy)->Next());
  {
    // Cancelling before the request has arrived would test another case. The time limit turns a
    // request that never comes into a failure instead of a hang.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return hanging; }));
  }
  (*busy)->Cancel();
  EXPECT_FALSE((*busy)->Next()) << "the end, not a failure item";
  // The handler is still parked at this point; TearDown() lets it go.
  busy->reset();
}

TEST_F(HistoricEvents, AnOutputNameMakesOneRequestAndNoStream) {
  HistoricEventsRequest req;
  req.OutputName = "archive";
  req.Cursor = "c9";
  platform.On([](const nettest::TestRequest&) { return Reply{200, R"({"ok":true})"}; });
  auto sent = org->GetHistoricEvents("s1", req);
  ASSERT_TRUE(sent) << sent.error().Text();
  // The call succeeded but holds an empty stream pointer, which is why the other tests check both
  // stream and *stream.
  EXPECT_FALSE(*sent);
  ASSERT_EQ(platform.Requests().size(), 1u);
  const auto q = PlatformStandin::QueryOf(platform.Requests()[0]);
  EXPECT_EQ(q.at("output_name").at(0), "archive");
  EXPECT_EQ(q.at("cursor").at(0), "c9");

  platform.On([](const nettest::TestRequest&) { return Reply{403, R"({"error":"no"})"}; });
  // With no stream to carry a failure item, the refusal comes back as the error of the call
  // itself.
  EXPECT_FALSE(org->GetHistoricEvents("s1", req));
}

}  // namespace
}  // namespace halvora
