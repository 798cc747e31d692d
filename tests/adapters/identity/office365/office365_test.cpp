// The office365 adapter against loopback servers and a sink whose acknowledgements the test
// controls: chunked shipping with confirmation, de-duplication, blobs without ids, the
// classification of answers and back-off.
#include <gtest/gtest.h>

#include <mutex>

#include "adapters/identity/office365/office365_adapter.h"
#include "lib/vrxclient/errors.h"
#include "test_server.h"

namespace vrx_o365 {
namespace {

using nettest::TestHTTPServer;
using nettest::TestRequest;

// The log checks look for the part after the dot.
constexpr char kToken[] = "eyJ0eXAi.tenant-bearer-token";
// The space and the slash make the JSON-escaped and percent-encoded forms differ from the plain
// one. "s3cret" reads the same in all three, so the tests search for that piece.
constexpr char kSecret[] = "app s3cret/value";

// Records what is shipped; acknowledges a record flagged AckRequested together with
// everything before it (as the platform does), unless told to withhold.
class FakeSink final : public utils::ReceiptSink {
 public:
  // `unackedBefore` counts the earlier records still waiting for acknowledgement when this one was
  // admitted, not counting the record itself. It shows whether a chunk began before the previous
  // one was confirmed.
  struct Shipped {
    std::string text;
    bool ackRequested;
    size_t unackedBefore;
  };
  // Guards the lists while the adapter ships. Tests that read them without it do so after Close.
  std::mutex mu;
  std::vector<Shipped> shipped;
  std::vector<vrxclient::AdmissionReceipt> receipts;
  bool withhold = false;
  size_t ackFirst = 0;  // with withhold: these many records are acknowledged when shipped
  bool bufferFull = false;
  // One owner serves all receipts and its lifetime stays open, so a record missing its
  // acknowledgement looks delayed and not lost with the client.
  std::shared_ptr<vrxclient::ReceiptOwner> owner = [] {
    auto o = std::make_shared<vrxclient::ReceiptOwner>();
    o->Lifetime = vrxclient::kReceiptLifetimeOpen;
    return o;
  }();

  vrxclient::CloseResult Close() override { return {}; }
  base::Expected<void> Drain(base::Duration) override { return {}; }
  void BeginDrain() override {}
  // Takes no lock: the two values it reads are atomics, and the lists are not touched.
  vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& r) const override {
    return {static_cast<vrxclient::ReceiptFrameState>(r.State->State.load()),
            static_cast<vrxclient::ReceiptLifetime>(r.Owner->Lifetime.load())};
  }
  base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(const vrxclient::MessagePtr& m,
                                                              base::Duration) override {
    std::lock_guard<std::mutex> lock(mu);
    // A refused record leaves no trace in `shipped` or `receipts`, so the adapter can offer the
    // same one again.
    if (bufferFull) return base::Error(vrxclient::ErrBufferFull);
    size_t unacked = 0;
    for (const auto& r : receipts) unacked += r.State->State == vrxclient::kReceiptFrameAdmitted;
    shipped.push_back({m->TextPayload, m->AckRequested, unacked});
    vrxclient::AdmissionReceipt r{owner, std::make_shared<vrxclient::ReceiptState>()};
    r.State->State = vrxclient::kReceiptFrameAdmitted;
    receipts.push_back(r);
    // Normally a flagged record acknowledges itself and everything before it. With `withhold` the
    // flag is ignored: for ackFirst = 400 the first 400 records are acknowledged as they arrive
    // and later ones never.
    if (withhold ? receipts.size() <= ackFirst : m->AckRequested) {
      for (auto& x : receipts) x.State->State = vrxclient::kReceiptFrameAcknowledged;
    }
    return r;
  }
};

// A test compares shipped text with this string, so the adapter has to pass a record on exactly as
// it stood in the blob.
std::string Record(int n, const std::string& id) {
  return "{\"Id\":\"" + id +
         "\",\"CreationTime\":\"2026-01-01T00:00:00\",\"n\":" + std::to_string(n) + "}";
}

// The record at `repeatAt` takes the id of the first but keeps its own `n`, so it is a repeat by
// id and not by text. The default of -1 matches no index.
std::string Blob(int count, int repeatAt = -1) {
  std::string out = "[";
  for (int n = 0; n < count; ++n) {
    if (n) out += ",";
    out += Record(n, n == repeatAt ? "id-0" : "id-" + std::to_string(n));
  }
  return out + "]";
}

// A tenant whose listing the test sets; the token endpoint and subscriptions always succeed.
struct Tenant {
  // Held for the whole of an answer. Tests fill the tables before the adapter starts and take the
  // lock to read them while it runs.
  std::mutex mu;
  std::vector<std::string> listings;  // one per poll; the last repeats
  std::map<std::string, std::string> blobs;
  std::map<std::string, int> statuses;     // answers other than 200, by path
  std::map<std::string, std::string> raw;  // whole answers as bytes, by path
  std::string started = "{}";              // the answer to starting a subscription
  int polls = 0;
  std::vector<std::string> fetched;
  // Declared last, so it is built after the tables its handler uses and destroyed before them.
  TestHTTPServer server{[this](const TestRequest& req) { return serve(req); }};

