#include "lib/halvora/spout.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "lib/halvora/client.h"
#include "lib/halvora/organization.h"
#include "net/websocket.h"
#include "os/env.h"

namespace halvora {

namespace {

bool validDataType(const std::string& t) {
  return t == "event" || t == "detect" || t == "audit" || t == "deployment" || t == "billing";
}

// A count the platform reports, cut toward zero. Any JSON number is taken; one beyond the
// 64-bit range counts as its end rather than as whatever the cast would make of it.
int64_t countOf(const base::Value& n) {
  if (n.is_int64()) return n.get_int64();
  if (n.is_uint64()) {
    return n.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(n.get_uint64());
  }
  const double d = std::trunc(n.get_double());
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void addSaturating(std::atomic<int64_t>& counter, int64_t n) {
  int64_t cur = counter.load();
  int64_t next;
  do {
    if (n > 0 && cur > std::numeric_limits<int64_t>::max() - n) {
      next = std::numeric_limits<int64_t>::max();
    } else if (n < 0 && cur < std::numeric_limits<int64_t>::min() - n) {
      next = std::numeric_limits<int64_t>::min();
    } else {
      next = cur + n;
    }
  } while (!counter.compare_exchange_weak(cur, next));
}

const base::Value* member(const base::Object& obj, std::string_view key) {
  return obj.if_contains(key);
}

}  // namespace

std::string StreamSettings::DefaultStreamHost() {
  std::string v = os::Getenv("HV_STREAM_HOST");
  return v.empty() ? std::string(HV_DEFAULT_STREAM_HOST) : v;
}

// The reader's view of one connection after another: the frames it is handed and the end of
// each connection. Its callbacks run on the reader thread, inside WsConnection::Run.
struct Spout::Reader final : net::WsConnection::Handler {
  Spout& s;
  std::shared_ptr<base::Signal> confirm;  // none once the platform has confirmed the header
  net::WsConnection* conn = nullptr;

  Reader(Spout& spout, std::shared_ptr<base::Signal> c) : s(spout), confirm(std::move(c)) {}

  void OnText(std::string_view m) override { frame(m); }
  void OnBinary(std::string_view m) override { frame(m); }
  void Pull(net::FrameBatch&) override {}
  void OnClosed(const base::Error& why) override {
    if (s.cancel_.GetContext().Done()) return;
    const auto* d = why.As<net::WsClosedDetail>();
    if (d != nullptr && d->Code == 1000) return;
    s.logInfo("stream closed: " + why.Text());
  }

  void frame(std::string_view data) {
    try {
      auto v = base::ParseJSON(data);
      if (!v) {
        s.logInfo("error processing message: error unmarshaling message: " + v.error().Text());
        return;
      }
      if (confirm != nullptr && v->is_object()) {
        const auto* trace = member(v->get_object(), "__trace");
        if (trace != nullptr && trace->is_string() && trace->get_string() == "connected") {
          confirm->Close();
          confirm.reset();
          return;
        }
      }
      if (auto r = s.processMessage(std::move(*v)); !r) {
        s.logInfo("error processing message: " + r.error().Text());
      }
    } catch (const std::exception& e) {
      // Whatever went wrong, the connection is given up as if it had ended.
      s.logInfo(fmt::format("panic in readMessages: {}", e.what()));
      conn->Abort();
    }
  }
};

SpoutOption WithInvestigationID(std::string id) {
  return [id = std::move(id)](Spout& s) { s.invID_ = id; };
}

base::Expected<std::shared_ptr<Spout>> NewSpout(Organization& org, const std::string& dataType,
                                                const std::vector<SpoutOption>& options) {
  if (!validDataType(dataType)) return base::Errorf("invalid data type: {}", dataType);
  std::shared_ptr<Spout> s(new Spout(org, dataType));
  for (const SpoutOption& o : options) o(*s);
  s->queue_ = std::make_unique<base::BoundedQueue<base::Value>>(s->maxBuffer_);
  return s;
}

Spout::Spout(Organization& org, std::string dataType)
    : org_(org),
      settings_(org.GetStreamSettings()),
      dataType_(std::move(dataType)),
      userID_(org.streamUserID()),
      cancel_(base::Context(*settings_.Clock)) {}

Spout::~Spout() {
  Shutdown();
  std::lock_guard lk(joinMu_);
  if (reader_.joinable()) reader_.detach();  // only when the reader itself let go last
}

void Spout::logInfo(const std::string& line) const { org_.Logger().Info(line); }

// The header goes out once on every connection; it is never logged, as it holds the
// credentials.
std::string Spout::header() const {
  base::Object h;
  auto put = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) h[key] = value;
  };
  const std::string& oid = org_.GetOID();
  put("oid", oid);
  put("api_key", org_.streamAPIKey());
  put("jwt", org_.GetCurrentJWT());
  put("type", dataType_);
  put("tag", tag_);
  put("cat", cat_);
  put("inv_id", invID_);
  put("sid", sid_);
  put("uid", userID_);
  base::Object resume;  // names no stream to resume: "stream_id" stays out
  if (!oid.empty()) resume["oid"] = oid;
  h["resume_context"] = std::move(resume);
  return base::WriteJSON(h, base::KeyOrder::kAsHeld) + "\n";
}

