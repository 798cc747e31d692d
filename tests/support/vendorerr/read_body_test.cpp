/*
 * Runs ReadBody against a loopback HTTP server to pin down when it returns a whole body, a cut one
 * or an error. StallingServer sends a fixed head and body, then closes or goes silent, and the
 * tests check status, bytes and the Truncated flag. A stalled or oversized refusal still counts as
 * an answer, marked truncated, while cancellation by the caller yields an error.
 */
#include "support/vendorerr/read_body.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/signal.h"
#include "test_server.h"

namespace vendorerr {
namespace {

using namespace std::chrono_literals;

// Answers with a head, then the body bytes, then (unless `finish`) holds the connection open
// without writing until the test ends.
class StallingServer {
 public:
  StallingServer(std::string head, std::string body, bool finish)
      : server_({}, [this, head, body, finish](nettest::Conn& c) {
          nettest::TestRequest req;
          if (!nettest::ReadRequest(c, req)) return;
          c.Write(head);
          if (!body.empty()) c.Write(body);
          if (!finish) release_.WaitFor(base::Duration(10s));
          c.Close();
        }) {}
  // Closing the signal wakes a handler still in WaitFor, so teardown need not sit out the 10 s.
  ~StallingServer() { release_.Close(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/"; }

 private:
  // Must stay declared before server_: members are destroyed in reverse order, so the signal the
  // handler waits on outlives the server.
  base::Signal release_;
  nettest::TestServer server_;
};

net::HTTPRequest get(const std::string& url) {
  net::HTTPRequest r;
  r.URL = url;
  return r;
}

TEST(ReadBody, StalledRefusalReturnsWithinItsLimit) {
  struct Case {
    int status;
    base::Duration limit;
  } cases[] = {
      {503, base::Duration(200ms)}, {429, base::Duration(200ms)}, {404, base::Duration(500ms)}};
  for (const Case& c : cases) {
    // Only 7 of the promised 100 bytes arrive, so the body stays incomplete.
    StallingServer server(
        "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Length: 100\r\n\r\n", "partial",
        false);
    net::HTTPClient client;
    const auto start = std::chrono::steady_clock::now();
    auto answer = ReadBody(base::Context(), client, get(server.URL()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->Body, "partial");
    EXPECT_TRUE(answer->Truncated);
    // For a 200 ms limit the call must take between 180 ms and 3.2 s: long enough to show it
    // waited for more bytes, and well short of the server's 10 s hold.
    EXPECT_GE(took, c.limit - base::Duration(20ms));
    EXPECT_LT(took, c.limit + base::Duration(3s));
  }
}

TEST(ReadBody, ReadsShortBodiesWholeAndCapsLongOnes) {
  {
    StallingServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\n", "oops!", true);
    net::HTTPClient client;
    auto answer = ReadBody(base::Context(), client, get(server.URL()));
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->Body, "oops!");
    EXPECT_FALSE(answer->Truncated);
  }
  // A body of exactly 16384 bytes is also reported as truncated, because reading stops at the cap
  // before the end is seen; of 20000 bytes the last 3616 are dropped.
  for (const size_t size : {size_t{16384}, size_t{20000}}) {
    StallingServer server(
        "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n",
        std::string(size, 'b'), true);
    net::HTTPClient client;
    auto answer = ReadBody(base::Context(), client, get(server.URL()));
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->Body.size(), 16384u);
    EXPECT_TRUE(answer->Truncated);  // the end was never seen
  }
  {
    // The cap does not apply to a 200, so a page about three times its size comes back whole.
    const std::string page(50000, 'p');
    StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n", page, true);
    net::HTTPClient client;
    auto whole = ReadBody(base::Context(), client, get(server.URL()));
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(whole->Body, page);
    EXPECT_FALSE(whole->Truncated);
  }
}

TEST(ReadBody, CallerCancellationIsAnError) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "x", false);
  net::HTTPClient client;
  base::CancelSource cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  auto answer = ReadBody(cancel.GetContext(), client, get(server.URL()));
  // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable thread
  // terminates the process.
  stopper.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(base::ErrorKind::kCancelled));
}

}  // namespace
}  // namespace vendorerr
