#include "test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <list>

namespace nettest {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

template <class Stream>
class StreamConn : public Conn {
 public:
  template <class... Args>
  explicit StreamConn(Args&&... args) : s(std::forward<Args>(args)...) {}
  std::string ReadUntil(const std::string& delim) override {
    boost::system::error_code ec;
    size_t n = asio::read_until(s, buf, delim, ec);
    if (ec) return "";
    std::string out(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    return out;
  }
  std::string ReadExactly(size_t n) override {
    boost::system::error_code ec;
    if (buf.size() < n) asio::read(s, buf, asio::transfer_exactly(n - buf.size()), ec);
    size_t take = std::min(n, buf.size());
    std::string out(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + take);
    buf.consume(take);
    return out;
  }
  bool Write(const std::string& bytes) override {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return !ec;
  }
  void Close() override {
    // Wakes a read blocked on another thread. On Linux a shutdown does, and the owning thread
    // closes the socket when it is done with it; Windows ends such a read only when the
    // socket is closed.
    boost::system::error_code ec;
#ifdef _WIN32
    lowest().close(ec);
#else
    lowest().shutdown(tcp::socket::shutdown_both, ec);
#endif
  }
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return s;
    } else {
      return s.next_layer();
    }
  }
  bool PeerCertified() const override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return false;
    } else {
      X509* peer = SSL_get1_peer_certificate(const_cast<Stream&>(s).native_handle());
      X509_free(peer);
      return peer != nullptr;
    }
  }
  bool UpdateKeys() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return false;
    } else {
      return SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1;
    }
  }
  Stream s;
  asio::streambuf buf;
};

using TLSConn = StreamConn<asio::ssl::stream<tcp::socket>>;
using PlainConn = StreamConn<tcp::socket>;

}  // namespace

struct TestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::function<void(Conn&)> serve;
  std::thread acceptThread;
  std::mutex mu;
  std::list<std::thread> threads;
  std::vector<Conn*> open;
  bool stopping = false;
};

TestServer::TestServer(Options opts, std::function<void(Conn&)> serve)
    : impl_(std::make_unique<Impl>()) {
  impl_->serve = std::move(serve);
  if (opts.TLS != nullptr) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(opts.TLS->CertFile);
    impl_->ssl->use_private_key_file(opts.TLS->KeyFile, asio::ssl::context::pem);
    if (!opts.ClientCAFile.empty()) {
      impl_->ssl->load_verify_file(opts.ClientCAFile);
      impl_->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(impl_->io);
      impl_->acceptor.accept(sock, ec);
      if (ec) return;
      std::lock_guard lk(impl_->mu);
      if (impl_->stopping) return;
      ++accepted_;
      impl_->threads.emplace_back([this, sock = std::move(sock)]() mutable {
        std::unique_ptr<Conn> conn;
        if (impl_->ssl) {
          auto c = std::make_unique<TLSConn>(std::move(sock), *impl_->ssl);
          boost::system::error_code hec;
          c->s.handshake(asio::ssl::stream_base::server, hec);
          if (hec) return;
          conn = std::move(c);
        } else {
          conn = std::make_unique<PlainConn>(std::move(sock));
        }
        {
          std::lock_guard lk2(impl_->mu);
          if (impl_->stopping) return;
          impl_->open.push_back(conn.get());
        }
        impl_->serve(*conn);
        std::lock_guard lk2(impl_->mu);
        std::erase(impl_->open, conn.get());
      });
    }
  });
}

void TestServer::CutAll() {
  std::lock_guard lk(impl_->mu);
  for (Conn* c : impl_->open) c->Close();
}

TestServer::~TestServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (Conn* c : impl_->open) c->Close();
  }
  // Closing a listener does not wake an accept blocked on another thread, and shutting it
  // down does so only on Linux; a connection wakes it everywhere, and the loop then sees the
  // end.
  {
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  impl_->acceptThread.join();
  for (auto& t : impl_->threads) t.join();
}

bool ReadRequest(Conn& c, TestRequest& out) {
  std::string head = c.ReadUntil("\r\n\r\n");
  if (head.empty()) return false;
  out = TestRequest();
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t a = line.find(' '), b = line.rfind(' ');
  out.Method = line.substr(0, a);
  out.Target = line.substr(a + 1, b - a - 1);
  size_t pos = lineEnd + 2;
  size_t length = 0;
  bool chunked = false;
  while (pos < head.size() - 2) {
    size_t end = head.find("\r\n", pos);
    std::string field = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (net::HeaderNameEquals(name, "Content-Length")) length = std::stoul(value);
    if (net::HeaderNameEquals(name, "Transfer-Encoding") && value == "chunked") chunked = true;
    out.Headers.Add(name, value);
  }
  if (!chunked) {
    if (length > 0) out.Body = c.ReadExactly(length);
    return true;
  }
  // Chunk sizes in hex, each chunk followed by CRLF; a size of 0 and a blank line end it.
  for (;;) {
    std::string sizeLine = c.ReadUntil("\r\n");
    if (sizeLine.empty()) return false;
    const size_t n = std::stoul(sizeLine, nullptr, 16);
    if (n == 0) {
      while (c.ReadUntil("\r\n").size() > 2) {
      }  // trailer fields, if any
      return true;
    }
    out.Body += c.ReadExactly(n);
    c.ReadExactly(2);
  }
}

TestHTTPServer::TestHTTPServer(Handler handler, const IssuedCert* tls)
    : handler_(std::move(handler)), tls_(tls != nullptr) {
  server_ = std::make_unique<TestServer>(TestServer::Options{tls, ""}, [this](Conn& c) {
    TestRequest req;
    while (ReadRequest(c, req)) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      std::string resp = handler_(req);
      if (resp.empty() || !c.Write(resp)) return;
    }
  });
}

std::string TestHTTPServer::URL(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", Port(), path);
}

std::vector<TestRequest> TestHTTPServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::string TestHTTPServer::Response(
    int status, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& reason) {
  std::string phrase = reason == "-" ? std::string(net::StatusText(status)) : reason;
  std::string out = phrase.empty() ? fmt::format("HTTP/1.1 {}\r\n", status)
                                   : fmt::format("HTTP/1.1 {} {}\r\n", status, phrase);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  return out + body;
}

}  // namespace nettest
