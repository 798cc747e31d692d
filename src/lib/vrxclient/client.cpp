/*
 * Carries records from producers to the platform over one websocket at a time, holding them in an
 * acknowledgement buffer meanwhile. Admission wakes the connection's loop, which pulls from the
 * buffer, encodes and sends. Control frames return on that same loop and move the window, start a
 * pause, acknowledge records or ask for a reconnection. A separate thread reconnects, because the
 * loop cannot wait for its own end. Whole connects and disconnects run under connMutex_, and
 * shutdown has to finish the reconnection thread before it drops the connection.
 */
#include "lib/vrxclient/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/compress.h"
#include "base/hash.h"
#include "lib/halvora/organization.h"
#include "lib/vrxclient/crash_report.h"
#include "lib/vrxclient/extra_ca.h"
#include "lib/vrxclient/wire.h"
#include "net/url.h"
#include "net/websocket.h"
#include "os/env.h"

namespace vrxclient {
namespace {

using namespace std::chrono_literals;

// Applies only when the caller's context has no deadline of its own.
constexpr base::Duration kFirstFrameTimeout = 25s;
constexpr base::Duration kDefaultReadLimit = 24h;
constexpr base::Duration kPingInterval = 30s;
constexpr base::Duration kWriteTimeout = 1800s;
constexpr base::Duration kCloseTimeout = 5s;
constexpr base::Duration kDrainLimit = 60s;
// Caps a single pause request, not their sum: requests that follow one another still add up in
// takePause.
constexpr uint64_t kMaxPauseSeconds = 86400;

// The trust of proxied connections: the default roots and the embedded certificate. Built once
// and shared by every client and every dial, since a context holding the system's roots takes
// most of a megabyte.
const base::Expected<net::TLSClientConfig>& ProxyTrust() {
  // A failure is kept as well: if the certificate cannot be added once, each later proxied dial in
  // this process gets the same error.
  static const base::Expected<net::TLSClientConfig> trust =
      net::TLSClientConfig::WithExtraPEM(kExtraCAPEM);
  return trust;
}
constexpr size_t kTakeBatch = 256;

std::atomic<int64_t> initialReconnectBackoff{std::chrono::nanoseconds(4s).count()};

// The pattern is checked only at run time and needs one placeholder: "Dial(): {}" with the cause
// "refused" gives "Dial(): refused".
base::Error wrapText(const base::Error& cause, std::string_view pattern) {
  return base::Wrap(cause, fmt::format(fmt::runtime(pattern), cause.Text()));
}

}  // namespace

base::Duration InitialReconnectBackoff() { return base::Duration(initialReconnectBackoff.load()); }
// A reconnection already under way has read the old value; the new one counts from the next
// reconnectLoop.
void SetInitialReconnectBackoff(base::Duration d) { initialReconnectBackoff.store(d.count()); }

// What the buffer's notifier and the pause timers use to wake the current connection's loop.
struct Client::Link {
  // Held through the whole of Notify, so once Set(nullptr) returns no caller is still inside the
  // old connection and disconnect may destroy it.
  std::mutex Mu;
  net::WsConnection* Conn = nullptr;
  // True while a pause timer is pending, which keeps repeated pulls during one pause from
  // scheduling a timer each.
  std::atomic<bool> PauseTimerArmed = false;

  void Set(net::WsConnection* c) {
    std::lock_guard lk(Mu);
    Conn = c;
  }
  void Notify() {
    std::lock_guard lk(Mu);
    if (Conn != nullptr) Conn->Notify();
  }
};

// One connection: the websocket and what its loop thread keeps between callbacks.
struct Client::Session final : net::WsConnection::Handler {
  Session(Client& c, std::unique_ptr<net::WsConnection> conn) : C(c), Conn(std::move(conn)) {}

  // Every frame from the platform is a control message, whatever its opcode: one that does not
  // decode as one is a broken connection.
  void OnText(std::string_view text) override { onControl(text); }
  void OnBinary(std::string_view bytes) override { onControl(bytes); }

