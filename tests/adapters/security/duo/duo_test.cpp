/*
 * Runs the Duo adapter against a local TLS vendor server and a fake clock, then checks the
 * requests that arrived, the records admitted to a fake sink and the lines logged. The server
 * recomputes a request's signature before it asks the test's script for a reply, so a badly signed
 * request gets a 401 and does not advance the script. A test that starts the adapter sets both
 * reply functions first, then runs the clock until the call counters show enough requests. The
 * last two tests call the signing helpers and the validation directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "adapters/security/duo/admin_api.h"
#include "adapters/security/duo/duo.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/timefmt.h"
#include "harness.h"
#include "os/env.h"
#include "support/fake_client.h"
#include "test_pki.h"
#include "vendor_server.h"

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

namespace vrx_duo {
namespace {

constexpr char kSecret[] = "duo-s3cret-key-0123456789abcdef";
constexpr char kIKey[] = "DIWJ8X6AEYOR5OMC6TQ1";
constexpr char kAuth[] = "/admin/v2/logs/authentication";
constexpr char kAdmin[] = "/admin/v1/logs/administrator";

// The process's TLS trust is read once, so every server of this test shares one authority.
const nettest::IssuedCert& Cert() {
  // The variable has to be set before a client first loads its trust, so the authority is made and
  // named in the environment in one initializer. Fixture's server asks for the certificate while
  // it is constructed, which puts this ahead of Start. The pointer is never deleted, so the
  // authority lasts as long as the process.
  static nettest::TestCA* ca = [] {
    auto* c = new nettest::TestCA();
    (void)os::Setenv("SSL_CERT_FILE", c->CertFile());
    return c;
  }();
  static const nettest::IssuedCert cert = ca->Issue();
  return cert;
}

// The signature checked the way the vendor would, from what arrived: the raw query is split,
// decoded, sorted and escaped again, and the host is the one the request named.
std::string Verify(const Seen& s) {
  const std::string target = s.Req.Target;
  const size_t q = target.find('?');
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, vs] : s.Query) {
    for (const std::string& v : vs) pairs.emplace_back(k, v);
  }
  std::sort(pairs.begin(), pairs.end());
  // Keeps letters, digits and four marks and writes other bytes as % with two upper-case hex
  // digits: "tx 1/+" becomes "tx%201%2F%2B", so a space is never "+". Reading the bytes as
  // unsigned char keeps isalnum defined for values above 127.
  auto escape = [](const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
      if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string canon;
  for (const auto& [k, v] : pairs)
    canon += (canon.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  // Compares the text as sent with the rebuilt one, so a query that decodes to the right pairs but
  // is ordered or escaped differently is refused before the signature is looked at.
  if (q != std::string::npos && target.substr(q + 1) != canon) return "query not canonical";
  std::string host(s.Req.Headers.Get("Host").value_or(""));
  // Config names the host as "LocalHost", so a signer that kept the case of the Host header would
  // not match the text built here.
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  const std::string text = std::string(s.Req.Headers.Get("Date").value_or("")) + "\nGET\n" + host +
                           "\n" + s.Path + "\n" + canon;
  const std::string want =
      "Basic " + base::Base64Encode(std::string(kIKey) + ":" + base::HmacSha512Hex(kSecret, text));
  if (s.Req.Headers.Get("Authorization").value_or("") != want) return "bad signature";
  return "";
}

// Members are destroyed in reverse order: started goes before server, and server goes before the
// reply functions and counters that its handler uses. A new member the handler needs belongs above
// server.
struct Fixture {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T15:20:00Z")};
  std::shared_ptr<fakes::FakeClient> sink = std::make_shared<fakes::FakeClient>();
  pollingtest::LogLines log;
  std::function<Reply(const Seen&, int n)> auth, admin;  // n counts each feed's requests
  std::atomic<int> authCalls{0}, adminCalls{0}, badSignatures{0};
  pollingtest::VendorServer server{clock,
                                   [this](const Seen& s) -> Reply {
                                     if (!Verify(s).empty()) {
                                       ++badSignatures;
                                       return JSON(401, R"({"stat":"FAIL","code":40103})");
                                     }
                                     // The counter is raised before the call, so a script sees n =
                                     // 1 for its first request. A path other than kAuth falls
                                     // through to the admin script.
                                     if (s.Path == kAuth) return auth(s, ++authCalls);
                                     return admin(s, ++adminCalls);
                                   },
                                   &Cert()};
  std::optional<utils::Started> started;

  DuoConfig Config() {
    DuoConfig c;
    c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
    c.ClientOptions.Identity.InstallationKey = "key";
    c.ClientOptions.Platform = "json";
    log.Attach(c.ClientOptions);
    c.IntegrationKey = kIKey;
    c.SecretKey = kSecret;
    c.APIHostname = "LocalHost:" + server.HostPort().substr(server.HostPort().find(':') + 1);
    return c;
  }
  void Start() {
    auto s = NewDuoAdapterWithSink(base::Context(clock), std::make_unique<fakes::FakeView>(sink),
                                   Config());
    ASSERT_TRUE(s) << s.error().Text();
    started = std::move(*s);
  }
  ~Fixture() {
    if (started) {
      // Close has to succeed when repeated, because a test that has already closed the adapter
      // comes through here again.
      EXPECT_TRUE(started->Adapter->Close());
    }
  }
};

std::string OK(const std::string& response) {
  return R"({"stat":"OK","response":)" + response + "}";
}

std::vector<std::string> Names(const std::vector<base::Value>& records) {
  std::vector<std::string> out;
  for (const base::Value& r : records) out.emplace_back(r.at("n").as_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Duo, SignsEveryRequestAndMovesEachFeedPastItsNewestEntry) {
  Fixture f;
  // Page one holds the newest time, 15:30:00.5 or 1773156600500 ms, and an offset. Page two has an
  // older entry, one whose time cannot be read, and no offset, which ends the sequence. The next
  // mintime must therefore come from the first page and not the last: 1773156600500 + 1 =
  // 1773156600501. The third reply spells the missing offset as null.
  f.auth = [](const Seen&, int n) -> Reply {
    if (n == 1) {
      return JSON(200,
                  OK(R"({"authlogs":[{"n":"au1","isotimestamp":"2026-03-10T15:30:00.5+00:00"}],)"
                     R"("metadata":{"next_offset":["1773156600500","tx 1/+"]}})"));
    }
    if (n == 2) {
      return JSON(200, OK(R"({"authlogs":[{"n":"au2","isotimestamp":"2026-03-10T15:25:00Z"},)"
                          R"({"n":"au3","isotimestamp":"not a time"}],"metadata":{}})"));
    }
    return JSON(200, OK(R"({"authlogs":[],"metadata":{"next_offset":null}})"));
  };
  f.admin = [](const Seen&, int n) -> Reply {
    // The 5 is not an object: it is neither admitted nor logged as an error, and the entry beside
    // it still gets through. This feed counts in seconds, so 1773156700 leads to 1773156701.
    if (n == 1) return JSON(200, OK(R"([{"n":"ad1","timestamp":1773156700},5])"));
    return JSON(200, OK("[]"));
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  // Small steps: while one feed asks, the other one's wait lets the clock run on.
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.authCalls >= 3 && f.adminCalls >= 2; }, 50ms));
  EXPECT_EQ(f.badSignatures, 0);
  std::vector<Seen> auth = f.server.To(kAuth), admin = f.server.To(kAdmin);
  const std::string start = std::to_string(base::UnixMillis(t0));
  // Both feeds ask at once; a page with an offset is followed at once, from the same mintime.
  EXPECT_LT(auth[0].At - t0, 30s);
  EXPECT_LT(admin[0].At - t0, 30s);
  EXPECT_EQ(auth[0].Query["mintime"], std::vector<std::string>{start});
  EXPECT_EQ(auth[0].Query["maxtime"],
            std::vector<std::string>{std::to_string(base::UnixMillis(t0 + 24h * 3650))});
  EXPECT_EQ(auth[0].Query["limit"], std::vector<std::string>{"1000"});
  EXPECT_EQ(auth[0].Query.count("next_offset"), 0u);
  EXPECT_EQ(auth[1].Query["mintime"], std::vector<std::string>{start});
  // The two parts of the offset array come back as one parameter, joined by a comma; the space,
  // slash and plus exercise the escaping too.
  EXPECT_EQ(auth[1].Query["next_offset"], std::vector<std::string>{"1773156600500,tx 1/+"});
  EXPECT_LT(auth[1].At - auth[0].At, 30s);
  // The sequence done, the next request starts 1 ms after the newest entry, a minute later.
  EXPECT_EQ(auth[2].Query["mintime"], std::vector<std::string>{"1773156600501"});
  EXPECT_GE(auth[2].At - auth[1].At, 60s);
  EXPECT_EQ(admin[0].Query["mintime"],
            std::vector<std::string>{std::to_string(base::UnixSeconds(t0))});
  EXPECT_EQ(admin[1].Query["mintime"], std::vector<std::string>{"1773156701"});
  EXPECT_EQ(auth[0].Req.Headers.Get("User-Agent").value_or(""), "halvora");
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"ad1", "au1", "au2", "au3"}));
  EXPECT_TRUE(f.log.Errors().empty());
  const std::string debug = f.log.All();
  EXPECT_NE(debug.find(R"(failed to get next time from iso: map[string]interface {}{)"
                       R"("isotimestamp":"not a time", "n":"au3"})"),
            std::string::npos);
  // The offset held is named by its address: 0x0 for none.
  EXPECT_NE(debug.find("fetch from auth api: 2026-03-10 15:20:00 +0000 UTC 0x0 => 1: <nil>"),
            std::string::npos);
  // Works backwards from the end of the second page's line to the nearest "fetch from", so the
  // checks below see that one line. Its address must not be 0x0, since the second request carried
  // an offset.
  const size_t second = debug.find(" => 2: <nil>");
  ASSERT_NE(second, std::string::npos);
  const size_t from = debug.rfind("fetch from", second);
  const std::string line = debug.substr(from, second - from);
  EXPECT_EQ(line.rfind("fetch from auth api: 2026-03-10 15:20:00 +0000 UTC 0x", 0), 0u) << line;
  EXPECT_EQ(line.find("0x0 "), std::string::npos) << line;
  EXPECT_EQ(debug.find(kSecret), std::string::npos);
}

TEST(Duo, FailuresAreReportedAndTheEighthAtAnOffsetStartsTheSequenceOver) {
  Fixture f;
  // Call 1 supplies an offset, calls 2 to 9 fail while it is held, which makes eight failures, and
  // call 10, auth[9], must come without it. A "FAIL" in the body counts as a failure although the
  // HTTP status is 200.
  f.auth = [](const Seen&, int n) -> Reply {
    if (n == 1) {
      return JSON(200, OK(R"({"authlogs":[{"n":"a"}],"metadata":{"next_offset":["1","t"]}})"));
    }
    if (n <= 9) return JSON(200, R"({"stat":"FAIL","code":50000,"message":"busy"})");
    return JSON(200, OK(R"({"authlogs":[]})"));
  };
  f.admin = [](const Seen&, int) -> Reply {
    return JSON(403, std::string(R"({"stat":"FAIL","code":40301,"message":"Access forbidden",)") +
                         R"("message_detail":"key )" + kSecret + R"("})");
  };
  const std::string adminError = "GetAdminLogs: status 403: Access forbidden: key [REDACTED]";
  const auto logged = [&](const std::string& text) {
    const std::vector<std::string> errors = f.log.Errors();
    return std::find(errors.begin(), errors.end(), text) != errors.end();
  };
  f.Start();
  // The admin feed runs beside the auth feed: its refusal is waited for, not assumed to have
  // come by the auth feed's eleventh call.
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.authCalls >= 11 && logged(adminError); }, 5s));
  std::vector<Seen> auth = f.server.To(kAuth);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(auth[i].Query.count("next_offset"), 1u) << i;
  EXPECT_EQ(auth[9].Query.count("next_offset"), 0u);
  // The one entry read so far had no time, so starting over means the same mintime as the first
  // request.
  EXPECT_EQ(auth[9].Query["mintime"], auth[0].Query["mintime"]);
  std::vector<std::string> errors = f.log.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(
      std::find(errors.begin(), errors.end(),
                R"(GetAuthLogs: stat is not OK: {"stat":"FAIL","code":50000,"message":"busy"})"),
      errors.end());
  EXPECT_EQ(f.log.All().find(kSecret), std::string::npos);
  EXPECT_FALSE(f.started->Stopped->IsClosed());
}

// Entries dated at or past the end of what a time holds: the feed neither wraps its window
// nor jumps to the end of time.
TEST(Duo, TimesNearTheEndOfTimeNeitherWrapNorStallTheFeed) {
  Fixture f;
  // Adding 3650 days to June 2261 passes April 2262, where a signed 64-bit count of nanoseconds
  // since 1970 ends. The sum must not wrap to a value below mintime, which is what the maxtime
  // check catches.
  f.auth = [](const Seen&, int n) -> Reply {
    if (n == 1) {
      return JSON(200, OK(R"({"authlogs":[{"n":"far","isotimestamp":"2261-06-01T00:00:00Z"}],)"
                          R"("metadata":{}})"));
    }
    return JSON(200, OK(R"({"authlogs":[],"metadata":{}})"));
  };
  f.admin = [](const Seen&, int n) -> Reply {
    // 10000000000 seconds falls in November 2286, past that same limit. The entry is still
    // admitted but gives no next start, so the second request repeats the mintime taken from t0.
    if (n == 1) return JSON(200, OK(R"([{"n":"beyond","timestamp":10000000000}])"));
    return JSON(200, OK("[]"));
  };
  const base::SysTime t0 = f.clock.Now();
  f.Start();
  ASSERT_TRUE(pollingtest::RunUntil(
      f.clock, [&] { return f.authCalls >= 2 && f.adminCalls >= 2; }, 50ms));
  std::vector<Seen> auth = f.server.To(kAuth), admin = f.server.To(kAdmin);
  EXPECT_GE(std::stoll(auth[1].Query["maxtime"].at(0)), std::stoll(auth[1].Query["mintime"].at(0)));
  EXPECT_EQ(admin[1].Query["mintime"],
            std::vector<std::string>{std::to_string(base::UnixSeconds(t0))});
  EXPECT_NE(f.log.All().find("failed to get next time: "), std::string::npos);
  EXPECT_EQ(Names(f.sink->Admitted()), (std::vector<std::string>{"beyond", "far"}));
}

TEST(Duo, CloseCutsAHungRequestShort) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hang = [&](const Seen&, int) -> Reply {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    return JSON(200, OK("[]"));
  };
  f.auth = hang;
  f.admin = hang;
  f.Start();
  // Both handlers hold their first reply, so a sum of two means that each feed has a request in
  // flight when Close is called.
  ASSERT_TRUE(pollingtest::RunUntil(f.clock, [&] { return f.authCalls + f.adminCalls >= 2; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started->Adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(f.log.Errors().empty());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(Duo, SigningPieces) {
  EXPECT_EQ(FormatDate(*base::ParseRFC3339("2012-08-21T17:29:18Z")),
            "Tue, 21 Aug 2012 17:29:18 -0000");
  // Five seconds into this day the count is -345595 s. Rounding toward zero would give day -3, 29
  // December; rounding down gives day -4, the right Sunday.
  EXPECT_EQ(FormatDate(*base::ParseRFC3339("1969-12-28T00:00:05Z")),
            "Sun, 28 Dec 1969 00:00:05 -0000");
  EXPECT_EQ(CanonicalQuery({{"z", "a b"}, {"a", "~x*+/"}, {"a", "!"}}),
            "a=%21&a=~x%2A%2B%2F&z=a%20b");
  EXPECT_EQ(SigningText("D", "GET", "API-X.Duosecurity.COM", "/p", "a=1"),
            "D\nGET\napi-x.duosecurity.com\n/p\na=1");
}

TEST(Duo, ValidateNamesTheFirstMissingKey) {
  Fixture f;
  EXPECT_TRUE(f.Config().Validate());
  struct Case {
    std::function<void(DuoConfig&)> change;
    std::string error;
  };
  // Each case clears one field of a fresh configuration that was valid, so the error can come from
  // that field alone.
  for (const Case& k : std::vector<Case>{
           {[](DuoConfig& c) { c.ClientOptions.Platform.clear(); },
            "client_options: missing platform"},
           {[](DuoConfig& c) { c.IntegrationKey.clear(); }, "missing integration_key"},
           {[](DuoConfig& c) { c.SecretKey.clear(); }, "missing secret_key"},
           {[](DuoConfig& c) { c.APIHostname.clear(); }, "missing api_hostname"},
       }) {
    DuoConfig bad = f.Config();
    k.change(bad);
    base::Expected<void> r = bad.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.error);
  }
}

}  // namespace
}  // namespace vrx_duo
