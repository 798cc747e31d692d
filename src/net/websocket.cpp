#include "net/websocket.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http_headers.h"
#include "net/proxy.h"
#include "net/tls_detail.h"
#include "net/url.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// A message larger than this ends the connection instead of exhausting memory.
constexpr uint64_t kMaxMessage = 64 * 1024 * 1024;
constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr size_t kProxyResponseHead = 4096;
constexpr size_t kReadChunk = 64 * 1024;

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

std::string durationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

base::Error endError(std::string text, WsEnd end, base::ErrorKind kind = base::ErrorKind::kOther,
                     uint16_t code = 0, std::string reason = {}) {
  auto detail = std::make_shared<WsClosedDetail>();
  detail->End = end;
  detail->Code = code;
  detail->Reason = std::move(reason);
  return base::Error(std::move(text), kind).WithDetail(std::move(detail));
}

base::Error closedLocally() {
  auto detail = std::make_shared<WsClosedDetail>();
  detail->End = WsEnd::kLocal;
  return base::Error(ErrWsClosedLocally).WithDetail(std::move(detail));
}

bool containsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (HeaderNameEquals(item, token)) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

// A response head: the status code and fields. False when the text is no HTTP response.
bool parseHead(std::string_view head, int& status, HeaderList& fields) {
  size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  if (line.substr(0, 5) != "HTTP/") return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return false;
  status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  size_t pos = end == std::string_view::npos ? head.size() : end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, e == std::string_view::npos ? e : e - pos);
    pos = e == std::string_view::npos ? head.size() : e + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    fields.Add(std::string(field.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

struct WsConnection::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  std::string host;
  base::Duration writeTimeout;

  // Reading (loop thread only).
  std::string rbuf;  // unread bytes from rpos on
  size_t rpos = 0;
  std::string message;
  uint8_t messageOp = 0;
  bool inMessage = false;
  base::Duration readTimeout{0};
  SteadyTime lastFrame;
  asio::steady_timer readTimer{io}, pingTimer{io}, writeTimer{io}, closeTimer{io};
  base::Duration pingInterval{0};

  // Writing.
  std::mutex mu;
  FrameBatch control;        // queued by other threads, under mu
  bool closeQueued = false;  // under mu: no frame is queued after the close frame
  std::atomic<bool> wantPull{false};
  FrameBatch batch;  // loop thread: the write in flight
  bool writing = false, batchHasData = false, batchHasClose = false;
  std::optional<base::Error> peerClose;  // the peer's close, answered before ending

  // Life.
  Handler* handler = nullptr;
  std::thread thread;
  std::atomic<bool> started{false};
  bool ended = false;  // loop thread
  std::atomic<bool> endedFlag{false};
  std::optional<base::Error> closeWriteError;  // under mu
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex joinMu;
  void join() {
    std::lock_guard lk(joinMu);
    if (thread.joinable()) thread.join();
  }
  // Set by the loop thread itself, so that another thread asking (Abort from a timer) never
  // reads `thread` while Start is still assigning it.
  std::atomic<std::thread::id> loopId{};
  bool onLoop() const { return std::this_thread::get_id() == loopId.load(); }
  tcp::socket& socket() { return stream->next_layer(); }

  void fail(base::Error why);
  void startRead();
  void onRead(size_t n);
  bool parseFrame(bool& more);
  void handleFrame(uint8_t op, bool fin, std::string_view payload);
  void queue(uint8_t op, std::string_view payload);
  void doWrite();
  void armRead();
  void armPing();
};

void WsConnection::Impl::fail(base::Error why) {
  if (ended) return;
  ended = true;
  boost::system::error_code ec;
  readTimer.cancel();
  pingTimer.cancel();
  writeTimer.cancel();
  closeTimer.cancel();
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
  work.reset();
  endedFlag = true;
  if (handler != nullptr) handler->OnClosed(why);
}

// ---- reading ----

void WsConnection::Impl::startRead() {
  if (ended) return;
  if (rpos > 0 && rpos * 2 >= rbuf.size()) {
    rbuf.erase(0, rpos);
    rpos = 0;
  }
  size_t old = rbuf.size();
  rbuf.resize(old + kReadChunk);
  stream->async_read_some(asio::buffer(rbuf.data() + old, kReadChunk),
                          [this, old](const boost::system::error_code& ec, size_t n) {
                            rbuf.resize(old + n);
                            if (ended) return;
                            if (ec) {
                              bool eof = ec == asio::error::eof ||
                                         ec == asio::ssl::error::stream_truncated;
                              fail(endError(eof ? "websocket: connection closed by the peer "
                                                  "without a close frame"
                                                : "websocket: read: " + ec.message(),
                                            WsEnd::kRead, base::ErrorKind::kOther, 1006));
                              return;
                            }
                            onRead(n);
                          });
}

void WsConnection::Impl::onRead(size_t) {
  bool more = true;
  while (more && !ended) {
    if (!parseFrame(more)) return;
  }
  if (!ended) startRead();
}

// Takes one whole frame from rbuf when there is one; false when the connection ended.
bool WsConnection::Impl::parseFrame(bool& more) {
  more = false;
  std::string_view in(rbuf.data() + rpos, rbuf.size() - rpos);
  if (in.size() < 2) return true;
  auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
  bool fin = (b0 & 0x80) != 0;
  uint8_t op = b0 & 0x0F;
  uint64_t len = b1 & 0x7F;
  size_t h = 2;
  if (len == 126) {
    if (in.size() < 4) return true;
    len = (static_cast<uint64_t>(static_cast<unsigned char>(in[2])) << 8) |
          static_cast<unsigned char>(in[3]);
    h = 4;
  } else if (len == 127) {
    if (in.size() < 10) return true;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
    h = 10;
  }
  std::string problem;
  if ((b1 & 0x80) != 0) problem = "masked frame from the server";
  if ((b0 & 0x70) != 0) problem = "reserved bits set";
  if (op >= 8 && (!fin || len > 125)) problem = "bad control frame";
  if (len > kMaxMessage || (op < 8 && inMessage && message.size() + len > kMaxMessage)) {
    problem = "message too large";
  }
  if (!problem.empty()) {
    fail(endError("websocket: protocol error: " + problem, WsEnd::kRead, base::ErrorKind::kOther,
                  1002));
    return false;
  }
  if (in.size() < h + len) {
    rbuf.reserve(rpos + h + len);
    return true;
  }
  std::string_view payload = in.substr(h, len);
  rpos += h + len;
  lastFrame = std::chrono::steady_clock::now();
  handleFrame(op, fin, payload);
  more = !ended;
  return !ended;
}

void WsConnection::Impl::handleFrame(uint8_t op, bool fin, std::string_view payload) {
  switch (op) {
    case FrameBatch::kOpPing:
      queue(FrameBatch::kOpPong, payload);
      return;
    case FrameBatch::kOpPong:
      handler->OnPong(payload);
      return;
    case FrameBatch::kOpClose: {
      uint16_t code = 1005;
      std::string reason;
      if (payload.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1]));
        reason = std::string(payload.substr(2));
      }
      std::string text = reason.empty()
                             ? fmt::format("websocket: closed by the peer ({})", code)
                             : fmt::format("websocket: closed by the peer ({}: {})", code, reason);
      peerClose = endError(text, WsEnd::kRead, base::ErrorKind::kOther, code, reason);
      // Answer with the same code, then end once it is written (or soon regardless).
      std::string echo;
      if (code != 1005) echo = payload.substr(0, 2);
      queue(FrameBatch::kOpClose, echo);
      closeTimer.expires_after(std::chrono::seconds(1));
      closeTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) fail(*peerClose);
      });
      return;
    }
    case FrameBatch::kOpText:
    case FrameBatch::kOpBinary:
      if (inMessage) break;
      if (fin) {
        op == FrameBatch::kOpText ? handler->OnText(payload) : handler->OnBinary(payload);
        return;
      }
      inMessage = true;
      messageOp = op;
      message.assign(payload);
      return;
    case 0:
      if (!inMessage) break;
      message.append(payload);
      if (fin) {
        inMessage = false;
        std::string whole = std::move(message);
        message.clear();
        messageOp == FrameBatch::kOpText ? handler->OnText(whole) : handler->OnBinary(whole);
      }
      return;
    default:
      break;
  }
  fail(endError(fmt::format("websocket: protocol error: unexpected frame (opcode {})", op),
                WsEnd::kRead, base::ErrorKind::kOther, 1002));
}