  std::string serve(const TestRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    // Comes before the check for POST, which would otherwise answer a token POST with the
    // subscription text.
    if (req.Target == "/token") {
      return TestHTTPServer::Response(
          200, R"({"access_token":")" + std::string(kToken) + R"(","expires_in":3600})");
    }
    if (req.Method == "POST") return TestHTTPServer::Response(200, started);
    if (req.Target.find("/subscriptions/content") != std::string::npos) {
      // With two listings, poll 0 gets the first, and poll 1 and later ones get the second. No
      // listings at all means an empty page.
      const std::string& page = listings.empty()
                                    ? std::string("[]")
                                    : listings[std::min<size_t>(polls, listings.size() - 1)];
      ++polls;
      return TestHTTPServer::Response(200, page);
    }
    // Noted before the answer is chosen, so failed fetches count too. A whole raw answer wins over
    // a status, a status over a blob, and an unknown path is a 404.
    fetched.push_back(req.Target);
    if (const auto r = raw.find(req.Target); r != raw.end()) return r->second;
    if (const auto s = statuses.find(req.Target); s != statuses.end()) {
      return TestHTTPServer::Response(s->second, "{}");
    }
    const auto it = blobs.find(req.Target);
    if (it == blobs.end()) return TestHTTPServer::Response(404, "{}");
    return TestHTTPServer::Response(200, it->second);
  }
  // The URI must be absolute and on this server. An empty id is allowed and gives a listing entry
  // that can be told apart by its URI alone.
  std::string Item(const std::string& id, const std::string& path) {
    return "{\"contentId\":\"" + id + "\",\"contentUri\":\"" + server.URL(path) +
           "\",\"contentCreated\":\"2026-01-01T00:00:00Z\"}";
  }
};

struct Logs {
  std::mutex mu;
  std::vector<std::string> debug, warnings, errors;
  // The callbacks keep a pointer to this object, so it has to outlive the adapter: declare it
  // before the adapter in a test.
  void Into(Office365Config& c) {
    c.ClientOptions.DebugLog = [this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      debug.push_back(s);
    };
    c.ClientOptions.OnWarning = [this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      warnings.push_back(s);
    };
    c.ClientOptions.OnError = [this](const base::Error& e) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(e.Text());
    };
  }
  // Takes the lock itself, so a caller already holding `mu` would deadlock. Pass one of this
  // object's own lists, since no other is guarded by it.
  size_t Count(const std::vector<std::string>& v, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    return std::count_if(v.begin(), v.end(),
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
};

// One content type means one listing request per poll, and the interval of an hour means a test
// sees a single poll unless it sets a shorter one.
Office365Config Config(Tenant& t, Logs& logs) {
  Office365Config c;
  c.Domain = "contoso.example";
  c.TenantID = "tenant";
  c.PublisherID = "pub";
  c.ClientID = "app";
  c.ClientSecret = kSecret;
  c.Endpoint = t.server.URL("/api/v1.0/");
  c.TokenURL = t.server.URL("/token");
  c.ContentTypes = "Audit.General";
  c.PollInterval = std::chrono::hours(1);
  logs.Into(c);
  return c;
}

// `sink` points into the adapter, which owns it. It can still be read after Close, but not once
// the adapter is destroyed.
struct Running {
  FakeSink* sink;
  std::unique_ptr<Office365Adapter> adapter;
  std::shared_ptr<base::Signal> stopped;
};

// Waits in real time for up to about 10 s (1000 times 10 ms), with one last look after the final
// sleep.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

Running Start(Office365Config c) {
  auto sink = std::make_unique<FakeSink>();
  // Taken before the move, which leaves the unique_ptr empty.
  FakeSink* raw = sink.get();
  auto made = Office365Adapter::New(base::Context(), std::move(sink), std::move(c));
  EXPECT_TRUE(made) << made.error().Text();
  return {raw, std::move(made->first), std::move(made->second)};
}

TEST(Office365, ShipsInConfirmedChunksOnce) {
  Tenant t;
  Logs logs;
  t.blobs["/b/big"] = Blob(2500, 1700);
  t.listings = {"[" + t.Item("big", "/b/big") + "]"};
  Office365Config c = Config(t, logs);
  std::vector<DedupeStats> stats;
  std::mutex statsMu;
  c.OnDedupeStats = [&](const DedupeStats& s) {
    std::lock_guard<std::mutex> l(statsMu);
    stats.push_back(s);
  };
  Running r = Start(std::move(c));
  ASSERT_TRUE(r.stopped);
  // The statistics arrive at the end of a poll, so they tell that the blob is finished. With an
  // hour between polls there is just one set.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(statsMu);
    return !stats.empty();
  }));
  ASSERT_TRUE(r.adapter->Close());
  ASSERT_EQ(r.sink->shipped.size(), 2499u);  // the record repeating id-0 is not shipped
  std::vector<size_t> flagged;
  size_t most = 0;
  for (size_t i = 0; i < r.sink->shipped.size(); ++i) {
    if (r.sink->shipped[i].ackRequested) flagged.push_back(i);
    most = std::max(most, r.sink->shipped[i].unackedBefore);
  }
  // Chunks of 1000 records, one holding the repeat: the last admitted of each asks for the
  // acknowledgement, and no chunk is admitted before the previous one was confirmed.
  EXPECT_EQ(flagged, (std::vector<size_t>{999, 1998, 2498}));
  // The last record of a full chunk sees the 999 before it unconfirmed. A value of 1000 or more
  // would mean the next chunk had started too early.
  EXPECT_LT(most, 1000u);
  EXPECT_EQ(r.sink->shipped[0].text, Record(0, "id-0"));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].BlobsFetched, 1u);
  EXPECT_EQ(stats[0].EventsShipped, 2499u);
  EXPECT_EQ(stats[0].EventsRepeated, 1u);
}