  // The first frame decides whether the connection is accepted, so its result goes to
  // connectLocked, which waits on cv, and a bad one fails that attempt. Later frames have nobody
  // waiting, so a bad one asks for the reconnection itself.
  void onControl(std::string_view text) {
    auto m = protocol::DecodeControl(text);
    if (!firstDone) {
      firstDone = true;
      base::Expected<void> r = m ? C.processControlMessage(*m) : base::Expected<void>(m.error());
      std::lock_guard lk(mu);
      gotFirst = true;
      if (!r) firstErr = r.error();
      cv.notify_all();
      return;
    }
    if (!m) {
      if (!C.isStop_) {
        C.onWarning(m.error().Text());
        C.setLastError(m.error());
        C.Reconnect();
      }
      // The end this causes is already reported, and the reconnection asked for.
      dropped = true;
      Conn->Abort();
      return;
    }
    (void)C.processControlMessage(*m);
  }

  // Reconnect only starts a thread, and that thread then blocks in waitEnded until this handler
  // sets ended. Waiting here for the disconnection would therefore never finish.
  void OnClosed(const base::Error& why) override {
    std::unique_lock lk(mu);
    const bool wasRunning = running;
    lk.unlock();
    // An end before running is set is left to connectLocked to report, and one under isStop_ was
    // asked for by disconnect.
    if (wasRunning && !C.isStop_ && !dropped) {
      const auto* d = why.As<net::WsClosedDetail>();
      // An end that carries no detail is treated as a read failure and reported with its plain
      // text.
      const net::WsEnd end = d != nullptr ? d->End : net::WsEnd::kRead;
      if (end == net::WsEnd::kWriteData) {
        C.onWarning("timeout sending data, reconnecting: " + why.Text());
      } else if (end == net::WsEnd::kWriteControl) {
        C.onWarning("keepalive failed, reconnecting: " + why.Text());
      } else {
        C.onWarning(why.Text());
      }
      C.setLastError(why);
      C.Reconnect();
    }
    // Reading, writing and pings all end with the connection's one loop.
    if (wasRunning) C.log("vrx-client connection ended: " + why.Text());
    // Setting ended comes last: as soon as waitEnded sees it, the other thread may destroy this
    // session, so no member may be used after this block.
    lk.lock();
    ended = true;
    endErr = why;
    cv.notify_all();
  }

  void Pull(net::FrameBatch& out) override {
    // After a disconnect isStop_ stays true until connectLocked accepts the next connection, so no
    // records are taken for one that still awaits its first frame.
    if (C.isStop_ || !takePause()) return;
    while (!out.Full()) {
      batch.clear();
      if (C.ab_->TakeForDelivery(batch, kTakeBatch) == 0) break;
      // Everything taken is encoded, even if the output fills up midway: Full is tested only
      // between batches, so up to 255 deliveries can follow the one that filled it.
      for (const Delivery& d : batch) encode(d, out);
    }
    batch.clear();
  }

  // Starts a pause the platform asked for; false while one is running.
  bool takePause() {
    // Requests extend the pause. With 10 seconds asked for at second 100 the pause ends at 110; 5
    // more asked for at 103 start from max(103, 110) and end at 115.
    const int64_t now = C.clock_->Steady().time_since_epoch().count();
    // The exchange consumes each request once, and the loop picks up one that lands while the
    // previous is being added. Of two that arrive before a pull, only the later counts, since the
    // field is overwritten.
    while (const uint64_t secs = C.backoffTime_.exchange(0)) {
      C.log(fmt::format("backing off {} seconds", secs));
      const auto pause = std::chrono::seconds(std::min(secs, kMaxPauseSeconds));
      // A pause asked for while one runs follows it rather than cutting it short.
      const int64_t from = std::max(now, C.backoffUntil_.load());
      C.backoffUntil_ = from + std::chrono::nanoseconds(pause).count();
    }
    const int64_t until = C.backoffUntil_.load();
    if (until <= now) return true;
    // A timer armed before the pause was extended fires at the old end. The pull it causes finds
    // time left and arms another for the rest.
    if (!C.link_->PauseTimerArmed.exchange(true)) {
      // The timer wakes whichever connection is current when the pause ends.
      std::weak_ptr<Link> link = C.link_;
      C.clock_->Schedule(base::Instant(base::Duration(until)), [link] {
        if (auto l = link.lock()) {
          // Cleared before the wake-up, because the pull that follows may need to arm the next
          // timer.
          l->PauseTimerArmed = false;
          l->Notify();
        }
      });
    }
    return false;
  }