void WsConnection::Impl::armRead() {
  if (ended || readTimeout <= base::Duration(0)) {
    readTimer.cancel();
    return;
  }
  readTimer.expires_at(lastFrame + readTimeout);
  readTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || ended || readTimeout <= base::Duration(0)) return;
    if (std::chrono::steady_clock::now() < lastFrame + readTimeout) {
      armRead();  // a frame came meanwhile
      return;
    }
    fail(endError("websocket: no frame received within " + durationText(readTimeout), WsEnd::kRead,
                  base::ErrorKind::kTimeout));
  });
}

// ---- writing ----

void WsConnection::Impl::queue(uint8_t op, std::string_view payload) {
  {
    std::lock_guard lk(mu);
    if (closeQueued) return;
    if (op == FrameBatch::kOpClose) closeQueued = true;
    control.Add(op, payload);
  }
  asio::post(io, [this] { doWrite(); });
}

void WsConnection::Impl::doWrite() {
  if (ended || writing) return;
  batch.Clear();
  bool closing = false;
  {
    std::lock_guard lk(mu);
    if (!control.Empty()) std::swap(batch, control);
    closing = closeQueued;
  }
  batchHasClose = closing && !batch.Empty();
  size_t controlFrames = batch.Frames();
  if (!closing && handler != nullptr && wantPull.exchange(false)) {
    handler->Pull(batch);
    if (ended) return;
    if (batch.Full()) wantPull = true;  // there may be more; pull again after this write
  }
  batchHasData = batch.Frames() > controlFrames;
  if (batch.Empty()) return;

  writing = true;
  writeTimer.expires_after(writeTimeout);
  writeTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || ended) return;
    fail(endError("websocket: write timed out after " + durationText(writeTimeout),
                  batchHasData ? WsEnd::kWriteData : WsEnd::kWriteControl,
                  base::ErrorKind::kTimeout));
  });
  asio::async_write(
      *stream, asio::buffer(batch.Buffer()), [this](const boost::system::error_code& ec, size_t) {
        writing = false;
        writeTimer.cancel();
        if (ended) return;
        if (ec) {
          base::Error err = endError("websocket: write: " + ec.message(),
                                     batchHasData ? WsEnd::kWriteData : WsEnd::kWriteControl);
          if (batchHasClose) {
            std::lock_guard lk(mu);
            closeWriteError = err;
          }
          fail(peerClose ? *peerClose : err);
          return;
        }
        if (batchHasClose) {
          fail(peerClose ? *peerClose : closedLocally());
          return;
        }
        doWrite();
      });
}

