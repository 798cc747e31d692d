/*
 * Runs the syslog receiver on real loopback sockets, over TCP, UDP and TLS, with a sink that
 * records its calls in place of the client. A test starts a Receiver, sends bytes to the port it
 * was given, waits until the sink or the log shows the effect, and closes the adapter before it
 * compares the final lists. Connections are handled apart from the test's thread, so the sink and
 * the logs are locked and offer waits with a limit of 10 s. The last test checks configuration
 * limits without a socket.
 */
#include "adapters/local/syslog/syslog_adapter.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_pki.h"

namespace vrx_syslog {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Records every call in order; can hold Ship calls until BeginDrain.
class TestSink final : public utils::Sink {
 public:
  // Set this before the sink is handed to the adapter; Ship reads it from then on.
  bool BlockShips = false;

  // A held Ship first counts itself, so that WaitBlocked can see it, and then sleeps with the
  // mutex released, which lets BeginDrain in. Once draining it is refused with ErrClientClosed and
  // leaves no "ship" event. A message is thus recorded only if it was accepted before the drain.
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (BlockShips) {
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return draining_; });
    }
    if (draining_) return base::Error(vrxclient::ErrClientClosed);
    events_.push_back("ship " + msg->TextPayload);
    texts_.push_back(msg->TextPayload);
    cv_.notify_all();
    return {};
  }
  // Wakes the Ships that are being held; they then find the sink draining and return.
  void BeginDrain() override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("begin drain");
    draining_ = true;
    cv_.notify_all();
  }
  base::Expected<void> Drain(base::Duration) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("drain");
    draining_ = true;
    return {};
  }
  // The empty result means that nothing was left unacknowledged.
  vrxclient::CloseResult Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("close");
    return {};
  }
  // Returns at once if n messages are already there, and false after 10 s without them.
  bool WaitTexts(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return texts_.size() >= n; });
  }
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_ >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_, texts_;
  bool draining_ = false;
  int blocked_ = 0;
};

// Collects the three kinds of log lines under one mutex. Callers name the list they mean by
// reference, but its content is read only inside Wait and Copy, under the lock.
struct Logs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> debug, warnings, errors;

  void add(std::vector<std::string>& to, const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    to.push_back(s);
    cv.notify_all();
  }
  // Waits until a line of `which` contains `part`.
  bool Wait(std::vector<std::string>& which, const std::string& part) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& l : which) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Copy(std::vector<std::string>& which) {
    std::lock_guard<std::mutex> lock(mu);
    return which;
  }
};

// The logs are declared before the adapter and so outlive it, since its callbacks write to them.
// `sink` is borrowed from the adapter and remains usable after Close, until the Receiver is
// destroyed; after a failed Start it must not be touched.
struct Receiver {
  Logs logs;
  TestSink* sink = nullptr;
  std::unique_ptr<utils::VRXClient> adapter;
  std::shared_ptr<base::Signal> stopped;
  net::Endpoint local;

  base::Expected<void> Start(SyslogConfig conf, bool blockShips = false,
                             const base::Context& ctx = base::Context()) {
    // Stays on loopback unless a test names an interface. The tests that start a receiver set no
    // port, so the system picks a free one, which is why they connect to `local` and not to a
    // configured number.
    conf.Iface = conf.Iface.empty() ? "127.0.0.1" : conf.Iface;
    conf.ClientOptions.DebugLog = [this](const std::string& s) { logs.add(logs.debug, s); };
    conf.ClientOptions.OnWarning = [this](const std::string& s) { logs.add(logs.warnings, s); };
    conf.ClientOptions.OnError = [this](const base::Error& e) { logs.add(logs.errors, e.Text()); };
    auto s = std::make_unique<TestSink>();
    s->BlockShips = blockShips;
    sink = s.get();
    // On failure this returns the error and leaves `adapter` null, which the destructor allows
    // for.
    TRY_ASSIGN(StartedSyslog started, newSyslogAdapter(ctx, std::move(s), std::move(conf)));
    adapter = std::move(started.Started.Adapter);
    stopped = std::move(started.Started.Stopped);
    local = started.Local;
    return {};
  }
  // Also runs after a test has closed the adapter itself, so Close has to bear a second call. It
  // matters when an ASSERT leaves the test early.
  ~Receiver() {
    if (adapter) (void)adapter->Close();
  }
};

tcp::endpoint loopback(const net::Endpoint& e) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.Port);
}

