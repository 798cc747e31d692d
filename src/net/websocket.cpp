#include "net/websocket.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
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

// The ends of a connection's TLS session that face the socket: what the session writes is
// appended to `out`, and it reads what the socket brought, from `in` at `inPos`.
struct CipherBuffers {
  std::string out;
  std::string in;
  size_t inPos = 0;
  // Where the session's last record began in its own write buffer (never read through).
  const char* recordAt = nullptr;
};

int cipherWrite(BIO* bio, const char* data, int n) {
  auto* c = static_cast<CipherBuffers*>(BIO_get_data(bio));
  c->recordAt = data;
  c->out.append(data, static_cast<size_t>(n));
  return n;
}

// The session copies each record's plain text into its write buffer, just after the record's
// header (5 bytes, 13 with an explicit nonce). A large copy whose destination lies less than
// 64 bytes after its source, counted modulo 4 KiB, ran some thirty times slower here
// (bench/copy_alias_bench: 16 KiB at 1.6 GB/s against 47 or more, copied with `rep movsb`),
// and a batch's buffer and the session's write buffer both tend to begin on a page: with the
// two 8 bytes apart that one copy took a fifth of the loop thread in the file race. True when
// plain text at `from` would meet that.
bool copyAliases(const char* recordAt, const char* from) {
  if (recordAt == nullptr) return false;
  const auto d =
      (reinterpret_cast<uintptr_t>(recordAt) - reinterpret_cast<uintptr_t>(from)) & uintptr_t{4095};
  return d < 64 || d >= 4096 - 16;
}

int cipherRead(BIO* bio, char* data, int n) {
  auto* c = static_cast<CipherBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t have = c->in.size() - c->inPos;
  if (have == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t take = std::min(have, static_cast<size_t>(n));
  std::memcpy(data, c->in.data() + c->inPos, take);
  c->inPos += take;
  if (c->inPos == c->in.size()) {
    c->in.clear();
    c->inPos = 0;
  }
  return static_cast<int>(take);
}

long cipherCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int cipherCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// One method table for the process; OpenSSL keeps no state in it.
const BIO_METHOD* cipherMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "websocket cipher");
    BIO_meth_set_write(m, cipherWrite);
    BIO_meth_set_read(m, cipherRead);
    BIO_meth_set_ctrl(m, cipherCtrl);
    BIO_meth_set_create(m, cipherCreate);
    return m;
  }();
  return method;
}

// The error code of a failed TLS call, told as the socket layer tells its own. The thread's
// error queue must have been cleared before the call, or an older error would be taken for it.
boost::system::error_code tlsErrorCode(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return asio::ssl::error::stream_truncated;
  return {static_cast<int>(err), asio::error::get_ssl_category()};
}

}  // namespace