void WsConnection::Impl::armPing() {
  if (ended || pingInterval <= base::Duration(0)) {
    pingTimer.cancel();
    return;
  }
  pingTimer.expires_after(pingInterval);
  pingTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || ended) return;
    queue(FrameBatch::kOpPing, {});
    armPing();
  });
}

// ---- public surface ----

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  Abort();
  impl_->join();
}

void WsConnection::Start(Handler* handler) {
  Impl& im = *impl_;
  if (im.started.exchange(true)) return;
  // Held until the thread is assigned: a concurrent Abort's join waits for it.
  std::lock_guard lk(im.joinMu);
  im.handler = handler;
  im.work.emplace(im.io.get_executor());
  im.lastFrame = std::chrono::steady_clock::now();
  im.io.restart();
  asio::post(im.io, [&im] {
    im.onRead(0);  // bytes that came with the upgrade answer first
    im.doWrite();
  });
  im.thread = std::thread([&im] {
    im.loopId = std::this_thread::get_id();
    im.io.run();
  });
}

void WsConnection::Notify() {
  if (!impl_->wantPull.exchange(true)) asio::post(impl_->io, [this] { impl_->doWrite(); });
}

void WsConnection::SendText(std::string text) { impl_->queue(FrameBatch::kOpText, text); }

void WsConnection::Ping(std::string payload) {
  if (payload.size() > 125) payload.resize(125);
  impl_->queue(FrameBatch::kOpPing, payload);
}

void WsConnection::SetPingInterval(base::Duration interval) {
  asio::post(impl_->io, [this, interval] {
    impl_->pingInterval = interval;
    impl_->armPing();
  });
}

void WsConnection::SetReadTimeout(base::Duration timeout) {
  asio::post(impl_->io, [this, timeout] {
    impl_->readTimeout = timeout;
    impl_->lastFrame = std::chrono::steady_clock::now();
    impl_->armRead();
  });
}

