#include "net/listener.h"

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr base::Duration kFirstPause = std::chrono::milliseconds(5);
constexpr base::Duration kMaxPause = std::chrono::seconds(1);

base::Duration nextPause(base::Duration last) {
  return last.count() == 0 ? kFirstPause : std::min(last * 2, kMaxPause);
}

template <class AsioEndpoint>
Endpoint toEndpoint(const AsioEndpoint& ep) {
  Endpoint out;
  out.Port = ep.port();
  const asio::ip::address a = ep.address();
  if (a.is_v4()) {
    out.IP = IPAddr::V4(a.to_v4().to_bytes());
  } else {
    const asio::ip::address_v6 v6 = a.to_v6();
    std::string zone;
    if (v6.scope_id() != 0) zone = std::to_string(v6.scope_id());
    out.IP = IPAddr::V6(v6.to_bytes(), std::move(zone));
  }
  return out;
}

struct HostPort {
  std::string Host;
  std::string Port;
};

// "host:port", "[v6]:port" or ":port"; a bare IPv6 literal has too many colons to split.
base::Expected<HostPort> splitHostPort(std::string_view network, const std::string& address) {
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("listen {} {}: address {}: {}", network, address, address, why),
                       base::ErrorKind::kInvalid);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.Host.size() >= 2 && hp.Host.front() == '[' && hp.Host.back() == ']') {
    hp.Host = hp.Host.substr(1, hp.Host.size() - 2);
  } else if (hp.Host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return hp;
}

// The endpoint to bind: every address (IPv6 and, through it, IPv4) for an empty host, else the
// first address the host resolves to.
template <class Protocol>
base::Expected<typename Protocol::endpoint> resolveListen(asio::io_context& io,
                                                          std::string_view network,
                                                          const std::string& address) {
  TRY_ASSIGN(HostPort hp, splitHostPort(network, address));
  typename Protocol::resolver resolver(io);
  error_code ec;
  auto results =
      resolver.resolve(hp.Host.empty() ? "::" : hp.Host, hp.Port,
                       Protocol::resolver::passive | Protocol::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return base::Errorf("listen {} {}: {}", network, address, ec ? ec.message() : "no addresses");
  }
  return results.begin()->endpoint();
}

// Opens and binds a socket or acceptor; for an empty host it falls back to IPv4 where the
// system has no IPv6.
template <class Socket, class Endpoint_>
base::Expected<void> openAndBind(Socket& s, Endpoint_ ep, bool anyHost, std::string_view network,
                                 const std::string& address) {
  error_code ec;
  s.open(ep.protocol(), ec);
  if (ec && anyHost) {
    ep = Endpoint_(Endpoint_().protocol().v4(), ep.port());
    ec.clear();
    s.open(ep.protocol(), ec);
  }
  if (!ec && ep.address().is_v6() && anyHost) s.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // On Windows this option would let another process take the port over.
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) s.bind(ep, ec);
  if (ec) return base::Errorf("listen {} {}: bind: {}", network, address, ec.message());
  return {};
}

// Failures of accept that concern one connection or a passing shortage, not the listener.
bool isPassingAcceptError(const error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::network_down ||
         ec == e::network_unreachable || ec == e::host_unreachable || ec == e::timed_out ||
         ec == e::try_again || ec == e::would_block ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category());
}

bool isPassingReceiveError(const error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_reset || ec == e::connection_refused || ec == e::message_size ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::try_again ||
         ec == e::would_block || ec == e::network_unreachable || ec == e::host_unreachable;
}

bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

int threadsFor(int wanted) {
  if (wanted > 0) return wanted;
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw, 2, 8);
}

}  // namespace

// ---- TCP and TLS ----

struct Conn;

// One event loop and the thread that runs it. A connection stays on the loop it was accepted
// onto, so its reads never hop between threads: a read that completes on a loop shared by
// several threads wakes another one to run the handler, and that wake-up and the records'
// cache lines moving with it cost more than the handler itself on a busy connection.
struct Loop {
  asio::io_context io{1};
  // Keeps the thread in io.run() while nothing is pending (after a fatal accept failure with
  // no connection open), so that the close that Close posts still runs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

struct StreamListener::Impl : std::enable_shared_from_this<StreamListener::Impl> {
  explicit Impl(int threads) : loops(makeLoops(threads)) {}
  static std::vector<std::unique_ptr<Loop>> makeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }

  StreamListenerOptions opts;
  std::vector<std::unique_ptr<Loop>> loops;  // accepting runs on the first
  tcp::acceptor acceptor{loops.front()->io};
  asio::steady_timer retryTimer{loops.front()->io};
  size_t nextLoop = 0;  // accepting's own: the loop of the next connection
  std::optional<ssl::context> tls;
  Endpoint local;
  bool started = false;  // under mu
  base::Duration pause{0};

  std::mutex mu;
  bool stopping = false;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::once_flag closeOnce;
  std::atomic<bool> stoppedReported{false};

  asio::io_context& acceptIO() { return loops.front()->io; }
  void startAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void stopped(const std::optional<base::Error>& err) {
    if (!stoppedReported.exchange(true) && opts.OnStopped) opts.OnStopped(err);
  }
  void forget(Conn* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<StreamListener::Impl> l, tcp::socket s, std::unique_ptr<StreamHandler> h)
      : owner(std::move(l)),
        socket(std::move(s)),
        timer(socket.get_executor()),
        handler(std::move(h)) {
    if (owner->tls) stream.emplace(socket, *owner->tls);
  }

  std::shared_ptr<StreamListener::Impl> owner;
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> stream;
  asio::steady_timer timer;
  std::unique_ptr<StreamHandler> handler;
  // Reads go to `small` until one fills it, then to a buffer of the full read size, which goes
  // back once a read would have fitted in `small` again. Thousands of idle connections then hold
  // half a KiB each rather than a page of every full buffer that the allocator had touched.
  static constexpr std::size_t kSmallRead = 512;
  char small[kSmallRead];
  std::unique_ptr<char[]> big;
  bool ended = false;
  bool timedOut = false;
  // Closed by the listener's Close: whatever the pending operation then reports (Windows
  // does not always say "aborted") is the end, not a failure.
  bool closing = false;

  // The connection's loop, which runs every call for it.
  auto loop() { return socket.get_executor(); }

  void start() {
    if (!stream) return read();
    timer.expires_after(owner->opts.HandshakeTimeout);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->ended) return;
      self->timedOut = true;
      error_code ignored;
      self->socket.close(ignored);
    });
    stream->async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
          self->timer.cancel();
          if (self->ended) return;
          if (!ec) return self->read();
          if (self->timedOut) {
            self->handler->OnHandshakeFailed(base::Error("i/o timeout", base::ErrorKind::kTimeout));
          } else if (!isEndOfStream(ec) && !self->closing && ec != asio::error::operation_aborted) {
            self->handler->OnHandshakeFailed(base::Error(ec.message()));
          }
          self->finish(std::nullopt);
        });
  }

  void read() {
    char* const into = big ? big.get() : small;
    const std::size_t size =
        big ? owner->opts.ReadSize : std::min(kSmallRead, owner->opts.ReadSize);
    auto onRead = [self = shared_from_this(), into, size](const error_code& ec, size_t n) {
      if (self->ended) return;
      if (ec) {
        if (isEndOfStream(ec) || ec == asio::error::operation_aborted || self->closing) {
          return self->finish(std::nullopt);
        }
        return self->finish(base::Error(ec.message()));
      }
      self->handler->OnData(std::string_view(into, n));
      if (self->ended) return;
      if (!self->big && n == size && self->owner->opts.ReadSize > size) {
        self->big.reset(new char[self->owner->opts.ReadSize]);
      } else if (self->big && n < kSmallRead) {
        self->big.reset();
      }
      self->read();
    };
    const auto buffer = asio::buffer(into, size);
    if (stream) {
      stream->async_read_some(buffer, std::move(onRead));
    } else {
      socket.async_read_some(buffer, std::move(onRead));
    }
  }

  // On the connection's loop: by the listener's Close.
  void shut() {
    if (ended) return;
    closing = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void finish(const std::optional<base::Error>& err) {
    ended = true;
    timer.cancel();
    handler->OnEnd(err);
    error_code ignored;
    socket.close(ignored);
    owner->forget(this);
  }
};