struct WsConnection::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  // The TLS session runs over buffers of ours rather than the socket: a gathered batch is
  // encrypted into `cipher.out` as Pull fills it (the batch's drain) and goes out in one
  // socket write, and the socket's waits, timeouts and cancellation stay Asio's own on every
  // system. A single large record is encrypted a write's worth at a time, each going out
  // before the next, so its ciphertext never stands beside it whole.
  CipherBuffers cipher;
  SSL* ssl = nullptr;
  std::string sending;  // ciphertext of the socket write in flight
  size_t plainAt = 0;   // how much of `batch` is encrypted
  bool sockWriting = false;
  std::string host;
  base::Duration writeTimeout;

  // Reading (loop thread only).
  std::string rbuf;    // unread bytes from rpos on
  std::string sockIn;  // the socket read in flight
  size_t rpos = 0;
  std::string message;
  uint8_t messageOp = 0;
  bool inMessage = false;
  base::Duration readTimeout{0};
  bool perMessage = false;  // the read limit runs per data message, not per frame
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
  // Encrypts the batch's slices as Pull fills it; a failure waits in drainFailed until Pull
  // has returned, and what follows it is not encrypted.
  FrameBatch::Drain drain = [this](std::string_view slice) { encryptSlice(slice); };
  boost::system::error_code drainFailed;
  std::optional<base::Error> peerClose;  // the peer's close, answered before ending
  bool answerClose = true;

  // Life.
  Handler* handler = nullptr;
  std::thread thread;
  std::atomic<bool> started{false};
  bool ended = false;  // loop thread
  std::atomic<bool> endedFlag{false};
  std::optional<base::Error> closeWriteError;  // under mu
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // The socket as other threads may cut it: Abort shuts it down from its own thread, so the
  // peer sees the end at once even while a callback holds the loop; the loop thread closes it
  // (and so frees the descriptor) only under this lock.
  std::mutex sockMu;
  bool sockClosed = false;
  std::atomic<bool> aborting{false};  // set by Abort from another thread before it cuts
  // Not yet a socket: -1 on POSIX, INVALID_SOCKET on Windows, whose handle type is a class.
  tcp::socket::native_handle_type nativeSock = static_cast<tcp::socket::native_handle_type>(-1);
  void cutSocket() {
    std::lock_guard lk(sockMu);
    // 2 is SHUT_RDWR and SD_BOTH alike.
    if (!sockClosed) ::shutdown(nativeSock, 2);
  }

  std::mutex joinMu;
  void join() {
    std::lock_guard lk(joinMu);
    if (thread.joinable()) thread.join();
  }
  // Set by the loop thread itself, so that another thread asking (Abort from a timer) never
  // reads `thread` while Start is still assigning it.
  std::atomic<std::thread::id> loopId{};
  bool onLoop() const { return std::this_thread::get_id() == loopId.load(); }
  tcp::socket& socket() { return sock; }
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  void fail(base::Error why);
  void startRead();
  // Takes the plain text of what the socket brought into rbuf; the error that ends reading, if
  // any (asio::error::eof for the peer's close_notify).
  boost::system::error_code decrypt();
  // Handles the frames read so far, then reads on, or ends the connection with `failed`.
  void readDone(boost::system::error_code failed);
  bool parseFrame(bool& more);
  void handleFrame(uint8_t op, bool fin, std::string_view payload);
  void queue(uint8_t op, std::string_view payload);
  void doWrite();
  // Encrypts the next slice of `batch`; false when that failed and ended the connection.
  bool encryptNext();
  void encryptSlice(std::string_view slice);
  boost::system::error_code encrypt(std::string_view plain);
  std::unique_ptr<char[]> stage;  // plain text moved out of the way of an aliasing copy
  // Starts a socket write of the ciphertext waiting, unless one is in flight; a batch's write
  // is done when nothing waits after the socket write that took its last bytes.
  void pump();
  void writeFailed(const boost::system::error_code& ec);
  void armRead();
  void armPing();
};