TEST(Office365, UnconfirmedRecordsKeepTheirKeysOut) {
  Tenant t;
  Logs logs;
  t.blobs["/b/big"] = Blob(2500);
  t.listings = {"[" + t.Item("big", "/b/big") + "]"};
  Office365Config c = Config(t, logs);
  c.ConfirmationTimeout = std::chrono::milliseconds(300);
  // The test supplies the deduper so that it can ask the same one afterwards which keys the
  // adapter stored.
  auto dedupe = utils::NewLocalDeduper(std::chrono::hours(1), std::chrono::hours(24));
  ASSERT_TRUE(dedupe);
  c.Deduper = *dedupe;
  auto sink = std::make_unique<FakeSink>();
  // Set before New, since the adapter may begin shipping as soon as it is made.
  sink->withhold = true;
  sink->ackFirst = 400;
  FakeSink* raw = sink.get();
  auto made = Office365Adapter::New(base::Context(), std::move(sink), std::move(c));
  ASSERT_TRUE(made);
  ASSERT_TRUE(WaitFor([&] { return logs.Count(logs.warnings, "confirmation timed out") > 0; }));
  // Ids count from 0, so the 400 acknowledged records are id-0 to id-399 and id-400 is the first
  // without confirmation. Storing its key would make a later poll skip a record that may never
  // have arrived.
  EXPECT_TRUE((*dedupe)->Check(confirmedKey("id-399")));
  EXPECT_FALSE((*dedupe)->Check(confirmedKey("id-400")));
  EXPECT_FALSE((*dedupe)->Check(confirmedKey("big")));  // the blob is not done
  ASSERT_TRUE(made->first->Close());
  std::lock_guard<std::mutex> l(raw->mu);
  EXPECT_EQ(raw->shipped.size(), 1000u);  // nothing past the first chunk
}