void StreamListener::Impl::startAccept() {
  // Connections are dealt round the loops in turn.
  asio::io_context& io = loops[nextLoop]->io;
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor.async_accept(io, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void StreamListener::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return stopped(std::nullopt);
  }
  if (ec) {
    if (ec == asio::error::operation_aborted) return stopped(std::nullopt);
    base::Error err(fmt::format("accept tcp {}: {}", local.String(), ec.message()));
    if (!isPassingAcceptError(ec)) return stopped(err);
    pause = nextPause(pause);
    if (opts.OnAcceptRetry) opts.OnAcceptRetry(err, pause);
    retryTimer.expires_after(pause);
    retryTimer.async_wait([self = shared_from_this()](const error_code& wec) {
      if (wec) return self->stopped(std::nullopt);
      self->startAccept();
    });
    return;
  }
  pause = base::Duration(0);
  error_code pec;
  const tcp::endpoint peer = socket.remote_endpoint(pec);
  std::unique_ptr<StreamHandler> h;
  if (!pec) h = opts.Accept(toEndpoint(peer));
  if (h) {
    auto c = std::make_shared<Conn>(shared_from_this(), std::move(socket), std::move(h));
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!stopping) {
        conns.emplace(c.get(), c);
        admitted = true;
      }
    }
    if (admitted) {
      asio::post(c->loop(), [c] { c->start(); });
    } else {
      asio::post(c->loop(), [c] { c->finish(std::nullopt); });
    }
  } else {
    error_code ignored;
    socket.close(ignored);
  }
  startAccept();
}

base::Expected<std::unique_ptr<StreamListener>> StreamListener::Listen(StreamListenerOptions opts) {
  auto im = std::make_shared<Impl>(threadsFor(opts.Threads));
  im->opts = std::move(opts);
  if (im->opts.TLS) {
    SSL_CTX_up_ref(im->opts.TLS->Native());  // the asio context releases this reference
    im->tls.emplace(im->opts.TLS->Native());
  }
  const std::string& address = im->opts.Address;
  TRY_ASSIGN(tcp::endpoint ep, resolveListen<tcp>(im->acceptIO(), "tcp", address));
  const bool anyHost = splitHostPort("tcp", address)->Host.empty();
  TRY(openAndBind(im->acceptor, ep, anyHost, "tcp", address));
  error_code ec;
  im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", address, ec.message());
  im->local = toEndpoint(im->acceptor.local_endpoint(ec));
  return std::unique_ptr<StreamListener>(new StreamListener(std::move(im)));
}

void StreamListener::Start() {
  std::shared_ptr<Impl> im = impl_;
  std::lock_guard<std::mutex> lock(im->mu);
  if (im->stopping || im->started) return;
  im->started = true;
  asio::post(im->acceptIO(), [im] { im->startAccept(); });
  for (auto& l : im->loops) {
    l->work.emplace(l->io.get_executor());
    l->thread = std::thread([im, loop = l.get()] { loop->io.run(); });
  }
}

StreamListener::~StreamListener() { (void)Close(); }

Endpoint StreamListener::LocalAddr() const { return impl_->local; }

base::Expected<void> StreamListener::Close() {
  std::shared_ptr<Impl> im = impl_;
  std::call_once(im->closeOnce, [&] {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard<std::mutex> lock(im->mu);
      im->stopping = true;
      for (auto& [raw, weak] : im->conns) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    asio::post(im->acceptIO(), [im] {
      error_code ec;
      im->retryTimer.cancel();
      im->acceptor.close(ec);
      im->stopped(std::nullopt);
    });
    for (auto& c : open) asio::post(c->loop(), [c] { c->shut(); });
    open.clear();
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(im->mu);
      started = im->started;
      for (auto& l : im->loops) l->work.reset();
    }
    for (auto& l : im->loops) {
      if (!started) l->io.run();  // never started: runs the close posted above
      if (l->thread.joinable()) l->thread.join();
    }
  });
  return {};
}