void WsConnection::Impl::fail(base::Error why) {
  if (ended) return;
  ended = true;
  // The socket cut by Abort may end a read before Abort's own end runs: the end is still ours.
  if (aborting.load()) why = closedLocally();
  boost::system::error_code ec;
  readTimer.cancel();
  pingTimer.cancel();
  writeTimer.cancel();
  closeTimer.cancel();
  {
    std::lock_guard lk(sockMu);
    sockClosed = true;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  work.reset();
  endedFlag = true;
  if (handler != nullptr) handler->OnClosed(why);
}

// ---- reading ----

void WsConnection::Impl::startRead() {
  if (ended) return;
  sockIn.resize(kReadChunk);
  sock.async_read_some(asio::buffer(sockIn), [this](const boost::system::error_code& ec, size_t n) {
    if (ended) return;
    boost::system::error_code failed = ec;
    if (!ec) {
      cipher.in.append(sockIn.data(), n);
      failed = decrypt();
    } else if (ec == asio::error::eof) {
      failed = asio::ssl::error::stream_truncated;
    }
    readDone(failed);
  });
}

void WsConnection::Impl::readDone(boost::system::error_code failed) {
  bool more = true;
  while (more && !ended) {
    if (!parseFrame(more)) return;
  }
  if (ended) return;
  if (!failed) {
    startRead();
    return;
  }
  // A peer may drop the connection once its close frame is out, without waiting for the
  // answer: the end is then the close it sent.
  if (peerClose) {
    fail(*peerClose);
    return;
  }
  bool eof = failed == asio::error::eof || failed == asio::ssl::error::stream_truncated;
  fail(endError(eof ? "websocket: connection closed by the peer without a close frame"
                    : "websocket: read: " + failed.message(),
                WsEnd::kRead, base::ErrorKind::kOther, 1006));
}

boost::system::error_code WsConnection::Impl::decrypt() {
  boost::system::error_code ec;
  for (;;) {
    if (rpos > 0 && rpos * 2 >= rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
    size_t old = rbuf.size();
    rbuf.resize(old + kReadChunk);
    ERR_clear_error();
    int r = SSL_read(ssl, rbuf.data() + old, static_cast<int>(kReadChunk));
    rbuf.resize(old + static_cast<size_t>(std::max(r, 0)));
    if (r > 0) continue;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) ec = tlsErrorCode(ssl, r);
    break;
  }
  // Reading can make the session answer (a key update, an alert).
  if (!cipher.out.empty() && !ended) pump();
  return ec;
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
  if (!perMessage) lastFrame = std::chrono::steady_clock::now();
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
      if (!answerClose) {
        fail(*peerClose);
        return;
      }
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
        if (perMessage) lastFrame = std::chrono::steady_clock::now();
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
        if (perMessage) lastFrame = std::chrono::steady_clock::now();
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
    // Set only around Pull: `control`, which the swap above exchanges with `batch`, is filled
    // by other threads and must never drain.
    batch.SetDrain(&drain);
    handler->Pull(batch);
    batch.SetDrain(nullptr);
    if (ended) return;
    if (batch.Full()) wantPull = true;  // there may be more; pull again after this write
  }
  batchHasData = batch.Frames() > controlFrames;
  if (batch.Empty()) return;
  if (drainFailed) {
    writing = true;  // the write of this batch is what failed
    writeFailed(std::exchange(drainFailed, {}));
    return;
  }

  writing = true;
  writeTimer.expires_after(writeTimeout);
  writeTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || ended) return;
    fail(endError("websocket: write timed out after " + durationText(writeTimeout),
                  batchHasData ? WsEnd::kWriteData : WsEnd::kWriteControl,
                  base::ErrorKind::kTimeout));
  });
  plainAt = 0;
  if (encryptNext()) pump();
}

boost::system::error_code WsConnection::Impl::encrypt(std::string_view plain) {
  const char* from = plain.data();
  if (copyAliases(cipher.recordAt, from)) {
    // Through the staging buffer, placed half a page before the session's record: both
    // copies are then far from aliasing, and the extra one runs at full speed.
    if (!stage) stage = std::make_unique_for_overwrite<char[]>(FrameBatch::kSliceBytes + 4096);
    const auto want = reinterpret_cast<uintptr_t>(cipher.recordAt) - 2048;
    char* at = stage.get() + ((want - reinterpret_cast<uintptr_t>(stage.get())) & 4095);
    std::memcpy(at, from, plain.size());
    from = at;
  }
  ERR_clear_error();
  int r = SSL_write(ssl, from, static_cast<int>(plain.size()));
  if (r <= 0) return tlsErrorCode(ssl, r);
  return {};
}

void WsConnection::Impl::encryptSlice(std::string_view slice) {
  if (!drainFailed) drainFailed = encrypt(slice);
}

bool WsConnection::Impl::encryptNext() {
  const std::string& plain = batch.Buffer();
  const size_t n = std::min(plain.size() - plainAt, FrameBatch::kFullBytes);
  // A record's worth at a time, as the session cuts it anyway.
  for (size_t at = 0; at < n; at += FrameBatch::kSliceBytes) {
    const size_t take = std::min(n - at, FrameBatch::kSliceBytes);
    if (boost::system::error_code ec = encrypt({plain.data() + plainAt + at, take})) {
      writeFailed(ec);
      return false;
    }
  }
  plainAt += n;
  return true;
}