// Reads until the receiver closes the connection; true when it did within the limit.
bool closedByPeer(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  // Blocks until a byte, the end of the stream or an error arrives. A byte counts as "not closed".
  s.read_some(asio::buffer(&c, 1), ec);
  // A reset is a normal way to be closed here: TCP sends one when the receiver closes with input
  // still unread, as with a refused sender.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(SyslogReceiver, TCPShipsEveryMessageInOrder) {
  Receiver r;
  ASSERT_TRUE(r.Start(SyslogConfig{}));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(r.local));
  // Mixes both framings on one connection. "<2>octet counted" is 16 bytes and "<4>x\r\n" is 6; the
  // counted message loses its CR LF, while the lines "<3>c" and "<5>y" keep their CR. The lone
  // line feed after "<3>c" yields nothing.
  const std::string stream = "<1>a\n16 <2>octet counted<3>c\r\n\n6 <4>x\r\n<5>y\r\n";
  for (char c : stream) asio::write(s, asio::buffer(&c, 1));  // one byte per read at worst
  // Never gets its line feed, so it must not show up among the five texts when the peer leaves.
  asio::write(s, asio::buffer(std::string("<6>unterminated")));
  ASSERT_TRUE(r.sink->WaitTexts(5));
  s.close();
  ASSERT_TRUE(r.logs.Wait(r.logs.debug, "leaving"));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.sink->Texts(),
            (std::vector<std::string>{"<1>a", "<2>octet counted", "<3>c\r", "<4>x", "<5>y\r"}));
  auto debug = r.logs.Copy(r.logs.debug);
  auto has = [&](const std::string& prefix) {
    return std::any_of(debug.begin(), debug.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // The log shows the configured port 0, not the one the system chose.
  EXPECT_TRUE(has("listening for connections on 127.0.0.1:0"));
  EXPECT_TRUE(has("handling new connection from 127.0.0.1:"));
  EXPECT_TRUE(has("connection from 127.0.0.1:"));
  EXPECT_TRUE(has("stopped listening for connections on 127.0.0.1:0"));
  // Two messages on this connection were octet-counted, but the framing is noted once.
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& l) {
                            return l.find("uses octet-counted framing (RFC 6587)") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(r.stopped->IsClosed());
  EXPECT_EQ(r.sink->Events().back(), "close");
}

TEST(SyslogReceiver, UDPShipsEachDatagramWhole) {
  Receiver r;
  SyslogConfig conf;
  conf.IsUDP = true;
  conf.MutualTLSCert = "";
  ASSERT_TRUE(r.Start(conf));
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), r.local.Port);
  // Datagrams are not split or trimmed: the empty one yields no message, and the next keeps both
  // of its line feeds. Hence two texts from three sends.
  s.send_to(asio::buffer(std::string()), to);
  s.send_to(asio::buffer(std::string("<1>one\n<2>two\n")), to);
  s.send_to(asio::buffer(std::string(40000, 'u')), to);
  ASSERT_TRUE(r.sink->WaitTexts(2));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.sink->Texts(),
            (std::vector<std::string>{"<1>one\n<2>two\n", std::string(40000, 'u')}));
  EXPECT_TRUE(r.logs.Wait(r.logs.debug, "stopped listening for datagrams on 127.0.0.1:0"));
  EXPECT_TRUE(r.logs.Copy(r.logs.warnings).empty());
}

TEST(SyslogReceiver, RefusesHalfMadeOrMisplacedTLSSettings) {
  nettest::TestCA ca;
  nettest::IssuedCert server = ca.Issue();
  struct Case {
    const char* name;
    bool udp;
    std::string cert, key, mutual;
    std::string want;
  };
  // The files in use are real ones, so each row is wrong in a single respect. The UDP rows expect
  // the transport complaint although a lone key or lone authorities would also break the pairing
  // rules. The load errors end with the library's reason, so only the beginning is compared.
  const std::vector<Case> cases = {
      {"udp with a key", true, "", server.KeyFile, "", "ssl cannot be enabled for udp"},
      {"udp with client authorities", true, "", "", ca.CertFile(), "ssl cannot be enabled for udp"},
      {"cert without key", false, server.CertFile, "", "",
       "ssl_key is required when ssl_cert is set"},
      {"key without cert", false, "", server.KeyFile, "",
       "ssl_cert is required when ssl_key is set"},
      {"authorities without TLS", false, "", "", ca.CertFile(),
       "mutual_tls_cert requires ssl_cert and ssl_key"},
      {"missing certificate file", false, ca.Dir() + "/none.pem", server.KeyFile, "",
       "error loading certificate with cert path '" + ca.Dir() + "/none.pem' and key path '" +
           server.KeyFile + "': "},
      {"missing authorities file", false, server.CertFile, server.KeyFile, ca.Dir() + "/none.pem",
       "error loading mutual TLS certificate with path '" + ca.Dir() + "/none.pem': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    SyslogConfig conf;
    conf.IsUDP = c.udp;
    conf.SSLCert = c.cert;
    conf.SSLKey = c.key;
    conf.MutualTLSCert = c.mutual;
    auto started = r.Start(conf);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text().substr(0, c.want.size()), c.want);
  }
}