  // Uncompressed records are written straight into the frame's buffer. Compressed ones pass
  // through plain and zipped, which are members so that their memory is reused from record to
  // record.
  void encode(const Delivery& d, net::FrameBatch& out) {
    if (!C.options_.IsCompressed) {
      out.AddBinaryWith(
          [&](std::string& buf) { protocol::AppendMessagePack(*d.Message, buf, d.ForceAck); });
      return;
    }
    plain.clear();
    protocol::AppendMessagePack(*d.Message, plain, d.ForceAck);
    gzip.Compress(plain, zipped);
    out.AddBinary(zipped);
  }

  // Must not be called on the loop thread: that thread sets ended in OnClosed, so the wait would
  // block what it waits for.
  void waitEnded() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return ended; });
  }

  Client& C;
  std::unique_ptr<net::WsConnection> Conn;
  // Guards the fields from gotFirst to endErr, which the loop thread shares with the thread that
  // connects or disconnects.
  std::mutex mu;
  std::condition_variable cv;
  bool gotFirst = false;
  std::optional<base::Error> firstErr;
  // Set by connectLocked once the connection is accepted; from then on OnClosed reports an end and
  // asks for a reconnection.
  bool running = false;
  bool ended = false;
  std::optional<base::Error> endErr;
  // Loop thread only.
  bool firstDone = false;
  bool dropped = false;  // ended by us for a frame that was no control message
  std::vector<Delivery> batch;
  std::string plain, zipped;
  base::GzipCompressor gzip;
};

Client::Client(ClientOptions opts) : options_(std::move(opts)), link_(std::make_shared<Link>()) {}

Client::~Client() {
  if (!closed_) (void)Close();
  std::lock_guard lk(reconnectMu_);
  if (reconnectThread_.joinable()) reconnectThread_.join();
}

base::Expected<std::unique_ptr<Client>> Client::New(const base::Context& ctx, ClientOptions opts) {
  TRY(PrepareOptions(opts));
  // A sink client has no buffer, session or URL, which is why the public methods test TestSinkMode
  // or ab_ before using them.
  if (opts.TestSinkMode) return std::unique_ptr<Client>(new Client(std::move(opts)));

  halvora::ClientOptions orgOpts;
  orgOpts.OID = opts.Identity.Oid;
  TRY_ASSIGN(auto org, halvora::NewOrganizationFromClientOptions(orgOpts, nullptr));
  std::string url = opts.DestURL;
  if (url.empty()) {
    auto urls = org->GetURLsWithContext(ctx);
    if (!urls) {
      // Tells a failed lookup from one cut short: only when the context is done is its error
      // returned in place of the lookup's.
      if (!ctx.Done()) return std::move(urls).error();
      const base::Error cause = *ctx.Err();
      return base::Wrap(cause, "context cancelled during URL resolution: " + cause.Text());
    }
    const auto it = urls->find("hv_wss");
    // The map always holds the key; an empty value is as good as none.
    if (it == urls->end() || it->second.empty()) return base::Error("site url for org not found");
    url = fmt::format("wss://{}/vrx", it->second);
  }
  if (opts.Hostname.empty()) opts.Hostname = os::Hostname().value_or("");
  TRY_ASSIGN(auto ab, AckBuffer::New(opts.BufferOptions, ctx.GetClock()));
  TRY_ASSIGN(std::string instanceID, base::NewUUID());

  std::unique_ptr<Client> c(new Client(std::move(opts)));
  c->clock_ = &ctx.GetClock();
  c->org_ = std::move(org);
  c->wssURL_ = std::move(url);
  c->instanceID_ = std::move(instanceID);
  c->ab_ = std::move(ab);
  c->closeCtx_ = base::CancelSource(base::Context(*c->clock_));
  std::weak_ptr<Link> link = c->link_;
  // The notifier holds the link weakly and never names the client, so a call that comes between
  // connections finds a null Conn and does nothing.
  c->ab_->SetDeliveryNotifier([link] {
    if (auto l = link.lock()) l->Notify();
  });
  // Spaces the retries of a proxied dial only; a first connection that fails is not tried again
  // here.
  ReconnectBackoff first(1s, 2s);
  if (auto r = c->connect(ctx, nullptr, first); !r) {
    c->failConstruction();
    return std::move(r).error();
  }
  return c;
}