// ---- UDP ----

struct DatagramListener::Impl : std::enable_shared_from_this<DatagramListener::Impl> {
  DatagramListenerOptions opts;
  asio::io_context io;
  udp::socket socket{io};
  asio::steady_timer retryTimer{io};
  udp::endpoint from;
  std::unique_ptr<char[]> buf;
  Endpoint local;
  std::thread thread;
  base::Duration pause{0};
  std::atomic<bool> stopping{false};
  bool stoppedReported = false;  // loop thread
  std::once_flag closeOnce;
  std::mutex startMu;

  void stopped(const std::optional<base::Error>& err) {
    if (stoppedReported) return;
    stoppedReported = true;
    error_code ignored;
    socket.close(ignored);
    if (opts.OnStopped) opts.OnStopped(err);
  }

  void receive() {
    socket.async_receive_from(
        asio::buffer(buf.get(), opts.MaxDatagram), from,
        [self = shared_from_this()](const error_code& ec, size_t n) {
          if (!ec) {
            // A datagram already received is delivered even when Close has begun: Close waits
            // for it, so it is shipped before the client drains. The close posted by Close
            // shuts the socket, so the next receive ends the loop.
            self->pause = base::Duration(0);
            self->opts.OnDatagram(toEndpoint(self->from), std::string_view(self->buf.get(), n));
            return self->receive();
          }
          if (self->stopping.load() || ec == asio::error::operation_aborted) {
            return self->stopped(std::nullopt);
          }
          base::Error err(fmt::format("read udp {}: {}", self->local.String(), ec.message()));
          if (!isPassingReceiveError(ec)) return self->stopped(err);
          self->pause = nextPause(self->pause);
          if (self->opts.OnReceiveRetry) self->opts.OnReceiveRetry(err, self->pause);
          self->retryTimer.expires_after(self->pause);
          self->retryTimer.async_wait([self](const error_code& wec) {
            if (wec || self->stopping.load()) return self->stopped(std::nullopt);
            self->receive();
          });
        });
  }
};

base::Expected<std::unique_ptr<DatagramListener>> DatagramListener::Listen(
    DatagramListenerOptions opts) {
  auto im = std::make_shared<Impl>();
  im->opts = std::move(opts);
  im->buf.reset(new char[im->opts.MaxDatagram]);
  const std::string& address = im->opts.Address;
  TRY_ASSIGN(udp::endpoint ep, resolveListen<udp>(im->io, "udp", address));
  const bool anyHost = splitHostPort("udp", address)->Host.empty();
  TRY(openAndBind(im->socket, ep, anyHost, "udp", address));
  error_code ec;
  im->socket.set_option(
      asio::socket_base::receive_buffer_size(static_cast<int>(im->opts.ReceiveBuffer)), ec);
  im->local = toEndpoint(im->socket.local_endpoint(ec));
  return std::unique_ptr<DatagramListener>(new DatagramListener(std::move(im)));
}

void DatagramListener::Start() {
  std::shared_ptr<Impl> im = impl_;
  std::lock_guard<std::mutex> lock(im->startMu);
  if (im->stopping.load() || im->thread.joinable()) return;
  asio::post(im->io, [im] { im->receive(); });
  im->thread = std::thread([im] { im->io.run(); });
}

DatagramListener::~DatagramListener() { (void)Close(); }

Endpoint DatagramListener::LocalAddr() const { return impl_->local; }

base::Expected<void> DatagramListener::Close() {
  std::shared_ptr<Impl> im = impl_;
  std::call_once(im->closeOnce, [&] {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(im->startMu);
      im->stopping.store(true);
      thread.swap(im->thread);
    }
    asio::post(im->io, [im] {
      im->retryTimer.cancel();
      error_code ignored;
      im->socket.cancel(ignored);
      if (!im->stoppedReported) im->stopped(std::nullopt);
    });
    // The thread may have left io.run() already, after a failure that ended receiving; the
    // close posted above then runs here, and with it the handlers that hold this Impl.
    if (thread.joinable()) thread.join();
    im->io.restart();
    im->io.run();
  });
  return {};
}

}  // namespace net
