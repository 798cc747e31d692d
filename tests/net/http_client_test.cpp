/*
 * Drives the HTTP client against real loopback servers and checks both sides: the response or
 * error the caller gets, and the requests the server recorded. The tests cover status and headers,
 * redirects and what may cross origins, body limits and streaming, timeouts, TLS trust, proxies,
 * threads and the late loading of libcurl. Servers answer from a handler lambda, often choosing by
 * request target, so a path in a test selects a behaviour. Most tests build their own servers and
 * clients; the proxy test also changes the process environment and restores it before its checks.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/context.h"
#include "os/env.h"
#include "test_server.h"

namespace net {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// Used wherever neither a deadline nor a cancellation is under test.
base::Context bg;
// Returned by callbacks in the body tests, so that Is() can prove that the very same error comes
// out of Do.
constexpr base::ErrorId kStop{"stop reading"};

TEST(HTTPClient, StatusLineHeadersAndBody) {
  // With an empty reason on the wire, 404 gets its standard text, while a reason the server did
  // send is kept. 299 has no standard text, so the line is the bare number without a trailing
  // space.
  struct Case {
    std::string raw;
    int status;
    std::string line;
  } cases[] = {
      {TestHTTPServer::Response(404, "nope", {}, ""), 404, "404 Not Found"},
      {TestHTTPServer::Response(404, "nope", {}, "Gone Fishing"), 404, "404 Gone Fishing"},
      {TestHTTPServer::Response(201, "made"), 201, "201 Created"},
      {TestHTTPServer::Response(299, "odd", {}, ""), 299, "299"},
  };
  for (const Case& c : cases) {
    TestHTTPServer server([&](const TestRequest&) { return c.raw; });
    HTTPClient client;
    auto r = client.Do(bg, {.URL = server.URL("/x")});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->StatusLine, c.line);
  }

  TestHTTPServer server([](const TestRequest&) {
    return TestHTTPServer::Response(200, "hello",
                                    {{"Link", "<a>; rel=next"}, {"X-One", "1"}, {"link", "<b>"}});
  });
  HTTPClient client;
  auto r = client.Do(bg, {.URL = server.URL("/x")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "hello");
  // Header names match without regard to case, and the values of a repeated header keep their
  // order of arrival even with another header between them.
  EXPECT_EQ(r->Headers.Values("LINK"), (std::vector<std::string_view>{"<a>; rel=next", "<b>"}));
  EXPECT_EQ(r->Headers.Get("x-one"), "1");
  EXPECT_EQ(r->URL, server.URL("/x"));
}

TEST(HTTPClient, SendsMethodBodyAndPathAsGivenAndReusesConnections) {
  TestHTTPServer server([](const TestRequest&) { return TestHTTPServer::Response(200, "ok"); });
  HTTPClient client;
  // The first path holds dot segments and percent escapes in mixed case. It must reach the server
  // byte for byte, since normalizing it would name another resource.
  struct Case {
    std::string method, path, body;
    bool sendEmpty;
  } cases[] = {
      {"GET", "/a/../b/%2e%2E/./c%2Fd?q=a%20b", "", false},
      {"POST", "/p", "a=1&b=2", false},
      {"POST", "/empty", "", true},
      {"PUT", "/put", "{\"x\":1}", false},
      {"DELETE", "/d", "", false},
      {"GET", "/withbody", "payload", false},
      {"PROPFIND", "/custom", "", false},
  };
  for (const Case& c : cases) {
    HTTPRequest req{.Method = c.method,
                    .URL = server.URL(c.path),
                    .Body = c.body,
                    .SendEmptyBody = c.sendEmpty};
    req.Headers.Set("X-Test", c.method);
    auto r = client.Do(bg, req);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The requests go out one after another, so entry i of the server's record belongs to case i.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Method, cases[i].method);
    EXPECT_EQ(seen[i].Target, cases[i].path);
    EXPECT_EQ(seen[i].Body, cases[i].body);
    EXPECT_EQ(seen[i].Headers.Get("X-Test"), cases[i].method);
    EXPECT_FALSE(seen[i].Headers.Has("Content-Type")) << "no type is invented";
    EXPECT_FALSE(seen[i].Headers.Has("Expect"));
  }
  // Case 2 is the POST with sendEmpty set: its empty body is announced with a length of 0.
  EXPECT_EQ(seen[2].Headers.Get("Content-Length"), "0");
  // Seven requests with different methods and bodies share one connection, so the client has to
  // leave it reusable after each answer.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPClient, RefusesHeaderInjectionAndBadURLs) {
  HTTPClient client;
  HTTPRequest req{.URL = "http://127.0.0.1:1/"};
  // The line break would end this header and start a second one on the wire, so the value must be
  // refused as invalid input.
  req.Headers.Set("X-Token", "a\r\nX-Evil: 1");
  EXPECT_EQ(client.Do(bg, req).error().Kind(), base::ErrorKind::kInvalid);
  // An unsupported scheme and a space in the host are reported as invalid input too, not as
  // connection failures.
  EXPECT_EQ(client.Do(bg, {.URL = "ftp://127.0.0.1/"}).error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(client.Do(bg, {.URL = "http://a b/"}).error().Kind(), base::ErrorKind::kInvalid);
}

TEST(HTTPClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  // Started first because the other server's handler needs its URL for the Location header. Both
  // run on loopback, but their different ports make them different origins.
  TestHTTPServer other([](const TestRequest&) { return TestHTTPServer::Response(200, "other"); });
  std::string otherURL = other.URL("/landed");
  TestHTTPServer server([&](const TestRequest& r) {
    if (r.Target == "/same") return TestHTTPServer::Response(302, "", {{"Location", "/final"}});
    if (r.Target == "/away") return TestHTTPServer::Response(302, "", {{"Location", otherURL}});
    // This Location has no leading slash and is resolved against the request's URL, so from /see
    // it leads to /final.
    if (r.Target == "/see") return TestHTTPServer::Response(303, "", {{"Location", "final"}});
    if (r.Target == "/keep") return TestHTTPServer::Response(307, "", {{"Location", "/final"}});
    if (r.Target == "/loop") return TestHTTPServer::Response(302, "", {{"Location", "/loop"}});
    return TestHTTPServer::Response(200, "final");
  });
  HTTPClient client;
  // Sends credentials with each request; only a POST carries a body.
  auto send = [&](const std::string& path, const std::string& method = "GET") {
    HTTPRequest req{.Method = method, .URL = server.URL(path), .Body = method == "POST" ? "b" : ""};
    req.Headers.Set("Authorization", "Bearer secret");
    req.Headers.Set("Cookie", "s=1");
    return client.Do(bg, req);
  };

  auto r = send("/same");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "final");
  EXPECT_EQ(r->URL, server.URL("/final"));
  // The last recorded request is the redirected one, to /final, and it still carries the
  // credential because the origin did not change.
  EXPECT_EQ(server.Requests().back().Headers.Get("Authorization"), "Bearer secret");

  r = send("/away");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Headers.Has("Authorization"));
  EXPECT_FALSE(other.Requests()[0].Headers.Has("Cookie"));

  // A 303 turns the POST into a GET and drops its body.
  r = send("/see", "POST");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().back().Method, "GET");
  EXPECT_EQ(server.Requests().back().Body, "");

  // A 307 must repeat the method and the body unchanged, which is fine here because the target is
  // the same origin.
  r = send("/keep", "POST");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().back().Method, "POST");
  EXPECT_EQ(server.Requests().back().Body, "b");

  // Each answer points back to the same path, so only the redirect limit ends this request, and it
  // ends as an error.
  r = send("/loop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stopped after 10 redirects"), std::string::npos);
}

// Two loopback ports are two origins: whatever the mode, the second one sees no credential
// of any name and no body, and vetting refuses to go there at all.
TEST(HTTPClient, NothingSecretCrossesToAnotherOrigin) {
  TestHTTPServer other([](const TestRequest&) { return TestHTTPServer::Response(200, "other"); });
  const std::string otherURL = other.URL("/landed");
  TestHTTPServer server([&](const TestRequest& r) {
    // The request path picks the status: 307 and 308 demand that method and body be repeated,
    // while 302 stands for the ordinary redirect.
    const int status = r.Target == "/307" ? 307 : r.Target == "/308" ? 308 : 302;
    return TestHTTPServer::Response(status, "", {{"Location", otherURL}});
  });
  // Mixes standard credential headers, a custom key header and a harmless Accept, so the test can
  // tell which ones are dropped at the origin boundary.
  auto request = [&](const std::string& path, const std::string& method) {
    HTTPRequest req{.Method = method, .URL = server.URL(path)};
    if (method == "POST") req.Body = "client_id=a&client_secret=s3cr3t-form-value";
    req.Headers.Set("Authorization", "Bearer s3cr3t-bearer");
    req.Headers.Set("X-Api-Key", "s3cr3t-key");
    req.Headers.Set("Cookie", "session=s3cr3t");
    req.Headers.Set("Accept", "application/json");
    return req;
  };

  // Default options follow the GET to the other origin, without the credentials.
  HTTPClient following;
  auto r = following.Do(bg, request("/302", "GET"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  // A copy, so the checks below do not depend on how long the list from Requests() lives.
  const HeaderList seen = other.Requests()[0].Headers;
  for (const char* name : {"Authorization", "X-Api-Key", "Cookie"}) {
    EXPECT_FALSE(seen.Has(name)) << name;
  }
  // Stripping is selective: a header that holds no credential still goes along.
  EXPECT_EQ(seen.Get("Accept"), "application/json");

  // Following these would hand the form body to the other origin, so the client fails the request
  // and does not follow without the body.
  for (const char* path : {"/307", "/308"}) {
    SCOPED_TRACE(path);
    r = following.Do(bg, request(path, "POST"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCrossOriginRedirect));
    EXPECT_NE(r.error().Text().find("would resend the request body"), std::string::npos)
        << r.error().Text();
  }
  // Still the single request from the 302 above: the refusals came before anything was sent to the
  // second server.
  EXPECT_EQ(other.Requests().size(), 1u);

  // No VetRedirect callback is set, and in this mode even the GET that the default client followed
  // is refused.
  HTTPClient vetting({.Redirects = RedirectMode::kVet});
  for (const char* path : {"/302", "/307"}) {
    SCOPED_TRACE(path);
    // The std::string makes this a comparison of text; two const char pointers would compare
    // addresses.
    r = vetting.Do(bg, request(path, path == std::string("/302") ? "GET" : "POST"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCrossOriginRedirect));
    // Cuts the path off, leaving scheme, host and port, which is how the error names the origin.
    const std::string origin = otherURL.substr(0, otherURL.find("/landed"));
    EXPECT_NE(r.error().Text().find("redirect to another origin (" + origin + ") refused"),
              std::string::npos)
        << r.error().Text();
  }
  EXPECT_EQ(other.Requests().size(), 1u);
}

TEST(HTTPClient, RedirectsReturnedOrVetted) {
  TestHTTPServer server([](const TestRequest& r) {
    if (r.Target == "/r") return TestHTTPServer::Response(302, "moved", {{"Location", "/t"}});
    return TestHTTPServer::Response(200, "target");
  });
  // In this mode the redirect itself is the answer, with its own body and Location, and it does
  // not count as an error.
  HTTPClient returning({.Redirects = RedirectMode::kReturn});
  auto r = returning.Do(bg, {.URL = server.URL("/r")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Body, "moved");
  EXPECT_EQ(r->Headers.Get("Location"), "/t");

  // The callback below holds references to these two, so they are declared before the client that
  // keeps it. Changing allow later changes the decision of the same client.
  std::vector<std::string> asked;
  bool allow = false;
  HTTPClient vetting(
      {.Redirects = RedirectMode::kVet,
       .VetRedirect = [&](const Url& from, const Url& to, int hops) -> base::Expected<bool> {
         // Records source, target and hop number; the first redirect of a request counts as hop 1,
         // giving "/r>/t1".
         asked.push_back(from.Path() + ">" + to.Path() + std::to_string(hops));
         // The callback has three outcomes: an error fails the whole request, false hands the
         // redirect back as the response, and true follows it.
         if (to.Path() == "/never") return base::Errorf("refused");
         return allow;
       }});
  r = vetting.Do(bg, {.URL = server.URL("/r")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 302);
  allow = true;
  r = vetting.Do(bg, {.URL = server.URL("/r")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "target");
  // One entry for each of the two requests, both with hop 1, so the count starts afresh per
  // request. This check has to come before the /never request, which adds an entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"/r>/t1", "/r>/t1"}));

  TestHTTPServer never([](const TestRequest&) {
    return TestHTTPServer::Response(301, "", {{"Location", "/never"}});
  });
  r = vetting.Do(bg, {.URL = never.URL("/x")});
  ASSERT_FALSE(r);
  // The callback's error text reaches the caller unchanged.
  EXPECT_EQ(r.error().Text(), "refused");

  // An upload's redirect to a GET is handed back, so its answer is never the GET's.
  HTTPClient uploading({.RedirectsBecomeGet = false});
  for (const char* method : {"PUT", "POST"}) {
    // The count taken before the request shows that one request went out and the redirect target
    // was not fetched.
    const size_t before = server.Requests().size();
    r = uploading.Do(bg, {.Method = method, .URL = server.URL("/r"), .Body = "b"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, 302) << method;
    EXPECT_EQ(r->Body, "moved") << method;
    EXPECT_EQ(server.Requests().size(), before + 1) << method;
  }
  r = uploading.Do(bg, {.URL = server.URL("/r")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "target") << "a GET still follows";
}

TEST(HTTPClient, BodiesCappedOrStreamed) {
  std::string big(200000, 'x');
  // The repeating alphabet makes the bytes depend on their position, so the comparisons below
  // check content and not just length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestHTTPServer server([&](const TestRequest&) { return TestHTTPServer::Response(200, big); });
  HTTPClient client;

  // Reaching the limit is not an error: the first 1024 bytes are returned and Truncated is set.
  auto r = client.Do(bg, {.URL = server.URL()}, {.Limit = 1024});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, big.substr(0, 1024));
  EXPECT_TRUE(r->Truncated);
  // A limit equal to the body's size is the boundary case, and nothing was cut off, so Truncated
  // stays false.
  r = client.Do(bg, {.URL = server.URL()}, {.Limit = big.size()});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Body.size(), big.size());

  std::string streamed;
  int heads = 0;
  // Called once with the response head, however many pieces the body arrives in.
  BodyOptions stream{.OnResponse = [&](const HTTPResponse& head) -> base::Expected<void> {
                       ++heads;
                       EXPECT_EQ(head.Status, 200);
                       return {};
                     },
                     .OnData = [&](std::string_view p) -> base::Expected<void> {
                       // The view is copied into the string at once, as the body may come in
                       // several pieces.
                       streamed.append(p);
                       return {};
                     }};
  r = client.Do(bg, {.URL = server.URL()}, stream);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(streamed, big);
  // With OnData set, the bytes go to the callback and are not collected in the response as well.
  EXPECT_TRUE(r->Body.empty());

  // Only OnData is replaced. Its error stops the transfer and becomes the result of Do.
  stream.OnData = [](std::string_view) -> base::Expected<void> { return base::Error(kStop); };
  r = client.Do(bg, {.URL = server.URL()}, stream);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kStop));
}

// A server that holds every request until released, to test the ways a wait ends.
struct StallingServer {
  // Members are destroyed in reverse order, so server, declared last, goes before the mutex,
  // condition and flag that its handler uses.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  TestHTTPServer server{[this](const TestRequest&) {
    std::unique_lock lk(mu);
    // The predicate covers spurious wakeups, and lets a request that arrives after the release
    // pass at once.
    cv.wait(lk, [&] { return released; });
    return TestHTTPServer::Response(200, "late");
  }};
  // Runs before the members are destroyed, so handlers still waiting are let go before the server
  // is torn down.
  ~StallingServer() {
    {
      // Setting the flag under the lock keeps a handler from missing the notification between
      // testing the flag and going to sleep.
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(HTTPClient, TimeoutsAndCancellation) {
  // Declared first and so destroyed last: no answer can come while the test runs, and each request
  // below can end only by its own limit.
  StallingServer stall;
  HTTPClient limited({.Timeout = std::chrono::milliseconds(200)});
  auto r = limited.Do(bg, {.URL = stall.server.URL()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kTimeout);

  HTTPClient client;
  // The deadline comes from the context this time, and it is told apart from the client's own
  // Timeout by the error's identity.
  r = client.Do(bg.WithTimeout(std::chrono::milliseconds(200)), {.URL = stall.server.URL()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));

  base::CancelSource cancel;
  // Do blocks until the request ends, so it runs on a thread of its own while this one cancels.
  auto pending = std::async(std::launch::async, [&] {
    return client.Do(cancel.GetContext(), {.URL = stall.server.URL()});
  });
  // Gives the request time to reach the server, so that the cancellation interrupts a wait already
  // under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel.Cancel();
  // The wait is bounded, so a cancellation that goes unnoticed is reported as a failure here.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCancelled);
}

TEST(HTTPClient, VerifiesServerCertificatesAndHostNames) {
  nettest::TestCA ca;
  auto good = ca.Issue();
  // Issued by the same authority but for another host name, which leaves the name as the only
  // thing wrong with it.
  auto wrongName = ca.Issue({"elsewhere.example"}, {});
  auto ok = [](const std::string&) { return TestHTTPServer::Response(200, "secure"); };
  auto handler = [&](const TestRequest&) { return ok(""); };
  TestHTTPServer server(handler, &good);
  TestHTTPServer misnamed(handler, &wrongName);

  // Does not know the test authority, so even the well-named server is refused.
  HTTPClient untrusting;
  auto r = untrusting.Do(bg, {.URL = server.URL()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCertificate) << r.error().Text();

  auto trust = TLSClientConfig::WithExtraPEM(ca.CertPEM());
  ASSERT_TRUE(trust) << trust.error().Text();
  HTTPClient trusting({.TLS = *trust});
  r = trusting.Do(bg, {.URL = server.URL()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "secure");

  // The authority is trusted now, but the name does not match, and that gives the same error kind
  // as an unknown authority.
  r = trusting.Do(bg, {.URL = misnamed.URL()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kCertificate) << r.error().Text();

  // Text without any PEM block is refused as invalid, and so are proper markers around something
  // that is no certificate. Either way the error comes when the configuration is built, before any
  // connection.
  EXPECT_EQ(TLSClientConfig::WithExtraPEM("no pem here").error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_FALSE(TLSClientConfig::WithExtraPEM(
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(HTTPClient, ProxyFromEnvironmentUnlessOff) {
  // The stand-in proxy answers any request itself and records the absolute-form target.
  TestHTTPServer proxy([](const TestRequest&) { return TestHTTPServer::Response(200, "via"); });
  (void)os::Setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())));
  HTTPClient viaEnv;
  // Names under .invalid never resolve, so an answer can only have come through the proxy.
  auto r = viaEnv.Do(bg, {.URL = "http://hv-test.invalid/x"});
  HTTPClient direct({.DialTimeout = std::chrono::seconds(5), .Proxy = ProxyMode::kOff});
  auto d = direct.Do(bg, {.URL = "http://hv-test.invalid/x"});
  (void)os::Unsetenv("HTTP_PROXY");
  // The checks wait until the variable is unset, because a failing ASSERT returns early and would
  // leave the proxy set for later tests.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "via");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy receives the full URL as target, where a server would see only /x.
  EXPECT_EQ(proxy.Requests()[0].Target, "http://hv-test.invalid/x");
  EXPECT_FALSE(d) << "a client with the proxy off must not reach the proxy";
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HTTPClient, SafeFromManyThreads) {
  TestHTTPServer server(
      [](const TestRequest& r) { return TestHTTPServer::Response(200, r.Target); });
  HTTPClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // Captures t by value, since the loop changes it while the threads run. Each request has its
    // own path and the server echoes it, so an answer delivered to the wrong caller is not
    // counted.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.Do(bg, {.URL = server.URL(path)});
        if (r && r->Body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 25 requests each make 100.
  EXPECT_EQ(good.load(), 100);
  // At most one connection per thread, so connections are reused under concurrency too.
  EXPECT_LE(server.Connections(), 4);
}

#ifdef __linux__
// Linux lists the files mapped into the process here, shared libraries included. If the list
// cannot be opened, the loop does not run and the result is false.
bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// In a process of its own (the threadsafe style starts the test binary afresh), so that no
// earlier test has loaded the library already.
TEST(HTTPClientDeathTest, LoadsLibcurlWithTheFirstRequestAndClosesIdleConnections) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestHTTPServer server(
            [](const TestRequest&) { return TestHTTPServer::Response(200, "ok"); });
        HTTPClient client;
        client.CloseIdleConnections();
        if (curlMapped()) {
          std::fputs("loaded before any request\n", stderr);
          // Leaves at once without running destructors; the code 1 fails the ExitedWithCode(0)
          // check, and the message on stderr tells which condition broke.
          std::_Exit(1);
        }
        auto first = client.Do(bg, {.URL = server.URL("/a")});
        client.CloseIdleConnections();
        auto second = client.Do(bg, {.URL = server.URL("/b")});
        if (!first || !second || !curlMapped() || server.Connections() != 2) {
          // Two connections are expected: the idle one was closed between the requests, so the
          // second request could not reuse it.
          std::fputs("requests, library or connections wrong\n", stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}
#endif

// Pieces of a body, one per read, as a pipe or a file of unknown size gives them.
BodyReader pieces(std::vector<std::string> parts) {
  // Shared, so copies of the reader draw from one list, and a piece that has been read is gone for
  // all of them.
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  return [left](char* buf, size_t max) -> base::Expected<size_t> {
    // Zero bytes signals the end of the body. For the same reason no piece may be empty, as it
    // would end the body early.
    if (left->empty()) return size_t{0};
    std::string& next = left->front();
    // A piece larger than the buffer is handed out over several calls; the rest stays at the front
    // of the list.
    const size_t n = std::min(max, next.size());
    std::copy_n(next.data(), n, buf);
    next.erase(0, n);
    if (next.empty()) left->erase(left->begin());
    return n;
  };
}

TEST(HTTPClient, AStreamedBodyGoesChunkedAndOnlyOnce) {
  TestHTTPServer server([](const TestRequest& r) {
    if (r.Target == "/again") {
      return TestHTTPServer::Response(307, "", {{"Location", "/put"}});
    }
    if (r.Target == "/see") return TestHTTPServer::Response(303, "", {{"Location", "/done"}});
    return TestHTTPServer::Response(200, "ok");
  });
  HTTPClient client;
  for (const char* method : {"PUT", "POST"}) {
    HTTPRequest req{.Method = method, .URL = server.URL("/put")};
    // The sizes are 6 + 7 + 100000 = 100013 bytes. The length is not known in advance, so the body
    // goes out chunked and without a Content-Length.
    req.BodyStream = pieces({"first ", "second ", std::string(100000, 'x')});
    auto r = client.Do(bg, req);
    ASSERT_TRUE(r) << r.error().Text();
    const TestRequest seen = server.Requests().back();
    EXPECT_EQ(seen.Method, method);
    EXPECT_EQ(seen.Headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(seen.Headers.Get("Content-Length"));
    EXPECT_EQ(seen.Body.size(), 100013u);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 100000-byte
    // strings.
    EXPECT_TRUE(seen.Body == "first second " + std::string(100000, 'x'));
  }

  HTTPRequest failing{.Method = "PUT", .URL = server.URL("/put")};
  // A reader that fails must fail the request with its own error, not end the body as if it were
  // complete.
  failing.BodyStream = [](char*, size_t) -> base::Expected<size_t> { return base::Error(kStop); };
  auto failed = client.Do(bg, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kStop)) << failed.error().Text();

  const size_t before = server.Requests().size();
  // A 307 asks for the body again, but the stream has been consumed, so the request fails instead
  // of sending an empty or partial body.
  HTTPRequest again{.Method = "PUT", .URL = server.URL("/again")};
  again.BodyStream = pieces({"once"});
  auto refused = client.Do(bg, again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server.Requests().size(), before + 1) << "the body was sent a second time";

  // A 303 is followed with a GET that has no body, so a consumed stream does not stand in the way.
  HTTPRequest see{.Method = "POST", .URL = server.URL("/see")};
  see.BodyStream = pieces({"once"});
  auto followed = client.Do(bg, see);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(server.Requests().back().Method, "GET");
  EXPECT_EQ(server.Requests().back().Target, "/done");
  EXPECT_EQ(server.Requests().back().Body, "");
}

}  // namespace
}  // namespace net