// Even a first connection can have started a reconnection thread, since its first frame may be
// "re". That thread has to be joined before the client is destroyed, and closed_ keeps the
// destructor from running Close on top.
void Client::failConstruction() {
  isClosing_ = true;
  closeCtx_.Cancel();
  ab_->Close();
  {
    std::lock_guard lk(reconnectMu_);
    if (reconnectThread_.joinable()) reconnectThread_.join();
  }
  (void)disconnect(false);
  closed_ = true;
}

base::Expected<void> Client::connect(const base::Context& ctx,
                                     const std::function<void()>& onConnected,
                                     ReconnectBackoff& backoff) {
  log("vrx-client connecting");
  std::function<void()> deliveredCallback;
  base::Expected<void> result;
  {
    // Held across dial retries and the wait for the first frame, so disconnect can block that
    // long. Close cancels closeCtx_ first to cut a reconnection attempt short.
    std::lock_guard lk(connMutex_);
    std::optional<std::string> crash;
    if (options_.CrashReport && !isClosing_) crash = options_.CrashReport->Claim();
    bool delivered = false;
    result = connectLocked(ctx, backoff, onConnected, crash.value_or(""), delivered);
    // Each claimed report is released whatever the outcome, with delivered telling whether the
    // platform accepted the header that carried it.
    if (crash) deliveredCallback = options_.CrashReport->Release(delivered);
  }
  // Called after connMutex_ is released, so the callback does not run under the connection lock.
  if (deliveredCallback) deliveredCallback();
  return result;
}

base::Expected<std::unique_ptr<Client::Session>> Client::dial(const base::Context& ctx,
                                                              ReconnectBackoff& backoff) {
  net::WsDialOptions d;
  // GenURL, when set, is asked anew for each call of dial but not for the retries inside it.
  d.URL = options_.GenURL ? options_.GenURL() : wssURL_;
  d.WriteTimeout = kWriteTimeout;
  if (options_.Proxy.URL.empty()) {
    d.ProxyFromEnvironment = true;
  } else {
    base::Expected<void> made;
    if (auto p = net::Url::ParseAbsolute(options_.Proxy.URL); !p) {
      made = base::Errorf("invalid proxy URL: {}", p.error().Text());
    } else if (!kExtraCAPEM.empty()) {
      if (const auto& tls = ProxyTrust(); tls) {
        d.TLS = *tls;
      } else {
        made = base::Error("failed to add google WR3 intermediate certificate");
      }
    }
    if (!made) {
      onError(wrapText(made.error(), "createProxyDialer(): {}"));
      setLastError(made.error());
      return made.error();
    }
    d.ProxyURL = options_.Proxy.URL;
    d.ProxyUser = options_.Proxy.Username;
    d.ProxyPassword = options_.Proxy.Password;
    d.HandshakeTimeout = options_.Proxy.HandshakeTimeout;
    d.ProxyConnectTimeout = options_.Proxy.ConnectTimeout;
    d.ProxyReadWriteTimeout = options_.Proxy.ReadWriteTimeout;
  }
  // Through a proxy, failures 1 and 2 give a warning and a wait, and failure 3 is returned. A
  // direct dial returns its first failure, and reconnectLoop does any repeating.
  const int attempts = options_.Proxy.URL.empty() ? 1 : 3;
  for (int i = 1;; ++i) {
    if (ctx.Done()) return *ctx.Err();
    auto conn = net::WsConnection::Dial(ctx, d);
    if (conn) return std::make_unique<Session>(*this, std::move(*conn));
    if (i < attempts) {
      onWarning(fmt::format("Dial attempt {} failed: {}, retrying...", i, conn.error().Text()));
      TRY(backoff.Wait(ctx, [this](const std::string& s) { log(s); }));
      continue;
    }
    onError(wrapText(conn.error(), "Dial(): {}"));
    setLastError(conn.error());
    return std::move(conn).error();
  }
}