TEST(Office365, FullWindowWarnsOncePerRecordAndGivesUp) {
  Tenant t;
  Logs logs;
  t.blobs["/b/x"] = Blob(3);
  t.listings = {"[" + t.Item("x", "/b/x") + "]"};
  Office365Config c = Config(t, logs);
  c.ConfirmationTimeout = std::chrono::milliseconds(400);
  auto sink = std::make_unique<FakeSink>();
  sink->bufferFull = true;
  auto made = Office365Adapter::New(base::Context(), std::move(sink), std::move(c));
  ASSERT_TRUE(made);
  ASSERT_TRUE(WaitFor([&] { return logs.Count(logs.warnings, "confirmation timed out") > 0; }));
  // The blob has three records but there is one warning: the adapter gives the blob up at the
  // first record and does not go on to offer the others. The hourly interval keeps a second poll
  // from adding another.
  EXPECT_EQ(logs.Count(logs.warnings, "stream falling behind"), 1u);
  EXPECT_FALSE(made->second->IsClosed());  // the adapter keeps running
  ASSERT_TRUE(made->first->Close());
}

TEST(Office365, BlobsWithoutIdsAreKnownByTheirURI) {
  Tenant t;
  Logs logs;
  t.blobs["/b/x"] = "[" + Record(1, "a") + "]";
  t.blobs["/b/z"] = "[" + Record(2, "b") + "]";
  const std::string x = t.Item("", "/b/x"), z = t.Item("", "/b/z");
  // The first blob is listed in both polls and the second only from the next one on. Both have an
  // empty content id, so keying on the id would take the new blob for the one already done.
  t.listings = {"[" + x + "]", "[" + x + "," + z + "]"};
  Office365Config c = Config(t, logs);
  c.PollInterval = std::chrono::milliseconds(50);
  Running r = Start(std::move(c));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(t.mu);
    // The count goes up when a listing is served, so 3 means the third poll has begun and the
    // blobs of the second have been dealt with.
    return t.polls >= 3;
  }));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(t.fetched, (std::vector<std::string>{"/b/x", "/b/z"}));
  EXPECT_EQ(r.sink->shipped.size(), 2u);
}

TEST(Office365, AnswersThatAreNoRecordsStayForTheNextPoll) {
  Tenant t;
  Logs logs;
  // A single object where an array is expected, although it looks like a record.
  t.blobs["/b/obj"] = R"({"Id":"x"})";
  // A million open brackets: the parser has to refuse such depth and not recurse until the stack
  // runs out.
  t.blobs["/b/deep"] = std::string(1'000'000, '[');
  t.blobs["/b/ok"] = "[" + Record(1, "a") + "]";
  // The good blob is listed last, so it is reached only if the three failures before it do not end
  // the poll.
  t.listings = {"[" + t.Item("obj", "/b/obj") + "," + t.Item("deep", "/b/deep") + "," +
                t.Item("gone", "/b/gone") + "," + t.Item("ok", "/b/ok") + "]"};
  Office365Config c = Config(t, logs);
  c.PollInterval = std::chrono::milliseconds(50);
  Running r = Start(std::move(c));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(t.mu);
    return t.polls >= 3;
  }));
  ASSERT_TRUE(r.adapter->Close());
  std::lock_guard<std::mutex> l(t.mu);
  const auto times = [&](const std::string& p) {
    return std::count(t.fetched.begin(), t.fetched.end(), p);
  };
  EXPECT_GE(times("/b/obj"), 2);  // left and fetched again
  EXPECT_GE(times("/b/deep"), 2);
  EXPECT_GE(times("/b/gone"), 2);  // gone blobs are dropped, and listed again are tried again
  EXPECT_EQ(times("/b/ok"), 1);    // done after its first shipment
  EXPECT_EQ(r.sink->shipped.size(), 1u);
}