void WsConnection::Impl::pump() {
  if (ended || sockWriting || cipher.out.empty()) return;
  // The buffer moves to the write and comes back after it: one batch's room serves every
  // write in turn, where a second buffer would stand by at the same size.
  sending = std::move(cipher.out);
  cipher.out = std::string();
  sockWriting = true;
  asio::async_write(sock, asio::buffer(sending),
                    [this](const boost::system::error_code& ec, size_t) {
                      sockWriting = false;
                      sending.clear();
                      if (cipher.out.empty()) cipher.out.swap(sending);
                      if (ended) return;
                      if (ec) {
                        writeFailed(ec);
                        return;
                      }
                      if (!cipher.out.empty()) {
                        pump();
                        return;
                      }
                      if (!writing) return;
                      if (plainAt < batch.Buffer().size()) {
                        if (encryptNext()) pump();
                        return;
                      }
                      writing = false;
                      writeTimer.cancel();
                      if (batchHasClose) {
                        fail(peerClose ? *peerClose : closedLocally());
                        return;
                      }
                      doWrite();
                    });
}

void WsConnection::Impl::writeFailed(const boost::system::error_code& ec) {
  bool data = writing && batchHasData, close = writing && batchHasClose;
  writing = false;
  writeTimer.cancel();
  base::Error err = endError("websocket: write: " + ec.message(),
                             data ? WsEnd::kWriteData : WsEnd::kWriteControl);
  if (close) {
    std::lock_guard lk(mu);
    closeWriteError = err;
  }
  fail(peerClose ? *peerClose : err);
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
  prepare(handler);
  im.thread = std::thread([&im] {
    im.loopId = std::this_thread::get_id();
    im.io.run();
  });
}

void WsConnection::Run(Handler* handler) {
  Impl& im = *impl_;
  if (im.started.exchange(true)) return;
  {
    std::lock_guard lk(im.joinMu);
    prepare(handler);
    im.loopId = std::this_thread::get_id();
  }
  im.io.run();
}

void WsConnection::prepare(Handler* handler) {
  Impl& im = *impl_;
  im.handler = handler;
  im.work.emplace(im.io.get_executor());
  im.lastFrame = std::chrono::steady_clock::now();
  im.io.restart();
  asio::post(im.io, [&im] {
    im.readDone(im.decrypt());  // bytes that came with the upgrade answer first
    im.doWrite();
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
    impl_->perMessage = false;
    impl_->lastFrame = std::chrono::steady_clock::now();
    impl_->armRead();
  });
}

