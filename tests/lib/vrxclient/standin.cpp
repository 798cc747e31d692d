#include "standin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/compress.h"
#include "base/msgpack.h"

namespace vrxtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct StandIn::Impl {
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& o, tcp::socket s) : owner(o), stream(std::move(s), o.ssl), quiet(o.io) {}

    void Start() {
      auto self = shared_from_this();
      stream.next_layer().async_handshake(asio::ssl::stream_base::server,
                                          [self](beast::error_code ec) {
                                            if (!ec) self->accept();
                                          });
    }
    void accept() {
      auto self = shared_from_this();
      // The stream holds this callback, so it must not hold the session.
      stream.control_callback([this](ws::frame_type kind, beast::string_view) {
        if (kind == ws::frame_type::ping) ++owner.pings;
      });
      stream.async_accept([self](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lk(self->owner.mu);
          self->id = ++self->owner.connections;
          self->owner.sessions.push_back(self);
        }
        self->read();
      });
    }
    void read() {
      auto self = shared_from_this();
      stream.async_read(buf, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->handle();
        self->buf.consume(self->buf.size());
        if (!self->owner.stopReading) self->read();
      });
    }
    void handle() {
      std::string data = beast::buffers_to_string(buf.data());
      if (stream.got_text()) {
        {
          std::lock_guard lk(owner.mu);
          owner.headers.push_back(data);
          compressed = data.find("\"is_compressed\":true") != std::string::npos;
        }
        owner.cv.notify_all();
        if (!owner.opts.FirstFrame.empty()) {
          Write(owner.opts.FirstFrame);
        } else if (owner.opts.Answer) {
          Write("{\"v\":\"fl\",\"win\":" + std::to_string(owner.opts.Window) + "}");
        }
        return;
      }
      if (compressed) {
        auto plain = base::GzipDecompress(data, 64 << 20);
        if (!plain) return;
        data = std::move(*plain);
      }
      auto v = base::ParseMsgpack(data);
      if (!v || !v->is_object()) return;
      Arrived a;
      a.Record = std::move(*v);
      const auto& o = a.Record.get_object();
      a.Seq = o.at("x").to_number<uint64_t>();
      a.Flagged = o.contains("a") && o.at("a").as_bool();
      a.Connection = id;
      bool ack;
      {
        std::lock_guard lk(owner.mu);
        owner.records.push_back(a);
        ack = a.Flagged && owner.autoAck;
      }
      owner.cv.notify_all();
      lastSeq = a.Seq;
      if (ack) {
        Write("{\"v\":\"ack\",\"x\":" + std::to_string(a.Seq) + "}");
        return;
      }
      // Like the platform, records that asked for nothing are acknowledged after a short quiet.
      auto self = shared_from_this();
      quiet.expires_after(std::chrono::milliseconds(100));
      quiet.async_wait([self](beast::error_code ec) {
        if (ec) return;
        bool on;
        {
          std::lock_guard lk(self->owner.mu);
          on = self->owner.autoAck;
        }
        if (on) self->Write("{\"v\":\"ack\",\"x\":" + std::to_string(self->lastSeq) + "}");
      });
    }
    // Runs on the io thread (callers post here).
    void Write(std::string text, bool binary = false) {
      out.push_back({std::move(text), binary});
      if (out.size() == 1) flush();
    }
    void flush() {
      auto self = shared_from_this();
      stream.text(!out.front().second);
      stream.async_write(asio::buffer(out.front().first), [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->out.pop_front();
        if (!self->out.empty()) self->flush();
      });
    }

    Impl& owner;
    ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buf;
    std::deque<std::pair<std::string, bool>> out;  // frames to write, binary or not
    bool compressed = false;
    int id = 0;
    asio::steady_timer quiet;
    uint64_t lastSeq = 0;
  };

  Impl(const std::string& cert, const std::string& key, Options o)
      : opts(o), autoAck(o.AutoAck), ssl(asio::ssl::context::tls_server), acceptor(io) {
    ssl.use_certificate_chain_file(cert);
    ssl.use_private_key_file(key, asio::ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    doAccept();
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    io.stop();
    thread.join();
  }
  void doAccept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(s))->Start();
      doAccept();
    });
  }
  std::shared_ptr<Session> newest() {
    std::lock_guard lk(mu);
    return sessions.empty() ? nullptr : sessions.back();
  }

  Options opts;
  bool autoAck;
  asio::io_context io;
  asio::ssl::context ssl;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::string> headers;
  std::vector<Arrived> records;
  int connections = 0;
  std::atomic<int> pings = 0;
  std::atomic<bool> stopReading = false;
};

StandIn::StandIn(const std::string& certFile, const std::string& keyFile, Options opts)
    : impl_(std::make_unique<Impl>(certFile, keyFile, opts)) {}
StandIn::~StandIn() = default;

uint16_t StandIn::Port() const { return impl_->port; }
std::string StandIn::URL() const { return "wss://localhost:" + std::to_string(Port()) + "/vrx"; }

void StandIn::Send(const std::string& json) {
  auto s = impl_->newest();
  if (s) asio::post(impl_->io, [s, json] { s->Write(json); });
}

void StandIn::SendBinary(const std::string& bytes) {
  auto s = impl_->newest();
  if (s) asio::post(impl_->io, [s, bytes] { s->Write(bytes, true); });
}

void StandIn::StopReading() { impl_->stopReading = true; }

void StandIn::Ack(uint64_t seq) { Send("{\"v\":\"ack\",\"x\":" + std::to_string(seq) + "}"); }

void StandIn::SetAutoAck(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->autoAck = on;
}

void StandIn::Cut() {
  std::vector<std::shared_ptr<Impl::Session>> all;
  {
    std::lock_guard lk(impl_->mu);
    all.swap(impl_->sessions);
  }
  for (auto& s : all) {
    asio::post(impl_->io, [s] {
      beast::error_code ec;
      beast::get_lowest_layer(s->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s->stream).socket().close(ec);
    });
  }
}

std::vector<std::string> StandIn::Headers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->headers;
}

std::vector<Arrived> StandIn::Records() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}

int StandIn::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

int StandIn::Pings() const { return impl_->pings.load(); }

bool StandIn::WaitFor(const std::function<bool(const std::vector<Arrived>&)>& pred,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return pred(impl_->records); });
}

bool StandIn::WaitForHeaders(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->headers.size() >= n; });
}

}  // namespace vrxtest
