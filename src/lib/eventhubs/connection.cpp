// The AMQP side of the hub client: Proton's connection engine fed from a TLS stream that this
// file reads and writes on the connection's one I/O thread. Every Proton object is touched on
// that thread only; other threads post work to it and wait for the answer under their context.
#include "lib/eventhubs/connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <proton/codec.h>
#include <proton/condition.h>
#include <proton/connection.h>
#include <proton/connection_driver.h>
#include <proton/delivery.h>
#include <proton/disposition.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/terminus.h>
#include <proton/transport.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/hash.h"
#include "net/tls.h"
#include "net/tls_detail.h"

namespace eventhubs {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A message larger than this is refused rather than buffered: Event Hubs' own limit is 1 MB
// (20 MB on its largest tiers).
constexpr size_t kMaxMessage = 32u << 20;
// Used twice in attach, as the key of the filter entry and as the descriptor of its value.
constexpr std::string_view kSelector = "apache.org:selector-filter:string";

// Joins name and description as "name: description", or gives whichever is present. An empty
// result means the peer gave no reason, and callers test for that to fall back on another source.
std::string conditionText(pn_condition_t* c) {
  if (c == nullptr || !pn_condition_is_set(c)) return "";
  const char* name = pn_condition_get_name(c);
  const char* desc = pn_condition_get_description(c);
  std::string out = name != nullptr ? name : "";
  if (desc != nullptr && *desc != '\0') out += out.empty() ? desc : std::string(": ") + desc;
  return out;
}

// Only borrows the characters, so s must outlive the Proton call that takes the result.
pn_bytes_t bytesOf(std::string_view s) { return pn_bytes(s.size(), s.data()); }

// Reads one scalar of the current node as text, as a peer's annotations print.
std::optional<std::string> scalarText(pn_data_t* d) {
  // Numbers become decimal text, so an offset sent as the string "4096" and one sent as the long
  // 4096 read the same. A type not listed here gives nothing.
  switch (pn_data_type(d)) {
    case PN_STRING: {
      pn_bytes_t b = pn_data_get_string(d);
      return std::string(b.start, b.size);
    }
    case PN_SYMBOL: {
      pn_bytes_t b = pn_data_get_symbol(d);
      return std::string(b.start, b.size);
    }
    case PN_LONG:
      return std::to_string(pn_data_get_long(d));
    case PN_ULONG:
      return std::to_string(pn_data_get_ulong(d));
    case PN_INT:
      return std::to_string(pn_data_get_int(d));
    case PN_UINT:
      return std::to_string(pn_data_get_uint(d));
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> scalarInt(pn_data_t* d) {
  switch (pn_data_type(d)) {
    case PN_LONG:
      return pn_data_get_long(d);
    case PN_INT:
      return pn_data_get_int(d);
    case PN_UINT:
      return pn_data_get_uint(d);
    case PN_ULONG: {
      uint64_t v = pn_data_get_ulong(d);
      // A value beyond the signed range is reported as absent, since the cast would turn it
      // negative.
      if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    case PN_TIMESTAMP:
      return pn_data_get_timestamp(d);
    default:
      return std::nullopt;
  }
}

// Calls fn(key, data positioned on the value) for each entry of the map at the current node.
template <class Fn>
void eachMapEntry(pn_data_t* d, Fn&& fn) {
  if (pn_data_type(d) != PN_MAP) return;
  // Proton counts keys and values together, so a map of two entries gives n = 4 and the loop runs
  // for i = 0 and 2.
  size_t n = pn_data_get_map(d);
  pn_data_enter(d);
  for (size_t i = 0; i + 1 < n + 1 && i < n; i += 2) {
    if (!pn_data_next(d)) break;
    std::optional<std::string> key = scalarText(d);
    if (!pn_data_next(d)) break;
    // fn must leave the cursor on the value: whatever it enters it must exit, or the next step
    // would read from inside the value. An entry whose key is not a readable scalar is skipped.
    if (key) fn(*key, d);
  }
  pn_data_exit(d);
}

// Owns one Proton message and frees it at the end of the scope. Copying is disabled because two
// owners would free the same message twice.
struct OwnedMessage {
  pn_message_t* m = pn_message();
  ~OwnedMessage() { pn_message_free(m); }
  OwnedMessage() = default;
  OwnedMessage(const OwnedMessage&) = delete;
  OwnedMessage& operator=(const OwnedMessage&) = delete;
};

// The body of an event: its data sections or its value, as bytes.
std::string bodyBytes(pn_message_t* m) {
  pn_data_t* body = pn_message_body(m);
  // The cursor has to stand before the first node for the loop to see them all. Sections are
  // appended in order with nothing between them.
  pn_data_rewind(body);
  std::string out;
  while (pn_data_next(body)) {
    switch (pn_data_type(body)) {
      case PN_BINARY: {
        pn_bytes_t b = pn_data_get_binary(body);
        out.append(b.start, b.size);
        break;
      }
      case PN_STRING: {
        pn_bytes_t b = pn_data_get_string(body);
        out.append(b.start, b.size);
        break;
      }
      default: {
        // A structured value keeps Proton's text form, so nothing is silently dropped.
        std::string text(256, '\0');
        size_t size = text.size();
        pn_data_t* copy = pn_data(0);
        pn_data_appendn(copy, body, 1);
        // The size is set again for each try because the call overwrites it with what it used. A
        // text of 700 bytes overflows 256 and 512 and fits in 1024.
        while (pn_data_format(copy, text.data(), &size) == PN_OVERFLOW &&
               text.size() < kMaxMessage) {
          text.resize(text.size() * 2);
          size = text.size();
        }
        pn_data_free(copy);
        out.append(text.data(), size);
      }
    }
  }
  return out;
}

// Annotations other than the three named here are ignored, and a field whose annotation is missing
// keeps its default. HasAnnotations tells an event without any annotation map from one that merely
// lacks these keys.
Event decodeEvent(pn_message_t* m) {
  Event ev;
  ev.Body = bodyBytes(m);
  pn_data_t* ann = pn_message_annotations(m);
  pn_data_rewind(ann);
  if (pn_data_next(ann) && pn_data_type(ann) == PN_MAP) {
    ev.HasAnnotations = true;
    eachMapEntry(ann, [&](const std::string& key, pn_data_t* d) {
      if (key == "x-opt-offset") {
        ev.Offset = scalarText(d);
      } else if (key == "x-opt-sequence-number") {
        ev.Sequence = scalarInt(d);
      } else if (key == "x-opt-enqueued-time" && pn_data_type(d) == PN_TIMESTAMP) {
        ev.EnqueuedMs = pn_data_get_timestamp(d);
      }
    });
  }
  return ev;
}

// Proton does not tell the needed size beforehand, so the buffer doubles until the message fits:
// 3000 bytes take tries at 1024, 2048 and 4096. An error other than overflow, or an overflow once
// the buffer has reached kMaxMessage, gives nothing.
std::optional<std::string> encode(pn_message_t* m) {
  std::string buf(1024, '\0');
  while (true) {
    size_t size = buf.size();
    int rc = pn_message_encode(m, buf.data(), &size);
    if (rc == 0) {
      buf.resize(size);
      return buf;
    }
    if (rc != PN_OVERFLOW || buf.size() >= kMaxMessage) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// A request and its answer, matched by message id, for "$cbs" and "$management".
struct Response {
  // Stays 0 when the answer carries no readable status; the callers then treat it as a refusal.
  int Status = 0;
  std::string Description;
  // Borrowed from the local message in onDelivery, so it is valid only while the answer's callback
  // runs. A callback must copy out what it wants to keep.
  OwnedMessage* Msg = nullptr;
};

}  // namespace

std::optional<Event> DecodeEvent(std::string_view bytes) {
  OwnedMessage msg;
  if (pn_message_decode(msg.m, bytes.data(), bytes.size()) != 0) return std::nullopt;
  return decodeEvent(msg.m);
}

// One receiver: the link side lives on the I/O thread, the queue and the handler's thread
// between it and the caller.
struct Connection::Receiver : Listener {
  Connection* conn = nullptr;
  // Keeps the connection alive as long as the receiver exists. While the receiver is also listed
  // in the connection's receivers map the two own each other, and erasing that entry is what
  // breaks the cycle.
  std::shared_ptr<Connection> keep;
  std::weak_ptr<Receiver> self;  // what work posted to the I/O thread holds
  std::string partition;
  Handler handler;

  // I/O thread only.
  pn_link_t* link = nullptr;
  // The offset of the last event received, not the last handled: queued events survive a new link,
  // so the broker need not send them again. Empty means attach starts at "@latest".
  std::optional<std::string> lastOffset;
  int reattachFailures = 0;
  bool deliveredSinceAttach = false;
  // Set only until the first attach is answered. Its presence tells onLinkClosed that a detach
  // refuses the receiver, rather than interrupting one that already worked.
  std::function<void(base::Expected<void>)> onAttach;

  // Guards the queue, the credit counters, the wake flags, ioEnded, ioErr, stopRequested and err,
  // which the I/O thread, the handler's thread and the callers share.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;
  uint32_t consumed = 0;  // handled since the last credit grant
  uint32_t inHand = 0;    // taken from the queue and not yet handled
  bool waiting = false;   // the handler's thread waits for events
  bool wakePending = false;
  // Set together with stopRequested by Close and the destructor, so the handler's loop can look
  // between events without taking the lock.
  std::atomic<bool> stopping{false};
  bool ioEnded = false;
  std::optional<base::Error> ioErr;
  bool stopRequested = false;
  std::optional<base::Error> err;

  base::CancelSource cancel;
  std::shared_ptr<base::Signal> done = base::Signal::Make();
  std::thread thread;

  ~Receiver() override {
    {
      std::lock_guard lk(mu);
      stopRequested = true;
      stopping = true;
      cv.notify_all();
    }
    cancel.Cancel();
    // Destroying a joinable std::thread ends the program, and a thread cannot join itself. When
    // the last owner lets go on the handler's own thread, that thread is therefore detached.
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  base::Expected<void> Close(const base::Context& ctx) override;
  const std::shared_ptr<base::Signal>& Done() const override { return done; }
  std::optional<base::Error> Err() const override {
    std::lock_guard lk(mu);
    return err;
  }

  void run();
  // Closes the link on the I/O thread, which may run after the receiver's last owner is gone.
  void detach();
  // From the I/O thread: nothing more will arrive.
  void endIO(std::optional<base::Error> e) {
    // The first reason wins. Events already queued are still handled, because run looks at ioErr
    // only once the queue is empty.
    std::lock_guard lk(mu);
    if (ioEnded) return;
    ioEnded = true;
    ioErr = std::move(e);
    cv.notify_all();
  }
};

struct Connection::Impl {
  Connection* self;
  ConnectionString cs;
  HubOptions opts;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is waiting; Shutdown resets it so that the
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::ssl::context> sslCtx;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  tcp::resolver resolver{io};
  asio::steady_timer renewTimer{io};
  std::thread thread;

  pn_connection_driver_t driver{};
  // False until the TLS handshake is done. Until then pump and flush do nothing, so work may be
  // posted earlier without touching an uninitialised driver.
  bool driverReady = false;
  pn_session_t* session = nullptr;
  std::array<char, 16384> readBuf{};
  // The bytes of the write in progress. They must stay unchanged until it completes, which
  // writePending ensures by holding back the next flush.
  std::string writing;
  bool writePending = false;
  bool opened = false;
  std::optional<base::Error> dead;
  std::function<void(base::Expected<void>)> onOpen;

  // Request and answer links per node.
  struct Node {
    pn_link_t* sender = nullptr;
    pn_link_t* receiver = nullptr;
    std::string replyTo;
    std::deque<std::string> outbox;  // encoded requests waiting for credit
  };
  std::map<std::string, Node> nodes;
  // Callbacks by message id, for the requests of every node together. An entry leaves the map
  // before its callback is called, so each runs at most once.
  std::map<uint64_t, std::function<void(base::Expected<Response>)>> pending;
  // Numbers both requests and sent deliveries: the first request takes id 1, its delivery tag 2,
  // and the next request 3 or later.
  uint64_t nextID = 1;

  // Holds the receivers whose link is in use. The lookup also serves as the test whether a link
  // kept in Receiver::link may still be touched.
  std::map<pn_link_t*, std::shared_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<Receiver>> toWake;  // given events while they waited
  // Ends the name of each link, so a link made again never reuses the name of the one it replaces.
  uint64_t nextLink = 0;
  std::string container;

  explicit Impl(Connection* c) : self(c) {}

  void fail(const base::Error& e);
  void pump();
  void startRead();
  void flush();
  void handle(pn_event_t* ev);
  void onDelivery(pn_delivery_t* d);
  void onLinkClosed(pn_link_t* l);
  Node& node(const std::string& address);
  void sendOutbox(Node& n);
  void request(const std::string& address, pn_message_t* m,
               std::function<void(base::Expected<Response>)> done);
  void putToken(std::function<void(base::Expected<void>)> done);
  void scheduleRenewal(base::SysTime expiry);
  void attach(const std::shared_ptr<Receiver>& r);
  void grant(Receiver& r);
};

namespace {

// A result handed once from the I/O thread to a waiting caller. Only the first Set counts. It is
// held by shared_ptr on both sides, because the caller may give up at its deadline while the I/O
// thread still sets the answer later. Wait moves the result out, so it is called once.
template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Expected<T>> result;
  void Set(base::Expected<T> v) {
    std::lock_guard lk(mu);
    if (!result) result = std::move(v);
    cv.notify_all();
  }
  base::Expected<T> Wait(const base::Context& ctx, std::string_view what) {
    std::unique_lock lk(mu);
    if (!ctx.Wait(cv, lk, [&] { return result.has_value(); })) {
      base::Error cause = ctx.Err().value_or(base::Error(base::ErrCancelled));
      return base::Wrap(cause, fmt::format("{}: {}", what, cause.Text()));
    }
    return std::move(*result);
  }
};

}  // namespace

Connection::Connection(ConnectionString cs, HubOptions opts) : impl_(std::make_unique<Impl>(this)) {
  impl_->cs = std::move(cs);
  impl_->opts = opts;
}

Connection::~Connection() { Shutdown(); }

// Runs fn on the I/O thread. The pump after it matters: Proton only records what fn did, and
// without a pump a newly opened link would not reach the broker until some other traffic came
// along.
void Connection::post(std::function<void()> fn) {
  asio::post(impl_->io, [this, fn = std::move(fn)] {
    fn();
    impl_->pump();
  });
}

bool Connection::Dead() const {
  std::lock_guard lk(mu_);
  return dead_;
}

base::Expected<std::shared_ptr<Connection>> Connection::Open(const base::Context& ctx,
                                                             const ConnectionString& cs,
                                                             const HubOptions& opts) {
  auto conn = std::shared_ptr<Connection>(new Connection(cs, opts));
  Impl& im = *conn->impl_;
  auto id = base::NewUUID();
  im.container = "hv-adapter-" + (id ? *id : std::string("0"));
  net::TLSClientConfig trust;
  SSL_CTX_up_ref(trust.Native());  // the asio context releases this reference
  im.sslCtx.emplace(trust.Native());
  im.stream.emplace(im.io, *im.sslCtx);
  // From here on the I/O thread is running, so the stream and the driver are reached only through
  // posted work.
  im.thread = std::thread([&im] { im.io.run(); });

  auto waiter = std::make_shared<Waiter<void>>();
  const std::string address = fmt::format("{}:{}", cs.Host, cs.Port);
  asio::post(im.io, [&im, waiter, address] {
    // Called either by the broker's open or by fail, so this one waiter covers name lookup,
    // connect, TLS handshake and AMQP open alike.
    im.onOpen = [waiter](base::Expected<void> r) { waiter->Set(std::move(r)); };
    im.resolver.async_resolve(
        im.cs.Host, std::to_string(im.cs.Port),
        [&im, address](const boost::system::error_code& ec, tcp::resolver::results_type res) {
          if (ec) return im.fail(base::Errorf("dial tcp {}: {}", address, ec.message()));
          asio::async_connect(
              im.stream->next_layer(), res,
              [&im, address](const boost::system::error_code& ec2, const tcp::endpoint&) {
                if (ec2) return im.fail(base::Errorf("dial tcp {}: {}", address, ec2.message()));
                boost::system::error_code ignore;
                im.stream->next_layer().set_option(tcp::no_delay(true), ignore);
                SSL* ssl = im.stream->native_handle();
                if (!net::detail::PrepareClientSession(ssl, im.cs.Host)) {
                  return im.fail(base::Error("tls: cannot name the server: " +
                                             net::detail::LastOpenSSLError()));
                }
                im.stream->async_handshake(
                    asio::ssl::stream_base::client, [&im](const boost::system::error_code& ec3) {
                      if (ec3) {
                        return im.fail(net::detail::HandshakeError(im.stream->native_handle(),
                                                                   im.cs.Host, ec3.message()));
                      }
                      // The driver takes ownership of the connection and transport; Shutdown frees
                      // them with it. The settings below are made before the first pump, which is
                      // what starts writing frames.
                      pn_connection_driver_init(&im.driver, pn_connection(), pn_transport());
                      im.driverReady = true;
                      // SASL carries no credentials here; the access right comes from the token
                      // that putToken sends once the connection is open.
                      pn_sasl_allowed_mechs(pn_sasl(im.driver.transport), "ANONYMOUS");
                      pn_transport_set_max_frame(im.driver.transport, 65536);
                      pn_connection_set_hostname(im.driver.connection, im.cs.Host.c_str());
                      pn_connection_set_container(im.driver.connection, im.container.c_str());
                      pn_connection_open(im.driver.connection);
                      im.session = pn_session(im.driver.connection);
                      pn_session_open(im.session);
                      im.startRead();
                      im.pump();
                    });
              });
        });
  });
  if (auto r = waiter->Wait(ctx, "event hub connect"); !r) {
    // After a timeout the chain of handlers may still be running with references into the
    // connection, so the I/O thread is stopped before the error is returned.
    conn->Shutdown();
    return r.error();
  }
  // The connection is open; it may be used once the hub's token is accepted.
  auto authorised = std::make_shared<Waiter<void>>();
  asio::post(im.io, [&im, authorised] {
    im.putToken([authorised](base::Expected<void> r) { authorised->Set(std::move(r)); });
    // This work goes to asio directly and not through Connection::post, so it has to pump for
    // itself.
    im.pump();
  });
  if (auto r = authorised->Wait(ctx, "event hub authorisation"); !r) {
    conn->Shutdown();
    return r.error();
  }
  return conn;
}

// Stops in stages: post the AMQP close, wait at most two seconds for the I/O thread to get past
// it, then post the teardown and join. A second call, such as the destructor's after a failed
// Open, finds no joinable thread and returns. It must not run on the I/O thread, which it joins.
void Connection::Shutdown() {
  Impl& im = *impl_;
  if (!im.thread.joinable()) return;
  std::vector<std::shared_ptr<Receiver>> rs;
  asio::post(im.io, [&im] {
    if (im.driverReady && !im.dead) {
      pn_connection_close(im.driver.connection);
      im.pump();
    }
  });
  // Give the close frame a moment to leave, then stop whatever remains.
  auto closed = std::make_shared<Waiter<void>>();
  asio::post(im.io, [closed] { closed->Set({}); });
  (void)closed->Wait(base::Context().WithTimeout(std::chrono::seconds(2)), "close");
  asio::post(im.io, [&im, &rs] {
    im.fail(base::Error("event hub connection closed"));
    // Collected so that these references are dropped on the calling thread after the join.
    // Dropping the last one runs the receiver's destructor, which may wait for a handler.
    for (auto& [l, r] : im.receivers) rs.push_back(r);
    im.receivers.clear();
    boost::system::error_code ec;
    im.renewTimer.cancel();
    im.stream->next_layer().close(ec);
    // Without the guard, run() returns as soon as the remaining handlers are done.
    im.work.reset();
  });
  im.thread.join();
  // run() ended for lack of work, which leaves the context stopped; it would run nothing more
  // without the restart. The driver is destroyed only after these last handlers.
  im.io.restart();
  im.io.run();  // handlers cancelled by the close
  if (im.driverReady) pn_connection_driver_destroy(&im.driver);
  im.driverReady = false;
  // Does nothing for a receiver that fail has already ended, as the first reason is kept.
  for (auto& r : rs) r->endIO(base::Error("event hub connection closed"));
}

// Ends the connection for good and tells everyone who waits on it; later calls change nothing, so
// the first cause is the one reported. The dead mark comes first, so that a callback which sends
// another request gets the error at once. Closing the socket last makes the outstanding read and
// write complete.
void Connection::Impl::fail(const base::Error& e) {
  if (dead) return;
  dead = e;
  {
    std::lock_guard lk(self->mu_);
    self->dead_ = true;
  }
  if (onOpen) {
    // Moved out and cleared before the call, so that it cannot run a second time.
    auto f = std::move(onOpen);
    onOpen = nullptr;
    f(e);
  }
  // The map is emptied before any callback runs, so nothing a callback does to pending can disturb
  // this loop.
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [id, f] : waiting) f(e);
  for (auto& [l, r] : receivers) {
    if (r->onAttach) {
      auto f = std::move(r->onAttach);
      r->onAttach = nullptr;
      f(e);
    }
    r->endIO(base::Wrap(e, "event hub receiver stopped: " + e.Text()));
  }
  renewTimer.cancel();
  boost::system::error_code ec;
  if (stream) stream->next_layer().close(ec);
}

// Keeps one read outstanding: the next starts only after the bytes of this one have been handled,
// so readBuf is never overwritten while in use.
void Connection::Impl::startRead() {
  stream->async_read_some(
      asio::buffer(readBuf), [this](const boost::system::error_code& ec, size_t n) {
        if (dead) return;
        size_t off = 0;
        while (off < n) {
          // The engine may offer less room than was read, so the bytes go in by pieces: 10000
          // bytes into room for 4096 take 4096, 4096 and 1808.
          pn_rwbytes_t buf = pn_connection_driver_read_buffer(&driver);
          // Without room off would not advance, and the loop would never end.
          if (buf.size == 0) break;
          size_t k = std::min(buf.size, n - off);
          std::memcpy(buf.start, readBuf.data() + off, k);
          pn_connection_driver_read_done(&driver, k);
          off += k;
        }
        if (ec) {
          // Tells the engine that its input has ended and lets pump handle the events this causes.
          // One of them may already fail the connection with a better reason, hence the test of
          // dead afterwards.
          pn_connection_driver_read_close(&driver);
          pump();
          if (!dead) {
            std::string why = conditionText(pn_transport_condition(driver.transport));
            fail(base::Error("event hub connection lost: " + (why.empty() ? ec.message() : why),
                             base::ErrorKind::kIO));
          }
          return;
        }
        pump();
        if (!dead) startRead();
      });
}

void Connection::Impl::flush() {
  // Only one write may run on the TLS stream at a time. Output produced meanwhile stays in the
  // driver, and the completion handler's pump picks it up.
  if (writePending || dead || !driverReady) return;
  pn_bytes_t out = pn_connection_driver_write_buffer(&driver);
  if (out.size == 0) return;
  // Copied first, because write_done gives the driver its buffer back.
  writing.assign(out.start, out.size);
  pn_connection_driver_write_done(&driver, out.size);
  writePending = true;
  asio::async_write(
      *stream, asio::buffer(writing), [this](const boost::system::error_code& ec, size_t) {
        writePending = false;
        if (ec) {
          fail(base::Error("event hub connection lost: " + ec.message(), base::ErrorKind::kIO));
          return;
        }
        pump();
      });
}

// Moves the engine forward after input or posted work: handle the events, wake the handlers'
// threads, write what the events produced, then see whether the engine has finished. The order
// matters, since handling an event can add output that only the flush afterwards sends.
void Connection::Impl::pump() {
  if (!driverReady || dead) return;
  while (pn_event_t* ev = pn_connection_driver_next_event(&driver)) {
    handle(ev);
    if (dead) return;
  }
  // Waking comes after the event loop, so a read that brings 50 events for one receiver wakes its
  // thread once.
  for (const std::shared_ptr<Receiver>& r : toWake) {
    std::lock_guard lk(r->mu);
    r->wakePending = false;
    r->cv.notify_one();
  }
  toWake.clear();
  flush();
  // The transport's own condition is preferred as the reason, then the one the broker gave with
  // its close.
  if (pn_connection_driver_finished(&driver) && !dead) {
    std::string why = conditionText(pn_transport_condition(driver.transport));
    if (why.empty()) why = conditionText(pn_connection_remote_condition(driver.connection));
    fail(base::Error(
        "event hub connection closed by the broker" + (why.empty() ? std::string() : ": " + why),
        base::ErrorKind::kIO));
  }
}

void Connection::Impl::handle(pn_event_t* ev) {
  switch (pn_event_type(ev)) {
    case PN_CONNECTION_REMOTE_OPEN:
      opened = true;
      if (onOpen) {
        auto f = std::move(onOpen);
        onOpen = nullptr;
        f({});
      }
      break;
    case PN_CONNECTION_REMOTE_CLOSE: {
      std::string why = conditionText(pn_connection_remote_condition(driver.connection));
      pn_connection_close(driver.connection);
      flush();
      fail(base::Error(
          "event hub connection closed by the broker" + (why.empty() ? std::string() : ": " + why),
          base::ErrorKind::kIO));
      break;
    }
    case PN_LINK_REMOTE_OPEN: {
      pn_link_t* l = pn_event_link(ev);
      auto it = receivers.find(l);
      if (it == receivers.end()) break;
      Receiver& r = *it->second;
      // A broker that refuses a link attaches it without a source and then detaches it.
      if (pn_terminus_get_address(pn_link_remote_source(l)) == nullptr &&
          pn_terminus_get_type(pn_link_remote_source(l)) == PN_UNSPECIFIED) {
        break;
      }
      // Only a first attach has a caller waiting. A link made again by onLinkClosed finds no
      // callback here and simply carries on.
      if (r.onAttach) {
        auto f = std::move(r.onAttach);
        r.onAttach = nullptr;
        f({});
      }
      break;
    }
    case PN_LINK_REMOTE_DETACH:
    case PN_LINK_REMOTE_CLOSE:
      onLinkClosed(pn_event_link(ev));
      break;
    case PN_LINK_FLOW: {
      pn_link_t* l = pn_event_link(ev);
      // Flow means the broker has granted credit, which a new sender lacks, so requests held in
      // the outbox can now go out.
      for (auto& [address, n] : nodes) {
        if (n.sender == l) sendOutbox(n);
      }
      break;
    }
    case PN_DELIVERY:
      onDelivery(pn_event_delivery(ev));
      break;
    case PN_TRANSPORT_CLOSED: {
      std::string why = conditionText(pn_transport_condition(driver.transport));
      fail(base::Error("event hub connection closed" + (why.empty() ? std::string() : ": " + why),
                       base::ErrorKind::kIO));
      break;
    }
    default:
      break;
  }
}

// Handles updates on sent messages, events for a receiver and answers on a request node. Incoming
// messages are settled here, before any handler has seen them, so a handler that fails does not
// send its event back to the broker.
void Connection::Impl::onDelivery(pn_delivery_t* d) {
  pn_link_t* l = pn_delivery_link(d);
  if (!pn_link_is_receiver(l)) {
    if (pn_delivery_updated(d)) pn_delivery_settle(d);
    return;
  }
  const size_t arrived = pn_delivery_pending(d);
  // Tested before the partial check, so a message is refused as soon as the part received passes
  // the limit, without waiting for the rest.
  if (arrived > kMaxMessage) {
    pn_delivery_update(d, PN_REJECTED);
    pn_delivery_settle(d);
    auto it = receivers.find(l);
    base::Error e(fmt::format("event hub message larger than {} bytes", kMaxMessage));
    if (it != receivers.end()) {
      // This ends the receiver for good: once it is erased, the detach that follows finds no
      // receiver and attaches nothing again.
      it->second->endIO(e);
      receivers.erase(it);
    }
    pn_link_close(l);
    return;
  }
  // Nothing is read from an incomplete delivery; its bytes stay with Proton until the last frame,
  // and the whole message is then taken in one call.
  if (pn_delivery_partial(d)) return;
  std::string bytes(arrived, '\0');
  ssize_t got = pn_link_recv(l, bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // Moves the link on to its next delivery and uses up one unit of the credit that grant later
  // gives back.
  pn_link_advance(l);
  OwnedMessage msg;
  const bool decoded = pn_message_decode(msg.m, bytes.data(), bytes.size()) == 0;
  pn_delivery_update(d, decoded ? PN_ACCEPTED : PN_REJECTED);
  pn_delivery_settle(d);

  auto it = receivers.find(l);
  if (it != receivers.end()) {
    Receiver& r = *it->second;
    // A message that cannot be decoded is rejected, yet the handler still receives a default Event
    // in its place.
    Event ev = decoded ? decodeEvent(msg.m) : Event{};
    if (ev.Offset) r.lastOffset = ev.Offset;
    r.deliveredSinceAttach = true;
    // One delivery is enough to restore the full number of reattach attempts.
    r.reattachFailures = 0;
    std::lock_guard lk(r.mu);
    r.queue.push_back(std::move(ev));
    // Woken once the whole read is handled, not once per event.
    if (r.waiting && !r.wakePending) {
      r.wakePending = true;
      toWake.push_back(it->second);
    }
    return;
  }
  // An answer on a request node.
  if (!decoded) return;
  pn_msgid_t corr = pn_message_get_correlation_id(msg.m);
  // Requests are sent with PN_ULONG ids, so an answer to one of them correlates with that type.
  if (corr.type != PN_ULONG) return;
  auto p = pending.find(corr.u.as_ulong);
  // The request may have been failed already by a detached link; its late answer is dropped.
  if (p == pending.end()) return;
  Response resp;
  pn_data_t* props = pn_message_properties(msg.m);
  pn_data_rewind(props);
  if (pn_data_next(props)) {
    eachMapEntry(props, [&](const std::string& key, pn_data_t* v) {
      if (key == "status-code" || key == "statusCode") {
        resp.Status = static_cast<int>(scalarInt(v).value_or(0));
      } else if (key == "status-description" || key == "statusDescription") {
        resp.Description = scalarText(v).value_or("");
      }
    });
  }
  resp.Msg = &msg;
  // Taken out of the map before the call, because the callback may send a request and so change
  // pending.
  auto f = std::move(p->second);
  pending.erase(p);
  f(std::move(resp));
}

// Three cases follow: a request link fails the waiting requests, a refused first attach goes to
// the caller of Receive, and a receiver that was already attached is attached again after a pause.
void Connection::Impl::onLinkClosed(pn_link_t* l) {
  std::string why = conditionText(pn_link_remote_condition(l));
  if (pn_link_state(l) & PN_LOCAL_ACTIVE) pn_link_close(l);
  for (auto& [address, n] : nodes) {
    if (n.sender == l || n.receiver == l) {
      // The next request makes the pair again.
      n.sender = n.receiver = nullptr;
      n.outbox.clear();
      // pending does not record which node a request went to, so all waiting requests fail, those
      // of the other node included.
      auto waiting = std::move(pending);
      pending.clear();
      for (auto& [id, f] : waiting) f(base::Errorf("{} link detached: {}", address, why));
      return;
    }
  }
  auto it = receivers.find(l);
  if (it == receivers.end()) return;
  std::shared_ptr<Receiver> r = it->second;
  // Erased first, so that grant and detach treat the old link as gone. During the pause below the
  // timer's handler keeps the receiver alive.
  receivers.erase(it);
  base::Error e(fmt::format("event hub receiver on partition {} detached{}", r->partition,
                            why.empty() ? "" : ": " + why));
  if (r->onAttach) {
    auto f = std::move(r->onAttach);
    r->onAttach = nullptr;
    f(e);
    r->endIO(e);
    return;
  }
  {
    std::lock_guard lk(r->mu);
    if (r->stopRequested) return;
  }
  // Only a link that delivered nothing counts as a failure. With MaxReattach of 5, the sixth such
  // link in a row ends the receiver.
  if (!r->deliveredSinceAttach) r->reattachFailures++;
  if (r->reattachFailures > opts.MaxReattach) {
    r->endIO(e);
    return;
  }
  // Routine detaches (a broker moving the partition, an idle link) resume after the last
  // offset received, so nothing between the two links is lost or collected twice.
  auto timer = std::make_shared<asio::steady_timer>(io);
  // A link that had delivered is replaced without delay; after the third fruitless one the pause
  // is 300 ms.
  timer->expires_after(std::chrono::milliseconds(100 * r->reattachFailures));
  // The handler holds the timer itself, since destroying the timer on return would cancel the
  // wait.
  timer->async_wait([this, r, timer](const boost::system::error_code& ec) {
    if (ec || dead) return;
    {
      std::lock_guard lk(r->mu);
      // Close may have come during the pause, when there was no link for detach to close;
      // attaching now would revive a stopped receiver.
      if (r->stopRequested) return;
    }
    attach(r);
    pump();
  });
}

// Makes the pair of links on first use, and again after onLinkClosed has cleared it. Requests
// leave on the sender, and answers come back to the receiver, whose target address is the replyTo
// that each request carries.
Connection::Impl::Node& Connection::Impl::node(const std::string& address) {
  Node& n = nodes[address];
  if (n.sender == nullptr) {
    const std::string base = fmt::format("{}-{}-{}", address, container, nextLink++);
    n.replyTo = base + "-reply";
    n.sender = pn_sender(session, (base + "-s").c_str());
    pn_terminus_set_address(pn_link_target(n.sender), address.c_str());
    pn_terminus_set_address(pn_link_source(n.sender), n.replyTo.c_str());
    // Requests are sent already settled: the answer message is the confirmation, so no separate
    // disposition is awaited.
    pn_link_set_snd_settle_mode(n.sender, PN_SND_SETTLED);
    pn_link_open(n.sender);
    n.receiver = pn_receiver(session, (base + "-r").c_str());
    pn_terminus_set_address(pn_link_source(n.receiver), address.c_str());
    pn_terminus_set_address(pn_link_target(n.receiver), n.replyTo.c_str());
    pn_link_open(n.receiver);
    pn_link_flow(n.receiver, 16);
  }
  return n;
}

// Runs on the I/O thread. done is called before this returns if the connection is dead or the
// message cannot be encoded, and otherwise by the answer, a detached link or fail. The message is
// encoded here, so the caller may free m afterwards.
void Connection::Impl::request(const std::string& address, pn_message_t* m,
                               std::function<void(base::Expected<Response>)> done) {
  if (dead) return done(*dead);
  Node& n = node(address);
  const uint64_t id = nextID++;
  pn_msgid_t mid;
  mid.type = PN_ULONG;
  mid.u.as_ulong = id;
  pn_message_set_id(m, mid);
  pn_message_set_reply_to(m, n.replyTo.c_str());
  std::optional<std::string> bytes = encode(m);
  if (!bytes) return done(base::Error("event hub request too large to encode"));
  // Registered before sending, so that the entry exists by the time an answer is looked up.
  pending[id] = std::move(done);
  n.outbox.push_back(std::move(*bytes));
  sendOutbox(n);
}

void Connection::Impl::sendOutbox(Node& n) {
  // A new link has no credit, so the first request usually waits in the outbox until PN_LINK_FLOW
  // calls this again.
  while (n.sender != nullptr && !n.outbox.empty() && pn_link_credit(n.sender) > 0) {
    const std::string& bytes = n.outbox.front();
    uint64_t tag = nextID++;
    pn_delivery(n.sender, pn_dtag(reinterpret_cast<const char*>(&tag), sizeof tag));
    pn_link_send(n.sender, bytes.data(), bytes.size());
    // Fetched before advancing, because the link's current delivery changes with the advance.
    pn_delivery_t* d = pn_link_current(n.sender);
    pn_link_advance(n.sender);
    pn_delivery_settle(d);
    n.outbox.pop_front();
  }
}

namespace {

void putString(pn_data_t* d, std::string_view s) { pn_data_put_string(d, bytesOf(s)); }

// application-properties: a map of string keys to string values.
void setProperties(pn_message_t* m, std::initializer_list<std::pair<std::string, std::string>> kv) {
  pn_data_t* p = pn_message_properties(m);
  // Proton keeps a map as a flat list of children, so each key must be followed directly by its
  // value.
  pn_data_put_map(p);
  pn_data_enter(p);
  for (const auto& [k, v] : kv) {
    putString(p, k);
    putString(p, v);
  }
  pn_data_exit(p);
}

}  // namespace

// Sends the hub's access token to "$cbs", on opening and at each renewal. A signature given in the
// connection string is used as it stands; otherwise a token is signed here and a renewal scheduled
// once the broker has accepted it.
void Connection::Impl::putToken(std::function<void(base::Expected<void>)> done) {
  const std::string audience = Audience(cs);
  std::string token;
  base::SysTime expiry;
  if (!cs.Signature.empty()) {
    token = cs.Signature;
    expiry = TokenExpiry(token).value_or(base::SysTime::max());
  } else {
    expiry = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) +
             opts.TokenLifetime;
    token = SignToken(cs, audience, expiry);
  }
  OwnedMessage m;
  setProperties(m.m, {{"operation", "put-token"},
                      {"type", "servicebus.windows.net:sastoken"},
                      {"name", audience}});
  pn_data_t* body = pn_message_body(m.m);
  putString(body, token);
  request("$cbs", m.m, [this, done = std::move(done), expiry](base::Expected<Response> r) {
    if (!r) return done(r.error());
    if (r->Status != 200 && r->Status != 202) {
      return done(base::Error(
          fmt::format("event hub token refused (status {}): {}", r->Status, r->Description),
          base::ErrorKind::kDenied));
    }
    // A given signature cannot be made anew from here, so no timer is set for it.
    if (cs.Signature.empty()) scheduleRenewal(expiry);
    done({});
  });
}

void Connection::Impl::scheduleRenewal(base::SysTime expiry) {
  auto now = std::chrono::system_clock::now();
  // For a token expiring at 13:00 with RenewBefore of 10 minutes, scheduled at 12:00, the wait is
  // 50 minutes. If that moment has already passed, the renewal runs at once.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      expiry - opts.RenewBefore - std::chrono::time_point_cast<base::Duration>(now));
  if (wait < std::chrono::milliseconds(0)) wait = std::chrono::milliseconds(0);
  renewTimer.expires_after(wait);
  renewTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || dead) return;
    // Success schedules the next renewal through putToken, so the chain goes on for as long as the
    // connection lives.
    putToken([this](base::Expected<void> r) {
      // Without a valid token the broker detaches every link soon; say why now.
      if (!r) fail(r.error());
    });
    pump();
  });
}

// Opens a new link for the receiver, both the first time and after a detach. Position and credit
// come from the receiver, so a new link carries on where the old one stopped.
void Connection::Impl::attach(const std::shared_ptr<Receiver>& r) {
  const std::string address =
      fmt::format("{}/ConsumerGroups/$Default/Partitions/{}", cs.EntityPath, r->partition);
  const std::string name = fmt::format("{}-p{}-{}", container, r->partition, nextLink++);
  pn_link_t* l = pn_receiver(session, name.c_str());
  pn_terminus_t* src = pn_link_source(l);
  pn_terminus_set_address(src, address.c_str());
  pn_terminus_set_address(pn_link_target(l), name.c_str());
  // With a last offset of 4096 this reads "amqp.annotation.x-opt-offset > '4096'". The comparison
  // is strict, so the event at that offset is not delivered again.
  const std::string expr =
      fmt::format("amqp.annotation.x-opt-offset > '{}'", r->lastOffset.value_or("@latest"));
  pn_data_t* f = pn_terminus_filter(src);
  // The filter is a map from the selector's symbol to a described value, which holds the same
  // symbol as descriptor and then the expression. Each enter needs its exit, or later nodes would
  // land at the wrong level.
  pn_data_put_map(f);
  pn_data_enter(f);
  pn_data_put_symbol(f, bytesOf(kSelector));
  pn_data_put_described(f);
  pn_data_enter(f);
  pn_data_put_symbol(f, bytesOf(kSelector));
  putString(f, expr);
  pn_data_exit(f);
  pn_data_exit(f);
  pn_link_set_max_message_size(l, kMaxMessage);
  pn_link_open(l);
  r->link = l;
  r->deliveredSinceAttach = false;
  // Link events are handled only in a later pump, so registering after the open misses none.
  receivers[l] = r;
  uint32_t queued = 0;
  {
    std::lock_guard lk(r->mu);
    // Credit covers only the free part of the window: with Credit 300, 120 events queued and 30 in
    // hand, the new link gets 150. Events handled but not yet granted already count as free, so
    // consumed restarts at 0; keeping it would grant them twice.
    queued = static_cast<uint32_t>(r->queue.size()) + r->inHand;
    r->consumed = 0;
  }
  if (queued < opts.Credit) pn_link_flow(l, static_cast<int>(opts.Credit - queued));
}

void Connection::Impl::grant(Receiver& r) {
  // The link may have gone since this was posted. consumed is then left alone, and attach works
  // the credit out afresh for the next link.
  if (dead || r.link == nullptr || receivers.count(r.link) == 0) return;
  uint32_t n = 0;
  {
    std::lock_guard lk(r.mu);
    // Takes everything handled up to now, so if two grants were posted close together the second
    // may find 0 and do nothing.
    n = r.consumed;
    r.consumed = 0;
  }
  if (n > 0) pn_link_flow(r.link, static_cast<int>(n));
}

// The handler's thread: takes all queued events at once, passes them to the handler in order and
// reports them back so that credit can be renewed. It ends on a stop request, on a handler error,
// or when the I/O side has ended and the queue is empty.
void Connection::Receiver::run() {
  const base::Context& ctx = cancel.GetContext();
  // With Credit 300 this is 150; the lower bound keeps it at 1 when Credit is 1.
  const uint32_t batch = std::max<uint32_t>(1, conn->impl_->opts.Credit / 2);
  std::deque<Event> taken;
  uint32_t handled = 0;  // since the last report
  // Hands back what the handler has taken, and credit for it once half the window is used.
  auto report = [&](bool always) {
    // The lock is taken once per batch or at the end of a round, not for each event. With a batch
    // of 150 and rounds of 40, credit is asked for after the fourth round, at 160.
    if (handled == 0 || (!always && handled < batch)) return;
    bool give = false;
    {
      std::lock_guard lk(mu);
      // Both counters change under one lock, so attach never sees an event as both in hand and
      // consumed.
      inHand -= handled;
      consumed += handled;
      give = consumed >= batch;
    }
    handled = 0;
    if (give) {
      keep->post([w = self] {
        // The work holds only a weak reference, so it neither prolongs the receiver's life nor
        // touches one that is gone.
        if (auto r = w.lock()) r->conn->impl_->grant(*r);
      });
    }
  };
  while (true) {
    {
      std::unique_lock lk(mu);
      waiting = true;
      cv.wait(lk, [&] { return stopRequested || !queue.empty() || ioEnded; });
      waiting = false;
      // A stop comes before the queue, so events not yet taken are abandoned; an ended I/O side
      // comes after it, so those events are still handled.
      if (stopRequested) break;
      if (queue.empty()) {
        err = ioErr;
        break;
      }
      // Everything queued is taken under one lock; the I/O thread then wakes this one only
      // when it finds it waiting.
      taken.swap(queue);
      inHand += static_cast<uint32_t>(taken.size());
    }
    bool failed = false;
    while (!taken.empty() && !stopping.load(std::memory_order_relaxed)) {
      base::Expected<void> r = handler(ctx, taken.front());
      taken.pop_front();
      if (!r) {
        std::lock_guard lk(mu);
        err = r.error();
        // Keeps onLinkClosed from attaching again while the detach is still on its way. The failed
        // event is not counted as handled.
        stopRequested = true;
        failed = true;
        break;
      }
      ++handled;
      report(false);
    }
    report(true);
    if (failed) {
      // The link belongs to the I/O thread, so closing it is posted and not done here.
      detach();
      break;
    }
  }
  // Closed last, after err is set, so whoever waits for Done finds the final error in Err.
  done->Close();
}

void Connection::Receiver::detach() {
  keep->post([w = self] {
    auto r = w.lock();
    // The erase decides who closes the link: when a handler error and Close both call detach, the
    // second finds no entry and leaves the link alone.
    if (r && r->link != nullptr && r->conn->impl_->receivers.erase(r->link) > 0) {
      pn_link_close(r->link);
    }
  });
}

// Cancels the handler's context and waits until the handler has returned, however long that takes;
// ctx does not limit the wait. Called from inside the handler it skips the join, which would wait
// for itself.
base::Expected<void> Connection::Receiver::Close(const base::Context& ctx) {
  (void)ctx;
  {
    std::lock_guard lk(mu);
    stopRequested = true;
    stopping = true;
    cv.notify_all();
  }
  cancel.Cancel();
  detach();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  return {};
}

// Returns once the broker has accepted the link, or with the refusal or timeout. An empty
// startOffset means only events that arrive from now on. The handler runs on its own thread and
// may be called before this returns.
base::Expected<std::shared_ptr<Listener>> Connection::Receive(const base::Context& ctx,
                                                              const std::string& partition,
                                                              Handler handler,
                                                              const std::string& startOffset) {
  auto r = std::make_shared<Receiver>();
  r->conn = this;
  r->keep = shared_from_this();
  r->self = r;
  r->partition = partition;
  r->handler = std::move(handler);
  if (!startOffset.empty()) r->lastOffset = startOffset;
  auto waiter = std::make_shared<Waiter<void>>();
  post([this, r, waiter] {
    if (impl_->dead) return waiter->Set(*impl_->dead);
    r->onAttach = [waiter](base::Expected<void> res) { waiter->Set(std::move(res)); };
    impl_->attach(r);
  });
  r->thread = std::thread([raw = r.get()] { raw->run(); });
  // After a timeout the attach may still be under way. The detach that Close posts runs after it
  // and removes the link.
  if (auto res = waiter->Wait(ctx, "event hub receive"); !res) {
    (void)r->Close(base::Context());
    return res.error();
  }
  return std::shared_ptr<Listener>(r);
}

// Reads the hub's properties when partition is empty, and otherwise those of one partition; the
// unused half of the pair keeps its defaults. The request and the decoding run on the I/O thread,
// while the caller waits under ctx.
base::Expected<std::pair<HubInfo, PartitionInfo>> Connection::Management(
    const base::Context& ctx, const std::string& partition) {
  using Answer = std::pair<HubInfo, PartitionInfo>;
  auto waiter = std::make_shared<Waiter<Answer>>();
  post([this, partition, waiter] {
    OwnedMessage m;
    // Each management request carries a token of its own among its properties, separate from the
    // one given to "$cbs".
    const std::string token =
        impl_->cs.Signature.empty()
            ? SignToken(
                  impl_->cs, Audience(impl_->cs),
                  std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) +
                      impl_->opts.TokenLifetime)
            : impl_->cs.Signature;
    if (partition.empty()) {
      setProperties(m.m, {{"operation", "READ"},
                          {"name", impl_->cs.EntityPath},
                          {"type", "com.microsoft:eventhub"},
                          {"security_token", token}});
    } else {
      setProperties(m.m, {{"operation", "READ"},
                          {"name", impl_->cs.EntityPath},
                          {"type", "com.microsoft:partition"},
                          {"partition", partition},
                          {"security_token", token}});
    }
    pn_data_put_map(pn_message_body(m.m));
    impl_->request(
        "$management", m.m,
        [waiter, wantPartition = !partition.empty()](base::Expected<Response> r) {
          if (!r) return waiter->Set(r.error());
          if (r->Status != 200) {
            return waiter->Set(
                base::Error(fmt::format("event hub management request refused "
                                        "(status {}): {}",
                                        r->Status, r->Description)));
          }
          Answer answer;
          HubInfo& hub = answer.first;
          PartitionInfo* info = wantPartition ? &answer.second : nullptr;
          // Decoded inside the callback, because the message is freed as soon as the callback
          // returns.
          pn_data_t* body = pn_message_body(r->Msg->m);
          pn_data_rewind(body);
          if (!pn_data_next(body) || pn_data_type(body) != PN_MAP) {
            return waiter->Set(base::Error("event hub management answer is not a map"));
          }
          eachMapEntry(body, [&](const std::string& key, pn_data_t* v) {
            if (key == "name") {
              hub.Path = scalarText(v).value_or("");
              if (info != nullptr) info->HubPath = hub.Path;
            } else if (key == "partition_ids" && pn_data_type(v) == PN_ARRAY) {
              size_t n = pn_data_get_array(v);
              // The exit below puts the cursor back on the array, from where eachMapEntry goes on
              // to the next key.
              pn_data_enter(v);
              for (size_t i = 0; i < n && pn_data_next(v); ++i) {
                if (auto s = scalarText(v)) hub.PartitionIDs.push_back(*s);
              }
              pn_data_exit(v);
            } else if (info == nullptr) {
              return;
            } else if (key == "partition") {
              info->PartitionID = scalarText(v).value_or("");
            } else if (key == "begin_sequence_number") {
              // -1 stands for a number that is present but unreadable, which keeps it apart from a
              // real sequence number of 0.
              info->BeginSequence = scalarInt(v).value_or(-1);
            } else if (key == "last_enqueued_sequence_number") {
              info->LastSequence = scalarInt(v).value_or(-1);
            } else if (key == "last_enqueued_offset") {
              info->LastOffset = scalarText(v).value_or("");
            } else if (key == "last_enqueued_time_utc" && pn_data_type(v) == PN_TIMESTAMP) {
              info->LastEnqueued =
                  base::SysTime(std::chrono::milliseconds(pn_data_get_timestamp(v)));
            }
          });
          waiter->Set(std::move(answer));
        });
  });
  return waiter->Wait(ctx, "event hub management");
}

}  // namespace eventhubs