void WsConnection::SetMessageTimeout(base::Duration timeout) {
  asio::post(impl_->io, [this, timeout] {
    impl_->readTimeout = timeout;
    impl_->perMessage = true;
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
  im.aborting.store(true);
  im.cutSocket();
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

  // Sends the ciphertext that the session has made. The result tells a step cut short; `ec`
  // the socket's failure.
  base::Expected<void> sendCipher(SteadyTime deadline, base::Duration own, const std::string& what,
                                  boost::system::error_code& ec) {
    if (im.cipher.out.empty()) return {};
    std::string out = std::move(im.cipher.out);
    im.cipher.out.clear();
    bool done = false;
    asio::async_write(im.socket(), asio::buffer(out),
                      [&](const boost::system::error_code& e, size_t) {
                        ec = e;
                        done = true;
                      });
    Cut cut = awaitStep(
        im.io, ctx, deadline, [&] { im.socket().close(); }, done);
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    return {};
  }

  // Reads once from the socket into the session's input. A plain end of the stream is a
  // truncation: a session that ends properly says so first.
  base::Expected<void> readCipher(SteadyTime deadline, base::Duration own, const std::string& what,
                                  boost::system::error_code& ec) {
    bool done = false;
    size_t n = 0;
    im.sockIn.resize(kReadChunk);
    im.socket().async_read_some(asio::buffer(im.sockIn),
                                [&](const boost::system::error_code& e, size_t got) {
                                  ec = e;
                                  n = got;
                                  done = true;
                                });
    Cut cut = awaitStep(
        im.io, ctx, deadline, [&] { im.socket().close(); }, done);
    if (cut != Cut::kNone) return cutError(cut, deadline, own, what);
    if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
    im.cipher.in.append(im.sockIn.data(), n);
    return {};
  }

  base::Expected<void> tls() {
    SSL* ssl = im.ssl;
    if (!detail::PrepareClientSession(ssl, im.host)) {
      return base::Error("tls: cannot name the server: " + detail::LastOpenSSLError());
    }
    SSL_set_connect_state(ssl);
    std::string what = "tls: handshake with " + im.host;
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      boost::system::error_code ec;
      if (r <= 0 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) ec = tlsErrorCode(ssl, r);
      // The alert of a failed handshake goes out too, so the server learns why.
      boost::system::error_code wec;
      auto sent = sendCipher(overall, handshake, what, wec);
      if (ec) return detail::HandshakeError(ssl, im.host, ec.message());
      if (!sent) return sent.error();
      if (wec) return detail::HandshakeError(ssl, im.host, wec.message());
      if (r == 1) return {};
      TRY(readCipher(overall, handshake, what, ec));
      if (ec) return detail::HandshakeError(ssl, im.host, ec.message());
    }
  }

  // Writes `data` through the session.
  base::Expected<void> tlsWrite(const std::string& data, const std::string& what) {
    ERR_clear_error();
    int r = SSL_write(im.ssl, data.data(), static_cast<int>(data.size()));
    boost::system::error_code ec;
    if (r <= 0) ec = tlsErrorCode(im.ssl, r);
    if (!ec) TRY(sendCipher(overall, handshake, what, ec));
    if (ec) return base::Errorf("{}: {}", what, ec.message());
    return {};
  }

  // readHead through the session.
  base::Expected<std::string> tlsReadHead(size_t limit, const std::string& what,
                                          std::string& rest) {
    std::string buf;
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos && end + 4 <= limit) {
        rest = buf.substr(end + 4);
        buf.resize(end + 4);
        return buf;
      }
      if (buf.size() >= limit) {
        return base::Errorf("{}: response head longer than {} bytes", what, limit);
      }
      char chunk[4096];
      ERR_clear_error();
      int r = SSL_read(im.ssl, chunk, sizeof chunk);
      if (r > 0) {
        buf.append(chunk, static_cast<size_t>(r));
        continue;
      }
      boost::system::error_code ec;
      if (SSL_get_error(im.ssl, r) != SSL_ERROR_WANT_READ) {
        ec = tlsErrorCode(im.ssl, r);
      } else {
        TRY(sendCipher(overall, handshake, what, ec));
        if (!ec) TRY(readCipher(overall, handshake, what, ec));
      }
      if (ec) return base::Errorf("{}: {}", what, ec.message());
    }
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
    TRY(tlsWrite(req, what));
    TRY_ASSIGN(std::string head, tlsReadHead(kMaxResponseHead, what, im.rbuf));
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
    auto p = Url::ParseAbsolute(o.ProxyURL);
    if (!p) return base::Error("invalid proxy URL: " + p.error().Text(), base::ErrorKind::kInvalid);
    proxy = std::move(*p);
  } else if (o.ProxyFromEnvironment) {
    TRY_ASSIGN(proxy, ProxyFromEnvironment(url));
    if (proxy && proxy->HasUserInfo()) {
      user = proxy->User();
      password = proxy->Password();
    }
  }

  auto im = std::make_unique<Impl>();
  im->host = url.Host();
  im->writeTimeout = o.WriteTimeout;
  im->answerClose = o.AnswerPeerClose;
  im->ssl = SSL_new(o.TLS.Native());
  if (im->ssl == nullptr) return base::Error("tls: " + detail::LastOpenSSLError());
  BIO* bio = BIO_new(cipherMethod());
  if (bio == nullptr) return base::Error("tls: " + detail::LastOpenSSLError());
  BIO_set_data(bio, &im->cipher);
  SSL_set_bio(im->ssl, bio, bio);  // the session owns the one BIO, for both directions
  // A TLS 1.2 server's request to renegotiate is declined, so that a write never has to wait
  // for a handshake to finish reading.
  SSL_set_options(im->ssl, SSL_OP_NO_RENEGOTIATION);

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
  im->nativeSock = im->sock.native_handle();
  im->io.restart();
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(im)));
}

}  // namespace net