// The caller holds connMutex_. session_ is assigned only near the end, so a failed attempt leaves
// it empty.
base::Expected<void> Client::connectLocked(const base::Context& ctx, ReconnectBackoff& backoff,
                                           const std::function<void()>& onConnected,
                                           const std::string& crashText, bool& delivered) {
  if (isClosing_) return ErrClientClosing;
  TRY_ASSIGN(std::unique_ptr<Session> s, dial(ctx, backoff));
  // Waits for the loop to end before returning, because the session is destroyed with this
  // function's scope while the loop still calls into it.
  auto fail = [&](base::Error e) {
    s->Conn->Abort();
    s->waitEnded();
    setLastError(e);
    return e;
  };

  protocol::ConnectionHeader h;
  h.Oid = options_.Identity.Oid;
  h.InstallationKey = options_.Identity.InstallationKey;
  h.Hostname = options_.Hostname;
  h.Platform = options_.Platform;
  h.Architecture = options_.Architecture;
  h.Mapping = options_.Mapping;
  h.Mappings = options_.Mappings;
  h.SensorSeedKey = options_.SensorSeedKey;
  h.IsCompressed = options_.IsCompressed;
  h.InstanceID = instanceID_;
  h.Indexing = options_.Indexing;
  h.CrashReport = crashText;
  // Handed over before Start, so the header goes ahead of any record the loop pulls.
  s->Conn->SendText(protocol::EncodeHeader(h));

  net::WsConnection* conn = s->Conn.get();
  // Cancelling aborts the connection, which sets ended and so wakes the wait below without waiting
  // for the deadline.
  auto sub = ctx.OnDone([conn] { conn->Abort(); });
  s->Conn->Start(s.get());
  const base::Instant deadline =
      ctx.Deadline().value_or(base::SatAdd(ctx.GetClock().Steady(), kFirstFrameTimeout));
  bool got;
  {
    std::unique_lock lk(s->mu);
    got = ctx.GetClock().WaitUntil(s->cv, lk, deadline, [&] { return s->gotFirst || s->ended; });
    // An end without a first frame is a failure. If both have happened the frame is judged first,
    // and the end is caught by the later check of ended.
    got = got && s->gotFirst;
  }
  sub.Reset();
  // Tested before the session's own end, so a cancelled attempt returns the context's error and
  // not that of the abort it caused.
  if (ctx.Done()) return fail(*ctx.Err());
  if (!got) {
    std::unique_lock lk(s->mu);
    if (!s->ended) {
      lk.unlock();
      return fail(
          base::Error("i/o timeout reading the first control frame", base::ErrorKind::kTimeout));
    }
    const base::Error why = *s->endErr;
    lk.unlock();
    const auto* d = why.As<net::WsClosedDetail>();
    if (d != nullptr && d->End == net::WsEnd::kWriteControl)
      onWarning("WriteJSON(): " + why.Text());
    return fail(why);
  }
  if (s->firstErr) return fail(*s->firstErr);
  // Stays true even if a later step fails: the header was accepted, so the crash report must not
  // count as undelivered.
  delivered = true;

  if (isClosing_) {
    (void)s->Conn->Close(0, {}, kCloseTimeout);
    s->waitEnded();
    return ErrClientClosing;
  }
  // Cleared before the session counts as running: an end that comes right after must see the
  // flag clear and ask for a reconnection, or the new connection would die unnoticed.
  isStop_ = false;
  std::optional<base::Error> endedEarly;
  {
    std::lock_guard lk(s->mu);
    if (s->ended) {
      endedEarly = s->endErr;
    } else {
      s->running = true;
    }
  }
  if (endedEarly) return fail(*endedEarly);
  const base::Duration live = options_.LivenessTimeout;
  if (live > base::Duration::zero()) {
    s->Conn->SetReadTimeout(live);
    // A third of the liveness limit, held between 1 ms and 30 s: a limit of 30 s pings every 10 s,
    // and one of 120 s would give 40 s but pings every 30 s.
    s->Conn->SetPingInterval(std::clamp<base::Duration>(live / 3, 1ms, kPingInterval));
  } else {
    s->Conn->SetReadTimeout(kDefaultReadLimit);
    s->Conn->SetPingInterval(kPingInterval);
  }
  session_ = std::move(s);
  link_->Set(session_->Conn.get());
  if (const size_t held = ab_->GetUnAcked().size(); held > 0) {
    log(fmt::format("re-transmitting {} previously unacked messages", held));
  }
  if (onConnected) onConnected();
  log("vrx-client connected");
  // Wake-ups sent while no connection was linked were dropped, so records already in the buffer
  // need this one to start moving.
  session_->Conn->Notify();
  return {};
}

