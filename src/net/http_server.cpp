#include "net/http_server.h"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <list>
#include <mutex>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
};

// ":8080" and "host:8080" as endpoints; an empty host means every interface.
base::Expected<std::vector<tcp::endpoint>> endpointsFor(asio::io_context& io,
                                                        const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Error(fmt::format("listen tcp {}: missing port in address", address),
                       base::ErrorKind::kInvalid);
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::vector<tcp::endpoint> out;
  boost::system::error_code ec;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (const std::exception&) {
      p = 65536;
    }
    if (p > 65535) {
      return base::Error(fmt::format("listen tcp {}: invalid port", address),
                         base::ErrorKind::kInvalid);
    }
    out.emplace_back(tcp::v6(), static_cast<uint16_t>(p));
    out.emplace_back(tcp::v4(), static_cast<uint16_t>(p));
    return out;
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", address, ec.message());
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

}  // namespace

struct HTTPServer::Impl {
  HTTPServerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::list<std::shared_ptr<Session>> sessions;  // loop thread only
  std::thread thread;
  std::once_flag stopped;
  bool stopping = false;  // loop thread: sessions are gone, late completions do nothing

  base::Expected<void> listen() {
    TRY_ASSIGN(auto endpoints, endpointsFor(io, opts.Address));
    boost::system::error_code ec;
    for (const tcp::endpoint& ep : endpoints) {
      acceptor.close(ec);
      acceptor.open(ep.protocol(), ec);
      if (ec) continue;  // no IPv6 here, say: try the next
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      // One socket for both families when listening on every interface.
      if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return {};
    }
    return base::Errorf("listen tcp {}: {}", opts.Address, ec.message());
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (stopping) return;
      if (ec) {
        accept();  // a failed accept (no file handles, say) does not end the server
        return;
      }
      auto session = std::make_shared<Session>(std::move(s));
      sessions.push_back(session);
      read(session, std::prev(sessions.end()));
      accept();
    });
  }

  using Slot = std::list<std::shared_ptr<Session>>::iterator;

  void finish(Slot slot) {
    boost::system::error_code ec;
    (*slot)->socket.close(ec);
    sessions.erase(slot);
  }

  void read(const std::shared_ptr<Session>& s, Slot slot) {
    s->request = {};
    http::async_read(s->socket, s->buffer, s->request,
                     [this, s, slot](const boost::system::error_code& ec, size_t) {
                       if (stopping) return;
                       if (ec) {
                         finish(slot);
                         return;
                       }
                       respond(s, slot);
                     });
  }

  void respond(const std::shared_ptr<Session>& s, Slot slot) {
    HTTPServerRequest req;
    req.Method = std::string(s->request.method_string());
    req.Target = std::string(s->request.target());
    for (const auto& f : s->request)
      req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.Body = std::move(s->request.body());
    HTTPServerResponse out = opts.Handler(req);

    s->response = {};
    s->response.version(s->request.version());
    s->response.result(static_cast<unsigned>(out.Status));
    for (const auto& [name, value] : out.Headers) s->response.insert(name, value);
    s->response.body() = std::move(out.Body);
    s->response.keep_alive(s->request.keep_alive());
    s->response.prepare_payload();
    http::async_write(s->socket, s->response,
                      [this, s, slot](const boost::system::error_code& ec, size_t) {
                        if (stopping) return;
                        if (ec) {
                          if (opts.OnWriteError) opts.OnWriteError(base::Error(ec.message()));
                          finish(slot);
                          return;
                        }
                        if (!s->response.keep_alive()) {
                          boost::system::error_code ignored;
                          s->socket.shutdown(tcp::socket::shutdown_send, ignored);
                          finish(slot);
                          return;
                        }
                        read(s, slot);
                      });
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Expected<std::unique_ptr<HTTPServer>> HTTPServer::Start(HTTPServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  TRY(impl->listen());
  Impl* im = impl.get();
  im->accept();
  im->thread = std::thread([im] { im->io.run(); });
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

HTTPServer::~HTTPServer() { Stop(); }

uint16_t HTTPServer::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HTTPServer::Stop() {
  Impl* im = impl_.get();
  std::call_once(im->stopped, [im] {
    asio::post(im->io, [im] {
      im->stopping = true;
      boost::system::error_code ec;
      im->acceptor.close(ec);
      for (auto& s : im->sessions) s->socket.close(ec);
      im->sessions.clear();
    });
    im->thread.join();
  });
}

}  // namespace net