base::Expected<void> WsConnection::Close(uint16_t code, std::string reason,
                                         base::Duration timeout) {
  Impl& im = *impl_;
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason.substr(0, 123);
  }
  im.queue(FrameBatch::kOpClose, payload);
  asio::post(im.io, [&im, timeout] {
    if (im.ended) return;
    im.closeTimer.expires_after(timeout);
    im.closeTimer.async_wait([&im, timeout](const boost::system::error_code& ec) {
      if (ec || im.ended) return;
      base::Error err = endError("websocket: close frame not sent within " + durationText(timeout),
                                 WsEnd::kLocal, base::ErrorKind::kTimeout);
      {
        std::lock_guard lk(im.mu);
        im.closeWriteError = err;
      }
      im.fail(err);
    });
  });
  if (im.started && im.onLoop()) return {};
  if (!im.started.exchange(true)) {
    // Never started: run the loop here just long enough to send the close frame.
    im.work.emplace(im.io.get_executor());
    im.io.restart();
    asio::post(im.io, [&im] { im.doWrite(); });
    im.io.run();
  } else {
    im.join();
  }
  std::lock_guard lk(im.mu);
  if (im.closeWriteError) return *im.closeWriteError;
  return {};
}

void WsConnection::Abort() {
  Impl& im = *impl_;
  if (im.endedFlag) return;
  auto abort = [&im] { im.fail(closedLocally()); };
  if (!im.started.exchange(true)) {
    abort();
    return;
  }
  if (im.onLoop()) {
    abort();
    return;
  }
  asio::post(im.io, abort);
  im.join();
}

}  // namespace net

// ---- dialling ----

