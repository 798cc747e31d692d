#include "net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_pki.h"

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::string data;

  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  bool Wait(const std::string& what, long times = 1) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s,
                       [&] { return std::count(log.begin(), log.end(), what) >= times; });
  }
};

class Recorder final : public StreamHandler {
 public:
  explicit Recorder(Events& e) : e_(e) {}
  void OnHandshakeFailed(const base::Error& err) override {
    e_.add(err.Is(base::ErrorKind::kTimeout) ? "handshake timeout" : "handshake failed");
  }
  void OnData(std::string_view b) override {
    {
      std::lock_guard<std::mutex> lock(e_.mu);
      e_.data.append(b);
    }
    e_.add("data");
  }
  void OnEnd(const std::optional<base::Error>& err) override { e_.add(err ? "failed" : "end"); }

 private:
  Events& e_;
};

StreamListenerOptions options(Events& e) {
  StreamListenerOptions o;
  o.Address = "127.0.0.1:0";
  o.Threads = 2;
  o.Accept = [&e](const Endpoint&) { return std::make_unique<Recorder>(e); };
  o.OnStopped = [&e](const std::optional<base::Error>& err) {
    e.add(err ? "stopped: " + err->Text() : "stopped");
  };
  return o;
}

TEST(StreamListener, ASilentHandshakeTimesOutAndStarvesNoOne) {
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue();
  Events e;
  StreamListenerOptions o = options(e);
  o.TLS = *TLSServerConfig::FromFiles(cert.CertFile, cert.KeyFile);
  o.HandshakeTimeout = 300ms;
  auto l = StreamListener::Listen(std::move(o));
  ASSERT_TRUE(l) << l.error().Text();
  (*l)->Start();
  asio::io_context io;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->LocalAddr().Port);
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 4; ++i) silent.emplace_back(io).connect(to);  // more than the threads
  // A plain peer at the TLS port: refused at once while the silent ones still wait.
  tcp::socket plain(io);
  plain.connect(to);
  asio::write(plain, asio::buffer(std::string("not a handshake\n")));
  ASSERT_TRUE(e.Wait("handshake failed"));
  {
    std::lock_guard<std::mutex> lock(e.mu);
    EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "handshake timeout"), 0);
  }
  ASSERT_TRUE(e.Wait("handshake timeout", 4));
  ASSERT_TRUE((*l)->Close());
  std::lock_guard<std::mutex> lock(e.mu);
  EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "handshake timeout"), 4);
  EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "end"), 5);
  EXPECT_EQ(std::count(e.log.begin(), e.log.end(), "stopped"), 1);
}

TEST(StreamListener, CloseEndsOpenConnectionsAndRefusedOnesAreClosed) {
  Events e;
  StreamListenerOptions o = options(e);
  int offered = 0;
  o.Accept = [&](const Endpoint& peer) -> std::unique_ptr<StreamHandler> {
    EXPECT_EQ(peer.IP.String(), "127.0.0.1");
    if (offered++ == 0) return nullptr;
    return std::make_unique<Recorder>(e);
  };
  auto l = StreamListener::Listen(std::move(o));
  ASSERT_TRUE(l);
  (*l)->Start();
  asio::io_context io;
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->LocalAddr().Port);
  tcp::socket refused(io), kept(io);
  refused.connect(to);
  char c;
  boost::system::error_code ec;
  refused.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  kept.connect(to);
  asio::write(kept, asio::buffer(std::string("hello")));
  ASSERT_TRUE(e.Wait("data"));
  ASSERT_TRUE((*l)->Close());
  kept.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  std::lock_guard<std::mutex> lock(e.mu);
  EXPECT_EQ(e.data, "hello");
  // Accepting and the connections end independently.
  std::vector<std::string> events = e.log;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"data", "end", "stopped"}));
}