// A TLS client on a blocking socket; `cert` empty sends no certificate.
struct TLSPeer {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  // Optional because it can be built only after the certificates are loaded: a TLS stream takes
  // its settings from the context when it is created.
  std::optional<asio::ssl::stream<tcp::socket>> stream;

  TLSPeer(const std::string& caFile, const nettest::IssuedCert* cert) {
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    if (cert) {
      ctx.use_certificate_chain_file(cert->CertFile);
      ctx.use_private_key_file(cert->KeyFile, asio::ssl::context::pem);
    }
    stream.emplace(io, ctx);
  }
  // False when the handshake or the first exchange fails.
  bool Send(const net::Endpoint& to, const std::string& bytes) {
    boost::system::error_code ec;
    // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
    stream->next_layer().connect(loopback(to), ec);
    if (!ec) stream->handshake(asio::ssl::stream_base::client, ec);
    if (!ec) asio::write(*stream, asio::buffer(bytes), ec);
    if (!ec) {
      // TLS 1.3 reports a refused client certificate only on the next read.
      stream->next_layer().non_blocking(false);
    }
    return !ec;
  }
};

TEST(SyslogReceiver, MutualTLSAdmitsOnlyClientsOfTheAuthority) {
  nettest::TestCA ca, foreign("foreign authority");
  // Both clients trust the server's authority, so the handshake can fail only over the certificate
  // that the client shows, or does not show.
  nettest::IssuedCert server = ca.Issue(), client = ca.Issue(), stranger = foreign.Issue();
  Receiver r;
  SyslogConfig conf;
  conf.SSLCert = server.CertFile;
  conf.SSLKey = server.KeyFile;
  conf.MutualTLSCert = ca.CertFile();
  ASSERT_TRUE(r.Start(conf));

  {
    TLSPeer none(ca.CertFile(), nullptr);
    (void)none.Send(r.local, "<1>no certificate\n");
    // The result of Send is ignored, because under TLS 1.3 the client can finish its part before
    // the server refuses it. The receiver's warning is the reliable sign.
    ASSERT_TRUE(r.logs.Wait(r.logs.warnings, "tls handshake with 127.0.0.1:"));
  }
  {
    TLSPeer wrong(ca.CertFile(), &stranger);
    (void)wrong.Send(r.local, "<1>foreign certificate\n");
  }
  TLSPeer good(ca.CertFile(), &client);
  // "<2>octet framed" is 15 bytes, so it is complete without a line feed.
  ASSERT_TRUE(good.Send(r.local, "<1>trusted\n15 <2>octet framed"));
  ASSERT_TRUE(r.sink->WaitTexts(2));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.sink->Texts(), (std::vector<std::string>{"<1>trusted", "<2>octet framed"}));
  auto warnings = r.logs.Copy(r.logs.warnings);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("tls handshake with") == 0; }),
            2)
      << ::testing::PrintToString(warnings);
}

