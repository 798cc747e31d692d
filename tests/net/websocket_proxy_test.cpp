// The CONNECT tunnel, against a scripted proxy (for the exact wire form) and against a real
// one, tinyproxy, started on loopback for the test with and without basic credentials.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "net/websocket.h"
#include "test_ws_server.h"

extern char** environ;

namespace net {
namespace {

using namespace std::chrono_literals;

uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool canConnect(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A tinyproxy of our own on a free loopback port; stopped (by its pid) with the object.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& basicAuth) {
    dir_ = std::filesystem::temp_directory_path() /
           ("hv-tinyproxy-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
         << "Allow 127.0.0.1\nLogFile \"" << (dir_ / "log").string() << "\"\nLogLevel Info\n";
    if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
    conf.close();
    std::string confPath = (dir_ / "tinyproxy.conf").string();
    const char* argv[] = {"tinyproxy", "-d", "-c", confPath.c_str(), nullptr};
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 100 && !canConnect(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Running() const { return pid_ > 0 && canConnect(port_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
};

class Proxy : public ::testing::Test {
 protected:
  nettest::TestCA ca;
  nettest::IssuedCert cert = ca.Issue();
  TLSClientConfig trust = *TLSClientConfig::WithExtraPEM(ca.CertPEM());
  base::Context bg;
};

TEST_F(Proxy, SendsTheConnectRequestAndClosesOnRefusal) {
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  std::string head;
  bool closedByClient = false;
  nettest::TestServer proxy({}, [&](nettest::Conn& c) {
    std::string h = c.ReadUntil("\r\n\r\n");
    c.Write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    bool eof = c.ReadUntil("\n").empty();
    std::lock_guard lk(mu);
    head = h;
    closedByClient = eof;
    served = true;
    cv.notify_all();
  });
  WsDialOptions o;
  o.URL = "wss://ingest.example.com/vrx";
  o.TLS = trust;
  o.ProxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  o.ProxyUser = "user";
  o.ProxyPassword = "pw";
  auto r = WsConnection::Dial(bg, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy returned status 407");
  EXPECT_EQ(r.error().Status(), 407);
  // The proxy's thread records what it saw once the client's close reaches it; on a loaded
  // machine that thread may not run for a while, so the wait is long and ends at once.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return served; }));
  EXPECT_EQ(head,
            "CONNECT ingest.example.com:443 HTTP/1.1\r\nHost: ingest.example.com:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
  EXPECT_TRUE(closedByClient);
}

TEST_F(Proxy, FailuresNameTheStep) {
  nettest::TestServer mute({}, [](nettest::Conn& c) { c.ReadUntil("never"); });
  struct Case {
    std::string proxyURL;
    std::string user, password;
    std::string wantPrefix;
    base::ErrorKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(freePort()), "", "",
       "failed to connect to proxy: ", base::ErrorKind::kOther},
      {"http://127.0.0.1", "", "", "failed to connect to proxy: ", base::ErrorKind::kOther},
      {"http://127.0.0.1:" + std::to_string(mute.Port()), "", "",
       "failed to read CONNECT response: ", base::ErrorKind::kTimeout},
      {"http://[::1", "", "", "invalid proxy URL: ", base::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    WsDialOptions o;
    o.URL = "wss://ingest.example.com/vrx";
    o.ProxyURL = c.proxyURL;
    o.ProxyReadWriteTimeout = 200ms;
    auto r = WsConnection::Dial(bg, o);
    ASSERT_FALSE(r) << c.proxyURL;
    EXPECT_EQ(r.error().Text().rfind(c.wantPrefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Kind(), c.kind) << r.error().Text();
  }
  mute.CutAll();
}

TEST_F(Proxy, TunnelsThroughTinyproxyWithAndWithoutCredentials) {
  nettest::TestWsServer server(cert, [](nettest::WsPeer& p) {
    nettest::WsFrame f;
    while (p.Read(f)) {
      if (f.Opcode == 1) p.Send(1, "tunnelled:" + f.Payload);
    }
  });
  Tinyproxy open("");
  Tinyproxy guarded("user secret");
  if (!open.Running() || !guarded.Running()) GTEST_SKIP() << "tinyproxy could not be started";

  struct Case {
    const Tinyproxy* proxy;
    std::string user, password;
    bool refused;
  } cases[] = {
      {&open, "", "", false},
      {&guarded, "user", "secret", false},
      {&guarded, "", "", true},
      {&guarded, "user", "", true},  // credentials go only as a pair
      {&guarded, "user", "wrong", true},
  };
  for (const Case& c : cases) {
    WsDialOptions o;
    o.URL = server.URL();
    o.TLS = trust;
    o.ProxyURL = c.proxy->URL();
    o.ProxyUser = c.user;
    o.ProxyPassword = c.password;
    auto conn = WsConnection::Dial(bg, o);
    if (c.refused) {
      // tinyproxy answers 401 or 407 depending on what was wrong with the credentials.
      ASSERT_FALSE(conn);
      int status = conn.error().Status();
      EXPECT_TRUE(status == 401 || status == 407) << conn.error().Text();
      EXPECT_EQ(conn.error().Text(), "proxy returned status " + std::to_string(status));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    struct Echo : WsConnection::Handler {
      std::promise<std::string> got;
      void OnText(std::string_view m) override { got.set_value(std::string(m)); }
      void OnClosed(const base::Error&) override {}
      void Pull(FrameBatch&) override {}
    } echo;
    auto answer = echo.got.get_future();
    (*conn)->Start(&echo);
    (*conn)->SendText("hi");
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "tunnelled:hi");
    EXPECT_TRUE((*conn)->Close(1000));
  }
}

}  // namespace
}  // namespace net