// Bursts of every size, with quiet between them, so that reads move between the small buffer
// and the full one and back: every byte arrives once, in order, over TCP and TLS alike.
TEST(StreamListener, BurstsOfAnySizeArriveWholeAndInOrder) {
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue();
  for (const bool tls : {false, true}) {
    Events e;
    StreamListenerOptions o = options(e);
    if (tls) o.TLS = *TLSServerConfig::FromFiles(cert.CertFile, cert.KeyFile);
    o.ReadSize = 4096;
    auto l = StreamListener::Listen(std::move(o));
    ASSERT_TRUE(l) << l.error().Text();
    (*l)->Start();
    asio::io_context io;
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->LocalAddr().Port);
    asio::ssl::context sslCtx(asio::ssl::context::tls_client);
    sslCtx.load_verify_file(ca.CertFile());
    asio::ssl::stream<tcp::socket> s(io, sslCtx);
    s.next_layer().connect(to);
    if (tls) s.handshake(asio::ssl::stream_base::client);
    std::string sent;
    size_t n = 0;
    for (const size_t size : {1, 511, 512, 513, 4096, 100000, 3, 512, 70000, 1}) {
      std::string burst(size, '\0');
      for (char& c : burst) c = static_cast<char>('a' + n++ % 26);
      if (tls) {
        asio::write(s, asio::buffer(burst));
      } else {
        asio::write(s.next_layer(), asio::buffer(burst));
      }
      sent += burst;
      std::unique_lock<std::mutex> lock(e.mu);
      ASSERT_TRUE(e.cv.wait_for(lock, 10s, [&] { return e.data.size() >= sent.size(); }))
          << (tls ? "tls " : "tcp ") << size;
    }
    ASSERT_TRUE((*l)->Close());
    std::lock_guard<std::mutex> lock(e.mu);
    EXPECT_TRUE(e.data == sent) << (tls ? "tls" : "tcp");
  }
}

TEST(StreamListener, ListenFailures) {
  Events e;
  for (const char* addr : {"::1:514", "127.0.0.1", "256.0.0.1:0"}) {
    StreamListenerOptions o = options(e);
    o.Address = addr;
    EXPECT_FALSE(StreamListener::Listen(std::move(o))) << addr;
  }
  StreamListenerOptions first = options(e);
  auto l = StreamListener::Listen(std::move(first));
  ASSERT_TRUE(l);
  StreamListenerOptions second = options(e);
  second.Address = "127.0.0.1:" + std::to_string((*l)->LocalAddr().Port);
  auto busy = StreamListener::Listen(std::move(second));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos);
}

TEST(DatagramListener, EachDatagramInOrder) {
  Events e;
  DatagramListenerOptions o;
  o.Address = ":0";  // every IPv4 and IPv6 address
  std::vector<std::string> got;
  o.OnDatagram = [&](const Endpoint& from, std::string_view b) {
    EXPECT_TRUE(from.IP.Unmap().Is4());
    std::lock_guard<std::mutex> lock(e.mu);
    got.emplace_back(b);
    e.cv.notify_all();
  };
  o.OnStopped = [&](const std::optional<base::Error>& err) { e.add(err ? "failed" : "stopped"); };
  auto l = DatagramListener::Listen(std::move(o));
  ASSERT_TRUE(l) << l.error().Text();
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->LocalAddr().Port);
  s.send_to(asio::buffer(std::string("before start")), to);  // waits in the socket's buffer
  (*l)->Start();
  for (int i = 0; i < 20; ++i) s.send_to(asio::buffer(std::to_string(i)), to);
  {
    std::unique_lock<std::mutex> lock(e.mu);
    ASSERT_TRUE(e.cv.wait_for(lock, 10s, [&] { return got.size() == 21; }));
    EXPECT_EQ(got.front(), "before start");
    EXPECT_EQ(got.back(), "19");
  }
  ASSERT_TRUE((*l)->Close());
  EXPECT_TRUE(e.Wait("stopped"));
}

// A datagram that the socket had already taken in when Close began is handed over, not lost.
TEST(DatagramListener, ADatagramReceivedAsCloseBeginsIsDelivered) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool release = false;
  DatagramListenerOptions o;
  o.Address = "127.0.0.1:0";
  o.OnDatagram = [&](const Endpoint&, std::string_view b) {
    std::unique_lock<std::mutex> lock(mu);
    got.emplace_back(b);
    cv.notify_all();
    if (got.size() == 1) cv.wait(lock, [&] { return release; });
  };
  auto l = DatagramListener::Listen(std::move(o));
  ASSERT_TRUE(l) << l.error().Text();
  (*l)->Start();
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->LocalAddr().Port);
  s.send_to(asio::buffer(std::string("first")), to);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 1; }));
  }
  // Queued in the socket while the handler is busy; read at once when the handler returns,
  // which is after Close has begun.
  s.send_to(asio::buffer(std::string("second")), to);
  std::thread closer([&] { (void)(*l)->Close(); });
  std::this_thread::sleep_for(200ms);  // lets Close mark the listener as stopping
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  closer.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace net