namespace net {
namespace {

enum class Cut { kNone, kTimeout, kCancelled };

// Wakes the dialling thread's io_context when the context ends; may outlive the dial.
struct DialWaker {
  std::mutex mu;
  asio::io_context* io = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (io != nullptr) asio::post(*io, [] {});
  }
  // The context that the dial's current step runs on.
  void Point(asio::io_context* to) {
    std::lock_guard lk(mu);
    io = to;
  }
  void Detach() { Point(nullptr); }
};

// Runs the dial's asynchronous step until it is done. Past `deadline`, or once the context
// ends, `cancel` makes the step finish early; the result says which cut it short.
Cut awaitStep(asio::io_context& io, const base::Context& ctx, SteadyTime deadline,
              const std::function<void()>& cancel, const bool& done) {
  Cut cut = Cut::kNone;
  io.restart();
  while (!done) {
    if (cut == Cut::kNone) {
      if (ctx.Done()) {
        cut = Cut::kCancelled;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        cut = Cut::kTimeout;
      }
      if (cut != Cut::kNone) cancel();
    }
    if (cut == Cut::kNone) {
      io.run_one_until(deadline);
    } else {
      io.run_one();
    }
    if (io.stopped()) io.restart();
  }
  return cut;
}

SteadyTime later(base::Duration d) {
  if (d <= base::Duration(0)) return SteadyTime::max();
  auto now = std::chrono::steady_clock::now();
  if (d > SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

struct Dialer {
  WsConnection::Impl& im;
  DialWaker& waker;
  const base::Context& ctx;
  SteadyTime overall;
  base::Duration handshake;

  // The error of a step cut short: the context's own, or a timeout naming the limit that
  // passed (the step's own or the whole handshake's).
  base::Error cutError(Cut cut, SteadyTime deadline, base::Duration own, const std::string& what) {
    if (cut == Cut::kCancelled) {
      base::Error e = ctx.Err().value_or(base::Error(base::ErrCancelled));
      return base::Wrap(e, fmt::format("{}: {}", what, e.Text()));
    }
    base::Duration limit = deadline < overall ? own : handshake;
    return base::Error(fmt::format("{}: timed out after {}", what, durationText(limit)),
                       base::ErrorKind::kTimeout);
  }

  base::Expected<void> connect(const std::string& host, uint16_t port, SteadyTime deadline,
                               base::Duration own) {
    std::string what = fmt::format("dial tcp {}", host.find(':') != std::string::npos
                                                      ? fmt::format("[{}]:{}", host, port)
                                                      : fmt::format("{}:{}", host, port));
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
    Cut cut = Cut::kNone;
    {
      // Resolved on a context of its own: Asio gives each context that resolves a helper
      // thread for as long as the context lives, and the connection's context lives as long
      // as the connection. This one's ends here.
      asio::io_context rio;
      tcp::resolver resolver(rio);
      waker.Point(&rio);
      resolver.async_resolve(
          host, std::to_string(port),
          [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
            ec = e;
            results = std::move(r);
            done = true;
          });
      cut = awaitStep(
          rio, ctx, deadline, [&] { resolver.cancel(); }, done);
      waker.Point(&im.io);
    }
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    if (ec) return base::Errorf("{}: {}", what, ec.message());
    done = false;
    asio::async_connect(im.socket(), results,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) {
                          ec = e;
                          done = true;
                        });
    cut = awaitStep(
        im.io, ctx, deadline, [&] { im.socket().close(ec); }, done);
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    if (ec) return base::Errorf("{}: {}", what, ec.message());
    im.socket().set_option(tcp::no_delay(true), ec);
    return {};
  }

  template <class Stream>
  base::Expected<void> writeAll(Stream& s, const std::string& data, SteadyTime deadline,
                                base::Duration own, const std::string& what) {
    bool done = false;
    boost::system::error_code ec;
    asio::async_write(s, asio::buffer(data), [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    Cut cut = awaitStep(
        im.io, ctx, deadline, [&] { im.socket().close(); }, done);
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    if (ec) return base::Errorf("{}: {}", what, ec.message());
    return {};
  }

  // Reads a response head (through the blank line) of at most `limit` bytes; bytes that
  // followed it are left in `rest`.
  template <class Stream>
  base::Expected<std::string> readHead(Stream& s, size_t limit, SteadyTime deadline,
                                       base::Duration own, const std::string& what,
                                       std::string& rest) {
    std::string buf;
    bool done = false;
    boost::system::error_code ec;
    size_t n = 0;
    asio::async_read_until(s, asio::dynamic_buffer(buf, limit), "\r\n\r\n",
                           [&](const boost::system::error_code& e, size_t got) {
                             ec = e;
                             n = got;
                             done = true;
                           });
    Cut cut = awaitStep(
        im.io, ctx, deadline, [&] { im.socket().close(); }, done);
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    if (ec == asio::error::not_found) {
      return base::Errorf("{}: response head longer than {} bytes", what, limit);
    }
    if (ec) return base::Errorf("{}: {}", what, ec.message());
    rest = buf.substr(n);
    buf.resize(n);
    return buf;
  }

  base::Expected<void> tunnel(const Url& proxy, bool portRequired, const std::string& target,
                              const std::string& user, const std::string& password,
                              const WsDialOptions& o) {
    if (proxy.Host().empty() || (portRequired && proxy.PortText().empty())) {
      return base::Errorf("failed to connect to proxy: dial tcp {}: missing port in address",
                          proxy.Host());
    }
    SteadyTime dl = std::min(overall, later(o.ProxyConnectTimeout));
    if (auto r = connect(proxy.Host(), proxy.Port(), dl, o.ProxyConnectTimeout); !r) {
      return base::Wrap(r.error(), "failed to connect to proxy: " + r.error().Text());
    }
    dl = std::min(overall, later(o.ProxyReadWriteTimeout));
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (!user.empty() && !password.empty()) {
      req += "Proxy-Authorization: " + BasicCredentials(user, password) + "\r\n";
    }
    req += "\r\n";
    if (auto r = writeAll(im.socket(), req, dl, o.ProxyReadWriteTimeout, "write"); !r) {
      return base::Wrap(r.error(), "failed to send CONNECT request: " + r.error().Text());
    }
    std::string rest;
    auto head =
        readHead(im.socket(), kProxyResponseHead, dl, o.ProxyReadWriteTimeout, "read", rest);
    if (!head) {
      return base::Wrap(head.error(), "failed to read CONNECT response: " + head.error().Text());
    }
    int status = 0;
    HeaderList fields;
    if (!parseHead(*head, status, fields)) {
      return base::Error("failed to read CONNECT response: malformed HTTP response");
    }
    if (status != 200) return base::Errorf("proxy returned status {}", status).WithStatus(status);
    return {};
  }

  base::Expected<void> tls() {
    SSL* ssl = im.stream->native_handle();
    if (!detail::PrepareClientSession(ssl, im.host)) {
      return base::Error("tls: cannot name the server: " + detail::LastOpenSSLError());
    }
    bool done = false;
    boost::system::error_code ec;
    im.stream->async_handshake(asio::ssl::stream_base::client,
                               [&](const boost::system::error_code& e) {
                                 ec = e;
                                 done = true;
                               });
    Cut cut = awaitStep(
        im.io, ctx, overall, [&] { im.socket().close(); }, done);
    if (cut != Cut::kNone)
      return cutError(cut, overall, handshake, "tls: handshake with " + im.host);
    if (ec) return detail::HandshakeError(ssl, im.host, ec.message());
    return {};
  }

  base::Expected<void> upgrade(const Url& url) {
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    std::string key = base64(nonce, sizeof nonce);
    std::string target = url.Path().empty() ? "/" : url.Path();
    if (url.HasQuery()) target += "?" + url.Query();
    std::string host =
        url.Host().find(':') != std::string::npos ? "[" + url.Host() + "]" : url.Host();
    if (!url.PortText().empty()) host += ":" + url.PortText();
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        target, host, key);
    std::string what = "websocket: handshake";
    TRY(writeAll(*im.stream, req, overall, handshake, what));
    TRY_ASSIGN(std::string head,
               readHead(*im.stream, kMaxResponseHead, overall, handshake, what, im.rbuf));
    int status = 0;
    HeaderList fields;
    if (!parseHead(head, status, fields)) {
      return base::Error("websocket: bad handshake: the answer is not HTTP");
    }
    if (status != 101) {
      std::string line = head.substr(0, head.find("\r\n"));
      return base::Errorf("websocket: bad handshake: the server answered {:?}", line)
          .WithStatus(status);
    }
    if (!containsToken(fields.Get("Upgrade").value_or(""), "websocket") ||
        !containsToken(fields.Get("Connection").value_or(""), "upgrade") ||
        fields.Get("Sec-WebSocket-Accept").value_or("") != acceptKey(key)) {
      return base::Error("websocket: bad handshake: the server did not accept the upgrade");
    }
    return {};
  }
};

}  // namespace

base::Expected<std::unique_ptr<WsConnection>> WsConnection::Dial(const base::Context& ctx,
                                                                 const WsDialOptions& o) {
  auto parsed = Url::Parse(o.URL);
  if (!parsed) return base::Wrap(parsed.error(), "websocket: " + parsed.error().Text());
  const Url& url = *parsed;
  if (url.Scheme() != "wss" || url.Host().empty()) {
    return base::Error(
        fmt::format("websocket: cannot dial {:?}: a wss:// URL with a host is needed",
                    url.Redacted()),
        base::ErrorKind::kInvalid);
  }
  std::optional<Url> proxy;
  std::string user = o.ProxyUser, password = o.ProxyPassword;
  if (!o.ProxyURL.empty()) {
    auto p = Url::Parse(o.ProxyURL);
    if (!p) return base::Error("invalid proxy URL: " + p.error().Text(), base::ErrorKind::kInvalid);
    proxy = std::move(*p);
  } else if (o.ProxyFromEnvironment) {
    proxy = ProxyFromEnvironment(url);
    if (proxy && proxy->HasUserInfo()) {
      user = proxy->User();
      password = proxy->Password();
    }
  }

  auto im = std::make_unique<Impl>();
  im->host = url.Host();
  im->writeTimeout = o.WriteTimeout;
  SSL_CTX_up_ref(o.TLS.Native());  // the asio context below releases this reference
  im->ssl.emplace(o.TLS.Native());
  im->stream.emplace(im->io, *im->ssl);

  auto waker = std::make_shared<DialWaker>();
  waker->io = &im->io;
  base::Subscription sub = ctx.OnDone([waker] { waker->Wake(); });
  struct Detach {
    std::shared_ptr<DialWaker> w;
    ~Detach() { w->Detach(); }
  } detach{waker};

  SteadyTime overall = later(o.HandshakeTimeout);
  if (auto d = ctx.Deadline(); d && &ctx.GetClock() == &base::Clock::Real()) {
    overall = std::min(
        overall,
        SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(d->time_since_epoch())));
  }
  Dialer dialer{*im, *waker, ctx, overall, o.HandshakeTimeout};
  if (proxy) {
    TRY(dialer.tunnel(*proxy, !o.ProxyURL.empty(), url.HostPort(), user, password, o));
  } else {
    TRY(dialer.connect(url.Host(), url.Port(), overall, o.HandshakeTimeout));
  }
  TRY(dialer.tls());
  TRY(dialer.upgrade(url));
  im->io.restart();
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(im)));
}

}  // namespace net