// Bound to the stream's own cancellation, so that shutting the stream down ends a dial in
// progress rather than waiting for it. No proxy is ever used, whatever the environment says.
base::Expected<std::shared_ptr<net::WsConnection>> Spout::connectWebSocket(bool answerClose) {
  net::WsDialOptions o;
  o.URL = "wss://" + settings_.Host + "/ws";
  o.TLS = settings_.TLS;
  o.HandshakeTimeout = settings_.DialTimeout;
  o.AnswerPeerClose = answerClose;
  TRY_ASSIGN(std::unique_ptr<net::WsConnection> conn,
             net::WsConnection::Dial(cancel_.GetContext(), o));
  conn->SendText(header());
  return std::shared_ptr<net::WsConnection>(std::move(conn));
}

base::Expected<void> Spout::Start() {
  {
    std::lock_guard lk(joinMu_);
    if (started_) return base::Error("spout already started");
    started_ = true;
  }
  {
    std::lock_guard lk(mu_);
    if (isStop_) return base::Error("spout stopped");
  }
  // The first connection leaves the platform's close frame unanswered; those made on
  // reconnecting answer it.
  auto conn = connectWebSocket(false);
  if (!conn) return base::Wrapf(conn.error(), "failed to connect to WebSocket: {}");
  auto confirm = base::Signal::Make();
  {
    // A Shutdown that ran while the dial finished has taken no connection to close and joined
    // no reader: this one is dropped here and no task starts. Once stored, a later Shutdown
    // closes it, and waits on joinMu_ for the tasks to exist before it joins them.
    std::lock_guard jlk(joinMu_);
    bool stopped = false;
    {
      std::lock_guard lk(mu_);
      stopped = isStop_;
      if (!stopped) conn_ = *conn;
    }
    if (stopped) {
      (*conn)->Abort();
      return base::Error("failed to connect to WebSocket: spout stopped");
    }
    sweeper_ =
        base::PeriodicTimer(*settings_.Clock, settings_.SweepEvery, [this] { cleanupFutures(); });
    reader_ = std::thread([this, confirm] { readMessages(confirm); });
  }
  if (confirm->WaitFor(settings_.ConfirmTimeout, cancel_.GetContext())) return {};
  Shutdown();
  return base::Error("timeout waiting for connection confirmation");
}

void Spout::readMessages(std::shared_ptr<base::Signal> confirm) {
  readerID_ = std::this_thread::get_id();
  Reader reader(*this, std::move(confirm));
  const base::Context& ctx = cancel_.GetContext();
  auto shouldReconnect = [&] {
    std::lock_guard lk(mu_);
    return reconnectEnabled_ && !isStop_;
  };
  bool again = true;
  while (again && !ctx.Done()) {
    readLoop(reader);
    again = shouldReconnect();
    while (again) {
      auto r = reconnect();
      if (r) break;
      logInfo(fmt::format("reconnect failed: {}, retrying in 5 seconds...", r.error().Text()));
      if (!ctx.Sleep(settings_.RetryWait)) {
        again = false;
        break;
      }
      again = shouldReconnect();
    }
  }
  Shutdown();
}

void Spout::readLoop(Reader& reader) {
  std::shared_ptr<net::WsConnection> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (conn == nullptr) return;
  reader.conn = conn.get();
  conn->SetMessageTimeout(settings_.ReadTimeout);
  conn->Run(&reader);
}

// The dial runs outside mu_, so that Shutdown is never kept waiting for it; a connection made
// while the stream was being stopped is dropped here rather than left open.
base::Expected<void> Spout::reconnect() {
  std::shared_ptr<net::WsConnection> old;
  {
    std::lock_guard lk(mu_);
    if (isStop_) return base::Error("failed to reconnect: spout stopped");
    old = conn_;
  }
  if (old != nullptr) old->Abort();
  auto conn = connectWebSocket(true);
  if (!conn) return base::Wrapf(conn.error(), "failed to reconnect: {}");
  {
    std::lock_guard lk(mu_);
    if (!isStop_) {
      conn_ = *conn;
      return {};
    }
  }
  (*conn)->Abort();
  return base::Error("failed to reconnect: spout stopped");
}