// Megabytes written at once arrive in full reads, in and out of the larger buffer, with messages
// cut at every read's end; each is shipped whole and in order, in the clear and over TLS.
TEST(SyslogReceiver, ABulkStreamShipsEveryMessageWholeAndInOrder) {
  nettest::TestCA ca;
  nettest::IssuedCert server = ca.Issue();
  std::string stream;
  std::vector<std::string> want;
  // Builds at least 3 MiB. Every third message is octet-counted, starting with "7 <0>aaaa" for i =
  // 0. Every 50th draws its length from a range of 90000 instead of 400: i = 50 gives 4 + 395950 %
  // 90000 = 35954 letters. All stay far below the default maximum of 1 MiB, so nothing may be
  // discarded.
  for (int i = 0; stream.size() < (3 << 20); ++i) {
    // Lengths from a few bytes to more than one read, some octet-counted.
    const size_t len = 4 + (static_cast<size_t>(i) * 7919) % (i % 50 == 0 ? 90000 : 400);
    std::string msg = "<" + std::to_string(i % 192) + ">";
    msg += std::string(len, static_cast<char>('a' + i % 26));
    stream += i % 3 == 0 ? std::to_string(msg.size()) + " " + msg : msg + "\n";
    want.push_back(std::move(msg));
  }
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Receiver r;
    SyslogConfig conf;
    if (tls) {
      conf.SSLCert = server.CertFile;
      conf.SSLKey = server.KeyFile;
    }
    ASSERT_TRUE(r.Start(conf));
    asio::io_context io;
    tcp::socket plain(io);
    TLSPeer peer(ca.CertFile(), nullptr);
    if (tls) {
      ASSERT_TRUE(peer.Send(r.local, stream));
    } else {
      plain.connect(loopback(r.local));
      asio::write(plain, asio::buffer(stream));
    }
    ASSERT_TRUE(r.sink->WaitTexts(want.size()));
    ASSERT_TRUE(r.adapter->Close());
    const std::vector<std::string> got = r.sink->Texts();
    // Asserted before the loop, which indexes both lists by the expected size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "message " << i;
    EXPECT_TRUE(r.logs.Copy(r.logs.warnings).empty());
  }
}

TEST(SyslogReceiver, PlainPeerAtATLSPortIsRefusedAndAClosedOneIsQuiet) {
  nettest::TestCA ca;
  nettest::IssuedCert server = ca.Issue();
  Receiver r;
  SyslogConfig conf;
  conf.SSLCert = server.CertFile;
  conf.SSLKey = server.KeyFile;
  ASSERT_TRUE(r.Start(conf));
  asio::io_context io;
  {
    // Connects and leaves without a byte, as a port check does. That ends the handshake too, but
    // must show up in the debug log alone.
    tcp::socket quiet(io);
    quiet.connect(loopback(r.local));
  }
  // Waits for the first connection to be over, so that the single warning counted below belongs to
  // the plain text peer.
  ASSERT_TRUE(r.logs.Wait(r.logs.debug, "leaving"));
  tcp::socket plain(io);
  plain.connect(loopback(r.local));
  asio::write(plain, asio::buffer(std::string("<1>clear text\n")));
  EXPECT_TRUE(closedByPeer(plain));
  ASSERT_TRUE(r.logs.Wait(r.logs.warnings, "tls handshake with"));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.logs.Copy(r.logs.warnings).size(), 1u);
  EXPECT_TRUE(r.sink->Texts().empty());
}

TEST(SyslogReceiver, DeniedSourcesAndDropPatternsAreCountedAndReportedAtClose) {
  Receiver r;
  SyslogConfig conf;
  conf.DeniedSources = {"127.0.0.0/8"};
  conf.DropPatterns = {"debug$"};
  ASSERT_TRUE(r.Start(conf));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(r.local));
  asio::write(s, asio::buffer(std::string("<1>refused\n")));
  // The sender is refused by its address before any line is looked at, so the report has one
  // connection and no lines.
  EXPECT_TRUE(closedByPeer(s));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_TRUE(r.sink->Texts().empty());
  auto debug = r.logs.Copy(r.logs.debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "syslog filter active: 0 allowed sources, 1 denied sources, 1 drop patterns"),
            debug.end());
  auto warnings = r.logs.Copy(r.logs.warnings);
  ASSERT_EQ(warnings.size(), 1u);
  // This test runs on the real clock, so the elapsed time in the middle of the text varies and the
  // parts around it are compared separately.
  EXPECT_EQ(warnings[0].rfind("syslog filter dropped 1 connections, 0 datagrams and 0 lines in "
                              "the last ",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("(top senders: 127.0.0.1=1)"), std::string::npos) << warnings[0];
}

TEST(SyslogReceiver, DropsAreSummedUpEveryFiveMinutes) {
  // The clock and the context are declared before the Receiver, so they outlive the adapter that
  // uses them.
  base::FakeClock clock;
  base::Context ctx(clock);
  Receiver r;
  SyslogConfig conf;
  conf.AllowedSources = {"10.0.0.0/8"};
  ASSERT_TRUE(r.Start(conf, false, ctx));
  asio::io_context io;
  for (int i = 0; i < 2; ++i) {
    tcp::socket s(io);
    s.connect(loopback(r.local));
    // Waits for the refusal, so that both connections have been dealt with before the clock moves.
    EXPECT_TRUE(closedByPeer(s));
  }
  // One second short of the five-minute period nothing may be written; the next second completes
  // it.
  clock.Advance(299s);
  EXPECT_TRUE(r.logs.Copy(r.logs.warnings).empty());
  clock.Advance(1s);
  ASSERT_TRUE(r.logs.Wait(r.logs.warnings, "syslog filter dropped"));
  clock.Advance(300s);  // a period without drops writes nothing
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.logs.Copy(r.logs.warnings),
            std::vector<std::string>{"syslog filter dropped 2 connections, 0 datagrams and 0 "
                                     "lines in the last 5m0s (top senders: 127.0.0.1=2)"});
}