// The order matters: isStop_ first, so pulls stop and the coming end is not taken for a fault;
// then the link is cleared, the loop is waited for, and only then is the session destroyed. With
// no session it succeeds at once.
base::Expected<void> Client::disconnect(bool sendClose) {
  log("vrx-client disconnecting");
  isStop_ = true;
  std::lock_guard lk(connMutex_);
  if (!session_) return {};
  link_->Set(nullptr);
  base::Expected<void> closed;
  if (sendClose) {
    // Fails when the close frame could not go out in time (a peer that stopped reading): the
    // connection is dropped all the same, and the caller learns that it did not end cleanly.
    closed = session_->Conn->Close(0, {}, kCloseTimeout);
  } else {
    session_->Conn->Abort();
  }
  session_->waitEnded();
  session_.reset();
  if (!closed) setLastError(closed.error());
  return closed;
}

void Client::Reconnect() {
  if (options_.TestSinkMode || isClosing_) return;
  uint32_t idle = 0;
  // The step from 0 to 1 lets one caller through; requests made while a reconnection is under way
  // are dropped.
  if (!isReconnecting_.compare_exchange_strong(idle, 1)) return;
  std::lock_guard lk(reconnectMu_);
  // Tested again under the lock: shutdown sets the flag before it takes reconnectMu_ to join, so
  // no thread can be started behind that join.
  if (isClosing_) {
    isReconnecting_ = 0;
    return;
  }
  // This can only be a loop that has already reset isReconnecting_ and is about to return, so the
  // join is short.
  if (reconnectThread_.joinable()) reconnectThread_.join();
  reconnectThread_ = std::thread([this] { reconnectLoop(); });
}

void Client::reconnectLoop() {
  // With a liveness timeout set, the old connection is aborted, which saves waiting up to 5 s for
  // a close frame to a peer that may be gone.
  if (auto r = disconnect(options_.LivenessTimeout <= base::Duration::zero()); !r) {
    setLastError(r.error());
    onWarning("error disconnecting: " + r.error().Text());
  }
  // The window shrinks to 1 until an "fl" message sets a new one. Both calls come after
  // disconnect, when no pull of the old connection can still be running.
  ab_->UpdateCapacity(1);
  ab_->ResetDelivery();
  const base::Duration initial = InitialReconnectBackoff();
  ReconnectBackoff backoff(initial, base::SatMul(initial, 2));
  bool cleared = false;
  for (;;) {
    base::Context attempt = closeCtx_.GetContext();
    if (options_.ReconnectTimeout > base::Duration::zero()) {
      // Limits one attempt, dialling and the first frame together, and not the whole series.
      attempt = attempt.WithTimeout(options_.ReconnectTimeout);
    }
    auto r = connect(
        attempt,
        [&] {
          cleared = true;
          isReconnecting_ = 0;
        },
        backoff);
    if (r || r.error().Is(ErrClientClosing) || isClosing_) break;
    setLastError(r.error());
    onWarning("error reconnecting: " + r.error().Text());
    if (!backoff.Wait(closeCtx_.GetContext(), [this](const std::string& s) { log(s); })) break;
  }
  // Skipped when the callback has already reset the flag: by now a newer Reconnect may have set it
  // to 1, and clearing it would let a second one in.
  if (!cleared) isReconnecting_ = 0;
}

