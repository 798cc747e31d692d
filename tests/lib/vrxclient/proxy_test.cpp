// The client through an HTTP CONNECT proxy: a real one (tinyproxy), with and without
// credentials, and a refusing one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/vrxclient/client.h"
#include "standin.h"
#include "test_server.h"
#include "test_trust.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;

// A tinyproxy on a loopback port, started as a daemon that writes its pid file; stopped by
// that pid.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, uint16_t port, const std::string& user,
            const std::string& password)
      : pidFile_(dir + "/tinyproxy-" + std::to_string(port) + ".pid") {
    // Each instance has its own files: a stopping one removes its pid file as it exits.
    const std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
      << "LogLevel Critical\nPidFile \"" << pidFile_ << "\"\n";
    if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
    f.close();
    ok_ = std::system(("tinyproxy -c " + conf).c_str()) == 0;
    for (int i = 0; i < 200 && ok_ && !std::filesystem::exists(pidFile_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // the daemon listens right after writing its pid
  }
  ~Tinyproxy() {
    std::ifstream f(pidFile_);
    long pid = 0;
    if (f >> pid && pid > 0) (void)std::system(("kill " + std::to_string(pid)).c_str());
  }
  bool Ok() const { return ok_; }

 private:
  std::string pidFile_;
  bool ok_ = false;
};

uint16_t freePort() {
  // A listener bound to port 0 and closed again leaves its port free for the proxy.
  nettest::TestServer probe({}, [](nettest::Conn&) {});
  return probe.Port();
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = &vrxtest::SharedTrust().CA;
    cert_ = &vrxtest::SharedTrust().Cert;
  }
  ClientOptions options(const vrxtest::StandIn& s) {
    ClientOptions o;
    o.Identity = {"6d3b1f3e-2c1a-4e8f-9a77-1b2c3d4e5f60", "key"};
    o.Platform = "text";
    o.DestURL = s.URL();
    o.OnWarning = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      warnings_.push_back(t);
    };
    o.OnError = [this](const base::Error& e) {
      std::lock_guard lk(mu_);
      errors_.push_back(e.Text());
    };
    return o;
  }
  static const nettest::TestCA* ca_;
  static const nettest::IssuedCert* cert_;
  std::mutex mu_;
  std::vector<std::string> warnings_, errors_;
};

const nettest::TestCA* ProxyTest::ca_ = nullptr;
const nettest::IssuedCert* ProxyTest::cert_ = nullptr;

TEST_F(ProxyTest, RecordsArriveThroughARealProxy) {
  if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  struct Case {
    std::string user, password;
    bool sendCredentials;
  };
  for (const auto& c : {Case{"", "", false}, Case{"collector", "s3cret", true},
                        Case{"collector", "s3cret", false}}) {
    const uint16_t port = freePort();
    Tinyproxy proxy(ca_->Dir(), port, c.user, c.password);
    ASSERT_TRUE(proxy.Ok());
    vrxtest::StandIn s(cert_->CertFile, cert_->KeyFile, {.Window = 100});
    auto opts = options(s);
    opts.Proxy.URL = "http://127.0.0.1:" + std::to_string(port);
    if (c.sendCredentials) {
      opts.Proxy.Username = c.user;
      opts.Proxy.Password = c.password;
    }
    auto client = NewClient(base::Context(), opts);
    if (!c.user.empty() && !c.sendCredentials) {
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().Text().find("proxy returned status 407"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(client) << client.error().Text();
    for (int i = 0; i < 1000; ++i) {
      auto m = std::make_shared<protocol::DataMessage>();
      m->TextPayload = std::to_string(i);
      ASSERT_TRUE((*client)->Ship(std::move(m), 0s));
    }
    ASSERT_TRUE((*client)->Drain(20s));
    EXPECT_EQ(s.Records().size(), 1000u);
    (void)(*client)->Close();
  }
}

TEST_F(ProxyTest, RefusedTunnelIsRetriedThenFails) {
  int connects = 0;
  std::mutex mu;
  nettest::TestServer refusing({}, [&](nettest::Conn& conn) {
    const std::string head = conn.ReadUntil("\r\n\r\n");
    {
      std::lock_guard lk(mu);
      connects += head.rfind("CONNECT localhost:", 0) == 0;
    }
    conn.Write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  vrxtest::StandIn s(cert_->CertFile, cert_->KeyFile, {});
  auto opts = options(s);
  opts.Proxy.URL = "http://127.0.0.1:" + std::to_string(refusing.Port());
  auto client = NewClient(base::Context(), opts);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Text().find("proxy returned status 407"), std::string::npos)
      << client.error().Text();
  std::lock_guard lk(mu_);
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0].rfind("Dial attempt 1 failed: ", 0), 0u);
  EXPECT_EQ(warnings_[1].rfind("Dial attempt 2 failed: ", 0), 0u);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("Dial(): ", 0), 0u);
  std::lock_guard lk2(mu);
  EXPECT_EQ(connects, 3);
}

TEST_F(ProxyTest, BadProxyURLFailsAtConnection) {
  vrxtest::StandIn s(cert_->CertFile, cert_->KeyFile, {});
  auto opts = options(s);
  opts.Proxy.URL = "no-scheme";
  auto client = NewClient(base::Context(), opts);
  ASSERT_FALSE(client);
  std::lock_guard lk(mu_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("createProxyDialer(): invalid proxy URL: ", 0), 0u) << errors_[0];
}

}  // namespace
}  // namespace vrxclient
