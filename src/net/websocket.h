// The client end of one TLS websocket connection, made for the ingestion connection: reading,
// writing and pings of a connection all run on one event-loop thread of its own, so a
// connection costs one thread, and a producer only ever calls Notify (cheap, and a no-op while
// a wake-up is already pending).
//
// Writing is pulled: when the loop can write it asks the handler for frames with Pull, which
// fills a FrameBatch; the batch's frames (each still one websocket frame) go out in one
// gathered TLS write. Text, ping and close frames queued with SendText, Ping and Close go
// first, between two gathered writes, so frames never interleave.
//
// Life: Dial (blocking, under a Context) -> Start(handler) -> callbacks on the loop thread ->
// OnClosed exactly once, as the last callback, for whatever reason the connection ended
// (the peer, a failure, a timeout, Close or Abort). The destructor aborts and joins the loop.
// Close and Abort may be called from any thread, callbacks included; they return without
// joining when called on the loop thread. Run in place of Start makes the calling thread the
// loop thread, for a reader that owns a thread anyway and reconnects on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "net/tls.h"

namespace net {

using namespace std::chrono_literals;

// Frames for one gathered write. Each frame is framed and masked as it is added, into one
// contiguous buffer, so a payload can be encoded straight into place with AddBinaryWith.
class FrameBatch {
 public:
  FrameBatch();
  void AddBinary(std::string_view payload) { Add(kOpBinary, payload); }
  // Any frame, control frames included (the connection queues its own pings and closes so).
  void Add(uint8_t opcode, std::string_view payload);
  // Appends a binary frame whose payload `write` appends to the std::string it is given
  // (it must only append).
  template <class Fn>
  void AddBinaryWith(Fn&& write) {
    size_t at = open();
    write(buf_);
    finish(at, kOpBinary);
  }

  size_t Frames() const { return frames_; }
  // Everything added since Clear, what went to the drain included.
  size_t Bytes() const { return drained_ + buf_.size(); }
  bool Empty() const { return frames_ == 0; }
  // True once the batch holds enough for one write; Pull should stop adding then.
  bool Full() const { return Bytes() >= kFullBytes; }
  void Clear();

  // The framed, masked bytes not yet given to the drain, frame after frame.
  const std::string& Buffer() const { return buf_; }

  // Where a filling batch hands its bytes on, kSliceBytes at a time: the connection encrypts
  // them as the records are added, so the batch's own buffer holds little more than a slice
  // rather than the whole batch. Once the batch holds kFullBytes what follows stays in it (a
  // large frame among it), for the connection to encrypt between socket writes.
  using Drain = std::function<void(std::string_view)>;
  void SetDrain(const Drain* drain) { drain_ = drain; }

  static constexpr size_t kFullBytes = 256 * 1024;
  // One TLS record's worth of plain text.
  static constexpr size_t kSliceBytes = 16 * 1024;
  static constexpr uint8_t kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

 private:
  size_t open();
  void finish(size_t at, uint8_t opcode);

  void drainSlices();

  std::string buf_;
  size_t frames_ = 0;
  size_t drained_ = 0;
  const Drain* drain_ = nullptr;
  // The header size of the last frame made with AddBinaryWith: the room left for the next
  // one's header, so that a stream of like-sized records never moves a payload.
  size_t room_ = 14;
  uint64_t rng_;
};

struct WsDialOptions {
  std::string URL;  // wss://host[:port]/path[?query]
  TLSClientConfig TLS;
  // The whole dial: TCP (or the proxy tunnel), TLS and the upgrade exchange.
  base::Duration HandshakeTimeout = 45s;
  // An HTTP CONNECT proxy. Its host and port are dialled as written (the port is required);
  // its scheme plays no part: the tunnel is plain TCP to the proxy. Basic credentials are
  // sent only when both ProxyUser and ProxyPassword are set.
  std::string ProxyURL;
  std::string ProxyUser, ProxyPassword;
  // With an empty ProxyURL: take the proxy from the environment (net/proxy.h), with the
  // credentials of its user information.
  bool ProxyFromEnvironment = false;
  base::Duration ProxyConnectTimeout = 10s;    // TCP connect to the proxy
  base::Duration ProxyReadWriteTimeout = 30s;  // the CONNECT exchange
  // Limit of each write once connected; a write that takes longer ends the connection.
  base::Duration WriteTimeout = 1800s;
  // Whether the peer's close frame is answered with one before the connection ends. Without
  // the answer the connection ends as soon as the peer's close frame is read.
  bool AnswerPeerClose = true;
};

// Where a connection's end came from; attached to the error given to OnClosed.
enum class WsEnd {
  kRead,          // reading failed, the peer closed, or no frame came within the read timeout
  kWriteData,     // a write holding data frames failed or timed out
  kWriteControl,  // a write of only text, ping, pong or close frames failed or timed out
  kLocal,         // Close or Abort
};

struct WsClosedDetail : base::ErrorDetail {
  WsEnd End = WsEnd::kRead;
  uint16_t Code = 0;  // the peer's close code (1005 when its close frame had none), else 0
  std::string Reason;
};

// The error given to OnClosed after Close or Abort.
inline constexpr base::ErrorId ErrWsClosedLocally{"websocket: connection closed"};

class WsConnection {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnText(std::string_view message) = 0;
    virtual void OnBinary(std::string_view) {}
    virtual void OnPong(std::string_view) {}
    virtual void OnClosed(const base::Error& why) = 0;  // exactly once, the last callback
    // Adds the frames ready to go (without blocking); adding nothing is fine. Called after
    // Notify, and again after a write when the last batch came back Full.
    virtual void Pull(FrameBatch& out) = 0;
  };

  // Connects, runs TLS (verifying the server against opts.TLS) and the upgrade exchange.
  // Fails with the context's error when it ends first, kTimeout after HandshakeTimeout,
  // kCertificate when the server does not verify, and the proxy's failures as told above.
  static base::Expected<std::unique_ptr<WsConnection>> Dial(const base::Context& ctx,
                                                            const WsDialOptions& opts);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Starts the loop thread; `handler` must outlive it (until OnClosed has returned). Once.
  void Start(Handler* handler);
  // Runs the loop on the calling thread until the connection has ended and OnClosed has
  // returned. Once, and instead of Start. Abort from another thread cuts the socket at once,
  // even while a callback is still running here.
  void Run(Handler* handler);
  // Thread-safe: there are frames to Pull.
  void Notify();
  // Thread-safe; may be called before Start.
  void SendText(std::string text);
  void Ping(std::string payload = {});
  // Pings every `interval` while connected; 0 stops.
  void SetPingInterval(base::Duration interval);
  // The connection fails (OnClosed with kTimeout) when no frame of any kind arrives within
  // `timeout` of the previous one (or of this call); 0 turns the limit off.
  void SetReadTimeout(base::Duration timeout);
  // The same limit counted per data message: the time runs from the return of the callback
  // that took the previous message (or from this call) until the next whole message has
  // arrived, and pings, pongs and fragments do not reset it.
  void SetMessageTimeout(base::Duration timeout);
  // Sends a close frame (without payload when code is 0) after the write in progress, waits
  // at most `timeout` for it to go out, then closes the connection. Returns the error of the
  // close frame's write, if any. Idempotent; after a failure, the connection is closed too.
  base::Expected<void> Close(uint16_t code = 0, std::string reason = {},
                             base::Duration timeout = 5s);
  // Drops the connection without a close frame.
  void Abort();

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  void prepare(Handler* handler);  // what Start and Run share
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