// An error result matters only for the first frame, where it fails the connection; for later
// frames the session discards it, and any reaction has to happen in here.
base::Expected<void> Client::processControlMessage(const protocol::ControlMessage& m) {
  if (m.Verb == "rd") return {};
  if (m.Verb == "re") {
    Reconnect();
    return base::Error("reconnect requested");
  }
  if (m.Verb == "bo") {
    backoffTime_ = m.Duration;
    // If the connection is not linked yet this does nothing, and the request waits in backoffTime_
    // for the first pull.
    link_->Notify();
    return {};
  }
  if (m.Verb == "fl") {
    log(fmt::format("flow control adjusted: {} -> {}", ab_->GetCurrentCapacity(), m.WindowSize));
    ab_->UpdateCapacity(m.WindowSize);
    return {};
  }
  if (m.Verb == "ack") {
    // A failed ack is only warned about and does not end the connection, even as the first frame.
    if (auto r = ab_->Ack(m.SeqNum); !r) {
      setLastError(r.error());
      onWarning(fmt::format("error acking {}: {}", m.SeqNum, r.error().Text()));
    }
    return {};
  }
  if (m.Verb == "error") {
    base::Error e(m.Error);
    onError(e);
    return e;
  }
  base::Error e = base::Errorf("received unknown control message: {}", m.Verb);
  onWarning(e.Text());
  setLastError(e);
  return e;
}

void Client::setLastError(std::optional<base::Error> e) {
  std::lock_guard lk(errorMutex_);
  lastError_ = std::move(e);
}

std::optional<base::Error> Client::GetLastError() const {
  std::lock_guard lk(errorMutex_);
  return lastError_;
}

// The three callbacks run on whichever thread reports, among them the loop thread and threads
// holding connMutex_, so one that blocks stalls delivery or connecting.
void Client::log(const std::string& text) const {
  if (options_.DebugLog) options_.DebugLog(text);
}
void Client::onError(const base::Error& e) const {
  if (options_.OnError) options_.OnError(e);
}
void Client::onWarning(const std::string& text) const {
  if (options_.OnWarning) options_.OnWarning(text);
}

base::Expected<void> Client::Ship(MessagePtr msg, base::Duration timeout) {
  if (options_.TestSinkMode) return {};
  return ab_->Add(std::move(msg), timeout);
}

base::Expected<size_t> Client::ShipAvailable(std::span<MessagePtr> msgs) {
  if (options_.TestSinkMode) return msgs.size();
  return ab_->AddAvailable(msgs);
}

base::Expected<AdmissionReceipt> Client::ShipWithReceipt(MessagePtr msg, base::Duration timeout) {
  return ShipWithReceiptOptions(std::move(msg), timeout, {});
}

base::Expected<AdmissionReceipt> Client::ShipWithReceiptOptions(MessagePtr msg,
                                                                base::Duration timeout,
                                                                ShipOptions opts) {
  if (options_.TestSinkMode) return ErrReceiptUnavailable;
  auto state = std::make_shared<ReceiptState>();
  TRY(ab_->Add(std::move(msg), timeout, state, opts.MaxTransmissions));
  return AdmissionReceipt{receiptOwner(), std::move(state)};
}

std::shared_ptr<ReceiptOwner> Client::receiptOwner() {
  std::lock_guard lk(receiptMu_);
  if (!receiptOwner_) {
    uint32_t lifetime = receiptLifetime_;
    // Close sets isClosing_ before it raises the lifetime, so an owner made between those two
    // steps must already start as closing.
    if (isClosing_ && lifetime < kReceiptLifetimeClosing) lifetime = kReceiptLifetimeClosing;
    if (lifetime == kReceiptLifetimeUnknown) lifetime = kReceiptLifetimeOpen;
    receiptOwner_ = std::make_shared<ReceiptOwner>();
    receiptOwner_->Lifetime = lifetime;
    // Used only for comparing. The client keeps its owner alive, so no other owner can have this
    // address while the client exists.
    ownerID_ = receiptOwner_.get();
  }
  return receiptOwner_;
}