// A refusal that repeats the request (its Authorization header, the secret escaped as JSON and
// percent-encoded) is reported without either; a blob that redirects to another origin is
// refused there and then, and nothing from the other origin is asked for or shipped.
TEST(Office365, EchoedCredentialsAreRedactedAndRedirectsStayHome) {
  TestHTTPServer elsewhere([](const TestRequest&) {
    return TestHTTPServer::Response(200, "[" + Record(1, "planted") + "]");
  });
  // The body repeats the token as sent, the secret percent-encoded, and the secret with its slash
  // escaped as JSON. Redacting the plain form alone would miss the last two.
  const std::string echo = TestHTTPServer::Response(
      403, std::string(R"({"error":"denied","request":{"headers":"Authorization: Bearer )") +
               kToken +
               R"(","form":"client_secret=app%20s3cret%2Fvalue","note":"app s3cret\/value"}})");
  const std::string away =
      TestHTTPServer::Response(302, "", {{"Location", elsewhere.URL("/b/planted")}});
  // The expected redirect text stops before the port, which differs from run to run.
  for (const auto& [path, answer, text] :
       {std::tuple{"/b/echo", echo, "403 Forbidden"},
        std::tuple{"/b/away", away, "redirect to another origin (http://127.0.0.1:"}}) {
    SCOPED_TRACE(path);
    Tenant t;
    Logs logs;
    t.raw[path] = answer;
    t.listings = {"[" + t.Item("blob", path) + "]"};
    Running r = Start(Config(t, logs));
    ASSERT_TRUE(WaitFor([&] { return logs.Count(logs.errors, path) > 0; }));
    ASSERT_TRUE(r.adapter->Close());
    EXPECT_EQ(logs.Count(logs.errors, text), 1u);
    EXPECT_TRUE(r.sink->shipped.empty());
    // Locked only after the calls to Count above, which take the same mutex.
    std::lock_guard<std::mutex> l(logs.mu);
    for (const std::vector<std::string>* lines : {&logs.errors, &logs.warnings}) {
      for (const std::string& line : *lines) {
        EXPECT_EQ(line.find("tenant-bearer-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      }
    }
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// The answer to starting a subscription is shown at debug level, and is the vendor's text as
// much as a refusal is: what it echoes of the token or the secret does not come out.
TEST(Office365, AnEchoingSubscriptionAnswerIsShownRedacted) {
  Tenant t;
  Logs logs;
  t.started = std::string(R"({"status":"enabled","webhook":{"authId":"Bearer )") + kToken +
              R"("},"note":"app%20s3cret%2Fvalue"})";
  Running r = Start(Config(t, logs));
  ASSERT_TRUE(WaitFor([&] { return logs.Count(logs.debug, "subscription created: ") > 0; }));
  ASSERT_TRUE(r.adapter->Close());
  // The line shows "status:enabled" without JSON quotes, so the answer is parsed and printed in
  // another form. Redaction has to hold for that form as well.
  EXPECT_EQ(logs.Count(logs.debug, "status:enabled"), 1u);
  std::lock_guard<std::mutex> l(logs.mu);
  for (const std::string& line : logs.debug) {
    EXPECT_EQ(line.find("tenant-bearer-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(Office365, LastingFailuresEscalateAndLeaveTheBlob) {
  Tenant t;
  Logs logs;
  t.listings = {"[" + t.Item("flaky", "/b/flaky") + "]"};
  t.statuses["/b/flaky"] = 503;
  Office365Config c = Config(t, logs);
  // The limits are staggered: retries come at most 20 ms apart, the escalation is due after 150
  // ms, and the blob is left after 400 ms. The error can therefore appear while the first round of
  // retries is still going on.
  c.RetryBaseDelay = std::chrono::milliseconds(10);
  c.RetryMaxDelay = std::chrono::milliseconds(20);
  c.FailureEscalation = std::chrono::milliseconds(150);
  c.ContentRetryLimit = std::chrono::milliseconds(400);
  c.PollInterval = std::chrono::milliseconds(50);
  Running r = Start(std::move(c));
  ASSERT_TRUE(
      WaitFor([&] { return logs.Count(logs.errors, "office365 content api failing for") > 0; }));
  ASSERT_TRUE(
      WaitFor([&] { return logs.Count(logs.warnings, "leaving blob for the next poll") > 0; }));
  EXPECT_GT(logs.Count(logs.warnings, "office365 content api failed, retrying in"), 0u);
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_TRUE(r.sink->shipped.empty());
}

// A body that breaks off after the head is a failure to read it, retried no sooner than the
// head's Retry-After asks.
TEST(Office365, ABodyThatBreaksOffIsRetriedAfterItsRetryAfter) {
  Tenant t;
  Logs logs;
  t.listings = {"[" + t.Item("cut", "/b/cut") + "]"};
  // The first chunk delivers the three bytes "[{}", and "zz" is no valid chunk size, so reading
  // fails after a good status line and header.
  t.raw["/b/cut"] =
      "HTTP/1.1 200 OK\r\nRetry-After: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n[{}\r\nzz\r\n";
  Office365Config c = Config(t, logs);
  c.RetryBaseDelay = std::chrono::milliseconds(10);
  // Shorter than the one second the header asks for. After that single wait the limit has passed,
  // so the second failure leaves the blob and the retry warning appears exactly once.
  c.ContentRetryLimit = std::chrono::milliseconds(200);
  Running r = Start(std::move(c));
  ASSERT_TRUE(WaitFor([&] { return logs.Count(logs.warnings, "leaving blob") > 0; }));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(logs.Count(logs.warnings,
                       "office365 content api failed, retrying in 1s: failed to read response "
                       "body: "),
            1u);
  EXPECT_TRUE(r.sink->shipped.empty());
}

// On a fake clock the default tunables apply: a blob answering 503 is retried for 10 minutes,
// left for later polls, and after half an hour of failure reported as persistent, while the
// test takes real milliseconds.
TEST(Office365, HoursOfFailureOnAFakeClock) {
  Tenant t;
  Logs logs;
  t.listings = {"[" + t.Item("flaky", "/b/flaky") + "]"};
  t.statuses["/b/flaky"] = 503;
  base::FakeClock clock;
  Office365Config c = Config(t, logs);
  c.PollInterval = {};  // 300 s
  c.Clock = &clock;
  const base::SysTime start = clock.Now();
  Running r = Start(std::move(c));
  base::SysTime escalated{}, leftReported{};
  // Time moves in small steps while the feed waits, slowly enough in real time that a loopback
  // request in flight never sees its deadline pass.
  for (int i = 0; i < 20000 && leftReported == base::SysTime{}; ++i) {
    // The zero time stands for "not seen yet", which keeps the time of the first report when the
    // error is logged again.
    if (escalated == base::SysTime{} && logs.Count(logs.errors, "content api failing for")) {
      escalated = clock.Now();
    }
    if (logs.Count(logs.errors, "content blob remains unprocessed despite repeated polls")) {
      leftReported = clock.Now();
    }
    // Moving the clock while nothing waits on it would use up the deadlines of work in progress.
    if (clock.Waiting() > 0) clock.Advance(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(r.adapter->Close());
  ASSERT_NE(escalated, base::SysTime{});
  ASSERT_NE(leftReported, base::SysTime{});
  EXPECT_GE(escalated - start, std::chrono::minutes(30));
  // The margin of six minutes leaves room for a pause of up to 300 s, which both the poll interval
  // and the longest back-off can reach.
  EXPECT_LT(escalated - start, std::chrono::minutes(36));
  // Left after its first 10 minutes of retries, reported 30 minutes after that.
  EXPECT_GE(leftReported - start, std::chrono::minutes(40));
  EXPECT_LT(leftReported - start, std::chrono::minutes(50));
  // The blob is still in each listing, so it must not be reported as having dropped out of it.
  EXPECT_EQ(logs.Count(logs.errors, "left the listing window"), 0u);
  EXPECT_TRUE(r.sink->shipped.empty());
}

TEST(Office365, ContentGoneAndBackoff) {
  EXPECT_TRUE(isContentGone(404, "whatever"));
  EXPECT_TRUE(isContentGone(410, ""));
  // A 400 counts as gone only with this code in its body. Other 400s are real failures, while 404
  // and 410 need no body at all.
  EXPECT_TRUE(isContentGone(400, R"({"error":{"code":"AF20051"}})"));
  EXPECT_FALSE(isContentGone(400, R"({"error":{"code":"AF10001"}})"));
  EXPECT_FALSE(isContentGone(503, ""));

  Tenant t;
  Logs logs;
  Running r = Start(Config(t, logs));
  using std::chrono::seconds;
  // The delay is random between half and the whole of its nominal value, hence the repeated draws.
  // The first attempt has a nominal 1 s and the twentieth is held at 300 s, where plain doubling
  // would give days.
  for (int i = 0; i < 50; ++i) {
    const base::Duration one = r.adapter->backoff(1, {}), twenty = r.adapter->backoff(20, {});
    EXPECT_GE(one, std::chrono::milliseconds(500));
    EXPECT_LE(one, seconds(1));
    EXPECT_GE(twenty, seconds(150));
    EXPECT_LE(twenty, seconds(300));
  }
  // A requested wait longer than the back-off is used as it is, without randomness, up to 900 s.
  // The largest duration checks that the cap is applied without overflowing.
  EXPECT_EQ(r.adapter->backoff(1, seconds(600)), seconds(600));
  EXPECT_EQ(r.adapter->backoff(1, seconds(2000)), seconds(900));
  EXPECT_EQ(r.adapter->backoff(1, base::kMaxDuration), seconds(900));
  ASSERT_TRUE(r.adapter->Close());
}

TEST(Office365, ConfigurationChecks) {
  Office365Config c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "json";
  c.Domain = "d";
  c.TenantID = "t";
  c.PublisherID = "p";
  c.ClientID = "i";
  c.ClientSecret = "s";
  EXPECT_EQ(c.Validate().error().Text(), "missing endpoint");
  c.Endpoint = "mars";
  // Compared as a prefix, since the message goes on to list the known endpoints.
  EXPECT_EQ(c.Validate().error().Text().rfind("invalid endpoint, not https or in map[dod-gov:", 0),
            0u);
  c.Endpoint = "gcc-high-gov";
  EXPECT_TRUE(c.Validate());
  c.Endpoint = "mars";
  // New is called without Validate before it and rejects the endpoint itself, in different words.
  auto made = Office365Adapter::New(base::Context(), std::make_unique<FakeSink>(), c);
  EXPECT_EQ(made.error().Text(), "not a valid api endpoint: mars");

  Tenant t;
  Logs logs;
  Office365Config commas = Config(t, logs);
  // Splitting at the commas leaves nothing but blanks. They must not count as content types, or
  // the adapter would run without collecting anything.
  commas.ContentTypes = " , ,";
  made = Office365Adapter::New(base::Context(), std::make_unique<FakeSink>(), commas);
  EXPECT_EQ(made.error().Text(), "no content types specified");
}

}  // namespace
}  // namespace vrx_o365