base::Expected<void> Spout::processMessage(base::Value message) {
  if (const auto* obj = message.if_object()) {
    if (const auto* trace = member(*obj, "__trace"); trace != nullptr && trace->is_string()) {
      if (trace->get_string() == "dropped") {
        if (const auto* n = member(*obj, "n"); n != nullptr && n->is_number()) {
          addSaturating(dropped_, countOf(*n));
        }
      }
      return {};
    }
    const auto* routing = member(*obj, "routing");
    const auto* inv = routing != nullptr && routing->is_object()
                          ? member(routing->get_object(), "investigation_id")
                          : nullptr;
    if (inv != nullptr && inv->is_string() && !inv->get_string().empty()) {
      std::shared_ptr<FutureResults> future;
      {
        std::shared_lock lk(futuresMu_);
        if (auto it = futures_.find(std::string(inv->get_string())); it != futures_.end()) {
          future = it->second.future;
        }
      }
      if (future != nullptr) {
        if (future->addResult(std::move(message))) return {};
        addSaturating(dropped_, 1);
        return base::Error("future queue full");
      }
    }
  }
  const base::Context& ctx = cancel_.GetContext();
  if (ctx.Done()) return {};  // stopped: nobody will read it
  if (queue_->Push(std::move(message), ctx,
                   base::SatAdd(settings_.Clock->Steady(), settings_.QueueWait))) {
    return {};
  }
  if (ctx.Done()) return {};
  addSaturating(dropped_, 1);
  return base::Error("queue full after timeout");
}

void Spout::RegisterFutureResults(const std::string& trackingID,
                                  std::shared_ptr<FutureResults> results, base::Duration ttl) {
  {
    std::unique_lock lk(futuresMu_);
    if (!futuresClosed_) {
      futures_[trackingID] = {std::move(results), base::SatAdd(settings_.Clock->Steady(), ttl)};
      return;
    }
  }
  results->Close();
}

void Spout::cleanupFutures() {
  if (cancel_.GetContext().Done()) return;
  std::unique_lock lk(futuresMu_);
  const base::Instant now = settings_.Clock->Steady();
  for (auto it = futures_.begin(); it != futures_.end();) {
    if (it->second.expiry < now) {
      it->second.future->Close();
      it = futures_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Expected<base::Value> Spout::Get() {
  if (auto m = queue_->Pop(cancel_.GetContext())) return std::move(*m);
  return base::Error("spout stopped");
}

base::Expected<base::Value> Spout::GetWithTimeout(base::Duration timeout) {
  const base::Context& ctx = cancel_.GetContext();
  if (auto m = queue_->Pop(ctx, base::SatAdd(settings_.Clock->Steady(), timeout))) {
    return std::move(*m);
  }
  if (ctx.Done() || queue_->Closed()) return base::Error("spout stopped");
  return base::Error("timeout waiting for message");
}

void Spout::Shutdown() {
  std::shared_ptr<net::WsConnection> conn;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (!isStop_) {
      isStop_ = first = true;
      conn = conn_;
    }
  }
  if (first) {
    cancel_.Cancel();
    if (conn != nullptr) conn->Abort();  // at once, without a close frame
    std::map<std::string, registration> registered;
    {
      std::unique_lock lk(futuresMu_);
      futuresClosed_ = true;
      registered.swap(futures_);
      for (auto& [id, r] : registered) r.future->Close();
    }
    queue_->Close();
  }
  // The reader ends by calling Shutdown itself: it must neither join itself nor wait for
  // joinMu_, which a thread joining it may hold.
  if (std::this_thread::get_id() == readerID_.load()) return;
  std::lock_guard lk(joinMu_);
  sweeper_.Stop();
  if (reader_.joinable()) reader_.join();
}

}  // namespace halvora

namespace halvora {

Organization& Organization::WithStreamSettings(StreamSettings settings) {
  streamSettings_ = std::move(settings);
  return *this;
}

const StreamSettings& Organization::GetStreamSettings() const { return streamSettings_; }

const std::string& Organization::streamAPIKey() const { return client_->options_.APIKey; }
const std::string& Organization::streamUserID() const { return client_->options_.UID; }

base::Expected<void> Organization::MakeInteractive() {
  if (invID_.empty()) {
    return base::Error("investigation ID must be set for interactive mode to be enabled");
  }
  std::lock_guard lk(spoutMutex_);
  if (spout_ != nullptr) return {};
  auto s = NewSpout(*this, "event", {halvora::WithInvestigationID(invID_)});
  if (!s) return base::Wrapf(s.error(), "failed to create spout: {}");
  if (auto r = (*s)->Start(); !r) return base::Wrapf(r.error(), "failed to start spout: {}");
  spout_ = std::move(*s);
  return {};
}

}  // namespace halvora