TEST(SyslogReceiver, DropPatternsKeepMessagesFromTheSink) {
  Receiver r;
  SyslogConfig conf;
  conf.DropPatterns = {"debug$"};
  ASSERT_TRUE(r.Start(conf));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(r.local));
  // The first line reaches the filter with its CR, and "debug$" has to match all the same. The
  // second line shows that the connection lives on after a drop.
  asio::write(s, asio::buffer(std::string("<7>noisy debug\r\n<1>kept\n")));
  ASSERT_TRUE(r.sink->WaitTexts(1));
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_EQ(r.sink->Texts(), std::vector<std::string>{"<1>kept"});
  auto warnings = r.logs.Copy(r.logs.warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("0 connections, 0 datagrams and 1 lines"), std::string::npos);
}

TEST(SyslogReceiver, CloseShipsWhatWasReadBeforeDraining) {
  Receiver r;
  ASSERT_TRUE(r.Start(SyslogConfig{}));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(r.local));
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "<1>m" + std::to_string(i) + "\n";
  asio::write(s, asio::buffer(batch));
  // Close starts as soon as the first message is shipped, while others may still be on their way
  // through the receiver.
  ASSERT_TRUE(r.sink->WaitTexts(1));
  ASSERT_TRUE(r.adapter->Close());
  // The connection was closed by Close, and nothing read was left behind.
  EXPECT_TRUE(closedByPeer(s));
  auto events = r.sink->Events();
  auto drain = std::find(events.begin(), events.end(), "drain");
  ASSERT_NE(drain, events.end());
  EXPECT_EQ(std::count_if(drain, events.end(),
                          [](const std::string& e) { return e.rfind("ship", 0) == 0; }),
            0);
  // The sink refuses messages once it is draining, so a full count of 200 is the proof that the
  // drain came after the last of them.
  EXPECT_EQ(r.sink->Texts().size(), 200u);
}

TEST(SyslogReceiver, AFullWindowHoldsTheSenderAndCloseStillEnds) {
  Receiver r;
  ASSERT_TRUE(r.Start(SyslogConfig{}, /*blockShips=*/true));
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(r.local));
  asio::write(s, asio::buffer(std::string("<1>waits\n")));
  // Makes sure that the Ship is already being held when Close begins; otherwise Close might find
  // nothing to wait for.
  ASSERT_TRUE(r.sink->WaitBlocked(1));
  // Close's watchdog tells the client to drain after 10 seconds, which releases the Ship.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.adapter->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // No "ship" comes before it: the held message was refused when the drain released it.
  EXPECT_EQ(r.sink->Events().front(), "begin drain");
  EXPECT_TRUE(r.logs.Copy(r.logs.errors).empty());  // "client closed" is silent
}

TEST(SyslogConfigTest, ValidateAndLimits) {
  SyslogConfig c;
  c.ClientOptions.Identity.Oid = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10";
  c.ClientOptions.Identity.InstallationKey = "k";
  c.ClientOptions.Platform = "text";
  // The identity and the platform are filled in, so the port is the first thing found missing.
  // Validate also checks the filter lists, as the host name below shows.
  auto v = c.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "missing port");
  c.Port = 514;
  c.AllowedSources = {"host.example"};
  ASSERT_FALSE(c.Validate());
  c.AllowedSources = {"10.0.0.0/8"};
  EXPECT_TRUE(c.Validate()) << c.Validate().error().Text();

  // Unset means 1 MiB. A value beyond the signed 32-bit range is cut to 2^31 - 1 and not wrapped,
  // and a small one is taken as it is.
  EXPECT_EQ(MaxMessageSize(SyslogConfig{}), 1 << 20);
  c.MaxMessageSize = 5000000000ULL;
  EXPECT_EQ(MaxMessageSize(c), 2147483647);
  c.MaxMessageSize = 100;
  EXPECT_EQ(MaxMessageSize(c), 100);
}

}  // namespace
}  // namespace vrx_syslog