void Client::setReceiptLifetime(uint32_t lifetime) {
  std::lock_guard lk(receiptMu_);
  // The lifetime only moves forward, which relies on the constants rising from unknown to closed.
  receiptLifetime_ = std::max(receiptLifetime_, lifetime);
  if (receiptOwner_) receiptOwner_->Lifetime = receiptLifetime_;
}

ReceiptObservation Client::ObserveReceipt(const AdmissionReceipt& r) const {
  // A receipt of another client, or an empty one, gives an empty observation and not an error.
  if (!r.Owner || !r.State || r.Owner.get() != ownerID_.load()) return {};
  uint32_t s = r.State->State.load();
  if (s != kReceiptFrameAdmitted && s != kReceiptFrameAcknowledged && s != kReceiptFrameRetired) {
    return {};
  }
  uint32_t l = r.Owner->Lifetime.load();
  // Read again because an ack may have landed between the two loads. If the first read said
  // admitted and the ack then came before the close, the old value would be reported as abandoned.
  if (l == kReceiptLifetimeClosed) s = r.State->State.load();
  if (isClosing_ && l < kReceiptLifetimeClosing) l = kReceiptLifetimeClosing;
  if (l == kReceiptLifetimeClosed && s == kReceiptFrameAdmitted) s = kReceiptFrameAbandoned;
  return {static_cast<ReceiptFrameState>(s), static_cast<ReceiptLifetime>(l)};
}

base::Expected<void> Client::WaitForReceipts(const base::Context& ctx,
                                             const std::vector<AdmissionReceipt>& receipts) {
  if (options_.TestSinkMode) return ErrReceiptUnavailable;
  if (!ab_) return ErrClientClosed;
  std::vector<std::shared_ptr<ReceiptState>> states;
  for (const auto& r : receipts) {
    // One foreign or empty receipt fails the whole call before any waiting begins.
    if (!r.Owner || !r.State || r.Owner.get() != ownerID_.load()) return ErrInvalidReceipt;
    states.push_back(r.State);
  }
  return ab_->WaitForStates(ctx, states, [this] { return isClosing_.load(); });
}

std::vector<SharedMessage> Client::GetUnsent() const {
  if (options_.TestSinkMode) return {};
  // These may well have been sent; what they lack is an acknowledgement.
  return ab_->GetUnAcked();
}

uint64_t Client::BufferedBytes() const { return ab_ ? ab_->BufferedBytes() : 0; }

void Client::BeginDrain() {
  if (ab_) ab_->BeginDrain();
}

base::Expected<void> Client::DrainContext(const base::Context& ctx) {
  if (options_.TestSinkMode) return {};
  const base::Context c = ctx.Deadline() ? ctx : ctx.WithTimeout(kDrainLimit);
  log("vrx-client draining");
  return ab_->Drain(c);
}

base::Expected<void> Client::Drain(base::Duration timeout) {
  return DrainContext(base::Context(*clock_).WithTimeout(timeout));
}

// New reconnections are barred and a running one cancelled and joined before disconnect, or it
// could open another connection afterwards.
CloseResult Client::Close() {
  if (options_.TestSinkMode) {
    closed_ = true;
    return {};
  }
  log("vrx-client closing");
  isClosing_ = true;
  setReceiptLifetime(kReceiptLifetimeClosing);
  closeCtx_.Cancel();
  ab_->Close();
  {
    std::lock_guard lk(reconnectMu_);
    if (reconnectThread_.joinable()) reconnectThread_.join();
  }
  auto r = disconnect(true);
  // Taken after the loop has ended, so acks that arrived up to the last moment are already
  // removed.
  CloseResult out{ab_->GetUnAcked(), r};
  setLastError(r ? std::nullopt : std::optional<base::Error>(r.error()));
  ab_->ReleaseReceiptTracking();
  // Raised last, when no ack can arrive any more: from here ObserveReceipt turns a receipt that is
  // still admitted into an abandoned one.
  setReceiptLifetime(kReceiptLifetimeClosed);
  closed_ = true;
  return out;
}

}  // namespace vrxclient
