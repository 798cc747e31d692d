/*
 * Runs the HTTP server on loopback ports and talks to it through the project's own HTTP client. A
 * shared helper starts a server whose handler reflects the request in its answer and counts calls,
 * so a test can check what the handler saw from the response alone. The tests cover ordinary
 * requests, listening on every interface, refused addresses, and stopping.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/http_client.h"

namespace net {
namespace {

base::Context bg;

// The handler keeps the calls pointer, so the counter must outlive the server; the tests declare
// it first. Returns null when the start fails, which callers have to check.
std::unique_ptr<HTTPServer> echoServer(const std::string& address, std::atomic<int>* calls) {
  auto s = HTTPServer::Start({.Address = address, .Handler = [calls](const HTTPServerRequest& r) {
                                ++*calls;
                                HTTPServerResponse out;
                                out.Status = r.Target == "/missing" ? 404 : 200;
                                out.Headers.Set("Content-Type", "application/json");
                                // Add keeps both values under one name, method first and then
                                // target, and the tests rely on that order.
                                out.Headers.Add("X-Seen", r.Method);
                                out.Headers.Add("X-Seen", r.Target);
                                out.Body = r.Body.empty() ? "{\"status\":\"ok\"}" : r.Body;
                                return out;
                              }});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(HTTPServer, AnswersEveryMethodAndPathOnOneConnection) {
  std::atomic<int> calls{0};
  // Port 0 lets the system choose a free port; Port() then tells which one it was.
  auto server = echoServer("127.0.0.1:0", &calls);
  ASSERT_TRUE(server);
  ASSERT_NE(server->Port(), 0);
  HTTPClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {{"GET", "/", "", 200},
               {"GET", "/health?x=1", "", 200},
               {"POST", "/any/thing", "posted", 200},
               {"DELETE", "/missing", "", 404}};
  for (const Case& c : cases) {
    auto r = client.Do(bg, {.Method = c.method, .URL = base + c.path, .Body = c.body});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body, c.body.empty() ? "{\"status\":\"ok\"}" : c.body);
    EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->Headers.Values("X-Seen"), (std::vector<std::string_view>{c.method, c.path}));
  }
  EXPECT_EQ(calls.load(), 4);
}

TEST(HTTPServer, EveryInterfaceAndPortInUse) {
  std::atomic<int> calls{0};
  // An empty host means every interface, so the same port is tried over IPv4 and IPv6 loopback.
  auto server = echoServer(":0", &calls);
  ASSERT_TRUE(server);
  HTTPClient client;
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    auto r = client.Do(bg, {.URL = "http://" + host + ":" + std::to_string(server->Port()) + "/"});
    if (!r && host == "[::1]") continue;  // a machine without IPv6 loopback
    ASSERT_TRUE(r) << host << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 200);
  }
  // The port is still held by the first server, so this start must fail with an error that names
  // the address.
  auto clash =
      HTTPServer::Start({.Address = ":" + std::to_string(server->Port()),
                         .Handler = [](const HTTPServerRequest&) { return HTTPServerResponse{}; }});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().Text().find("listen tcp :" + std::to_string(server->Port())),
            std::string::npos)
      << clash.error().Text();
  EXPECT_FALSE(HTTPServer::Start({.Address = "nohost", .Handler = {}}));
}

TEST(HTTPServer, StopClosesKeptConnectionsAndIsIdempotent) {
  std::atomic<int> calls{0};
  auto server = echoServer("127.0.0.1:0", &calls);
  ASSERT_TRUE(server);
  HTTPClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";
  ASSERT_TRUE(client.Do(bg, {.URL = url}));  // leaves a kept-alive connection behind
  server->Stop();
  // The second call finds the server already stopped and must simply return.
  server->Stop();
  // The client still holds the connection from the first request. Had Stop left it open, this
  // request could be answered over it even with the listener gone.
  auto r = client.Do(bg, {.URL = url});
  EXPECT_FALSE(r) << "nothing listens any more";
}

}  // namespace
}  // namespace net
