#include "adapters/local/syslog/syslog_adapter.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "adapters/local/syslog/stream_framer.h"
#include "base/durations.h"
#include "base/periodic_timer.h"
#include "base/signal.h"
#include "net/listener.h"
#include "net/tls.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/ship_line.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_syslog {
namespace {

constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(30);
constexpr base::Duration kReportEvery = std::chrono::seconds(300);
constexpr base::Duration kDrainTimeout = std::chrono::seconds(60);
// TLS connections read 16 KiB, the most that one TLS record holds.
// A plain connection reads 64 KiB at a time: every read of a busy sender is a system call and a
// window update sent back to it, which on loopback is handled on the reading thread, and with a
// quarter of the reads the receiving and the sending thread both spent less per record. Only a
// busy connection holds the larger buffer.
constexpr size_t kTLSReadSize = 16384;
constexpr size_t kReadSize = 65536;
// Every connection feeds the one client, whose loop thread limits the rate, and admission
// waits on one window for all of them; a second receiving thread added no rate, only another
// allocator heap whose pages emptied and faulted in again. With sixteen senders, one thread
// cost a fifth less CPU per record and held a third less memory at the peak than eight.
constexpr int kReceiveThreads = 1;
constexpr size_t kDatagramSize = 65536;

// The periodic drop summary, reported on the clock's shared timer.
struct DropReporting {
  base::Clock* clock = nullptr;
  std::function<void(const std::string&)> warn;
  DropStats stats;
  std::mutex mu;
  bool stopped = false;
  base::PeriodicTimer timer;

  void logReport() {
    const std::string text = stats.TakeReport(clock->Steady());
    if (!text.empty() && warn) warn(text);
  }
  void start() {
    std::lock_guard<std::mutex> lock(mu);
    if (!stopped) timer = base::PeriodicTimer(*clock, kReportEvery, [this] { logReport(); });
  }
  // The last summary comes after the timer has stopped, so none follows it.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopped) return;
      stopped = true;
    }
    timer.Stop();
    logReport();
  }
};

class SyslogAdapter;

// One accepted connection: its framer, its discard reporter and its sender.
class SyslogConnection final : public net::StreamHandler {
 public:
  SyslogConnection(SyslogAdapter& a, const net::Endpoint& peer);
  void OnHandshakeFailed(const base::Error& err) override;
  void OnData(std::string_view bytes) override;
  void OnEnd(const std::optional<base::Error>& err) override;

 private:
  SyslogAdapter& a_;
  std::string peer_;
  net::IPAddr sender_;
  StreamFramer framer_;
  OversizeReporter reporter_;
  bool toldOctetCounted_ = false;
  std::vector<vrxclient::MessagePtr> batch_;  // a read's messages, shipped together
};

class SyslogAdapter final : public utils::VRXClient {
 public:
  SyslogAdapter(const base::Context& ctx, SyslogConfig conf, std::optional<SyslogFilter> filter)
      : clock_(ctx.GetClock()), conf_(std::move(conf)), filter_(std::move(filter)) {
    writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec);
    drops_->clock = &clock_;
    drops_->warn = conf_.ClientOptions.OnWarning;
  }
  ~SyslogAdapter() override {
    isRunning_.store(false);
    (void)closeListener();
    drops_->stop();
  }

  base::Expected<net::Endpoint> Listen(std::optional<net::TLSServerConfig> tls);
  void SetSink(std::unique_ptr<utils::Sink> sink) { vrxClient_ = std::move(sink); }
  std::shared_ptr<base::Signal> Start();
  base::Expected<void> Close() override;

  const SyslogConfig& Conf() const { return conf_; }
  base::Clock& GetClock() { return clock_; }
  void Debug(const std::string& s) const { utils::Logger(conf_.ClientOptions).Debug(s); }
  void Warn(const std::string& s) const { utils::Logger(conf_.ClientOptions).Warn(s); }
  void handleLine(std::string_view msg, const net::IPAddr& sender);
  // The record of one message received at timeMs, or none when the filter drops it.
  vrxclient::MessagePtr makeRecord(std::string_view msg, const net::IPAddr& sender,
                                   uint64_t timeMs);
  void shipRecords(std::vector<vrxclient::MessagePtr>& batch);
  uint64_t nowMs() const;

 private:
  std::unique_ptr<net::StreamHandler> accept(const net::Endpoint& peer);
  void onDatagram(const net::Endpoint& from, std::string_view bytes);
  void onStopped(const std::optional<base::Error>& err);
  base::Expected<void> closeListener();
  std::string where() const { return fmt::format("{}:{}", conf_.Iface, conf_.Port); }

  base::Clock& clock_;
  SyslogConfig conf_;
  std::unique_ptr<net::StreamListener> listener_;
  std::unique_ptr<net::DatagramListener> udpListener_;
  std::atomic<bool> isRunning_{true};
  std::unique_ptr<utils::Sink> vrxClient_;
  base::Duration writeTimeout_{0};
  std::optional<SyslogFilter> filter_;
  std::shared_ptr<DropReporting> drops_ = std::make_shared<DropReporting>();
  std::shared_ptr<base::Signal> stopped_ = base::Signal::Make();
  std::once_flag closeOnce_;
};

SyslogConnection::SyslogConnection(SyslogAdapter& a, const net::Endpoint& peer)
    : a_(a),
      peer_(peer.String()),
      sender_(NormalizeSender(peer.IP)),
      framer_(MaxMessageSize(a.Conf())),
      reporter_([this](const std::string& text) {
        a_.Warn(fmt::format("connection from {}: {}", peer_, text));
      }) {}

void SyslogConnection::OnHandshakeFailed(const base::Error& err) {
  a_.Warn(fmt::format("tls handshake with {} failed: {}", peer_, err.Text()));
}

void SyslogConnection::OnData(std::string_view bytes) {
  // Every message of one read carries the time of that read.
  const uint64_t timeMs = a_.nowMs();
  framer_.Feed(
      bytes,
      [&](std::string_view msg) {
        if (auto rec = a_.makeRecord(msg, sender_, timeMs)) batch_.push_back(std::move(rec));
      },
      [this](const std::string& text) { reporter_.Report(text, a_.GetClock().Steady()); });
  a_.shipRecords(batch_);
  if (!toldOctetCounted_ && framer_.OctetCounted()) {
    toldOctetCounted_ = true;
    a_.Debug(fmt::format("connection from {} uses octet-counted framing (RFC 6587)", peer_));
  }
}

void SyslogConnection::OnEnd(const std::optional<base::Error>& err) {
  if (err) a_.Warn(fmt::format("conn.Read(): {}", err->Text()));
  reporter_.Flush();
  a_.Debug(fmt::format("connection from {} leaving", peer_));
}

base::Expected<net::Endpoint> SyslogAdapter::Listen(std::optional<net::TLSServerConfig> tls) {
  const std::string address = where();
  if (conf_.IsUDP) {
    net::DatagramListenerOptions o;
    o.Address = address;
    o.ReceiveBuffer = kDatagramSize;
    o.MaxDatagram = kDatagramSize;
    o.OnDatagram = [this](const net::Endpoint& from, std::string_view b) { onDatagram(from, b); };
    o.OnReceiveRetry = [this](const base::Error& err, base::Duration pause) {
      Warn(fmt::format("conn.Read(): {}; reading again in {}", err.Text(),
                       base::FormatDuration(pause)));
    };
    o.OnStopped = [this](const std::optional<base::Error>& err) { onStopped(err); };
    TRY_ASSIGN(udpListener_, net::DatagramListener::Listen(std::move(o)));
    return udpListener_->LocalAddr();
  }
  net::StreamListenerOptions o;
  o.Address = address;
  o.ReadSize = tls ? kTLSReadSize : kReadSize;
  o.TLS = std::move(tls);
  o.HandshakeTimeout = kHandshakeTimeout;
  o.Threads = kReceiveThreads;
  o.Accept = [this](const net::Endpoint& peer) { return accept(peer); };
  o.OnAcceptRetry = [this](const base::Error& err, base::Duration pause) {
    Warn(fmt::format("{}; accepting again in {}", err.Text(), base::FormatDuration(pause)));
  };
  o.OnStopped = [this](const std::optional<base::Error>& err) { onStopped(err); };
  TRY_ASSIGN(listener_, net::StreamListener::Listen(std::move(o)));
  return listener_->LocalAddr();
}

std::shared_ptr<base::Signal> SyslogAdapter::Start() {
  if (filter_) {
    Debug(
        fmt::format("syslog filter active: {} allowed sources, {} denied sources, {} drop "
                    "patterns",
                    filter_->Allowed.size(), filter_->Denied.size(), filter_->DropPatterns.size()));
    drops_->stats.Start(clock_.Steady());
    drops_->start();
  }
  if (udpListener_) {
    Debug("listening for datagrams on " + where());
    udpListener_->Start();
  } else {
    Debug("listening for connections on " + where());
    listener_->Start();
  }
  return stopped_;
}

std::unique_ptr<net::StreamHandler> SyslogAdapter::accept(const net::Endpoint& peer) {
  const net::IPAddr sender = NormalizeSender(peer.IP);
  if (!AllowsSource(filter_, sender)) {
    drops_->stats.Add(DropKind::kConnection, sender);
    return nullptr;
  }
  if (!isRunning_.load()) return nullptr;
  Debug(fmt::format("handling new connection from {}", peer.String()));
  return std::make_unique<SyslogConnection>(*this, peer);
}

void SyslogAdapter::onDatagram(const net::Endpoint& from, std::string_view bytes) {
  const net::IPAddr sender = NormalizeSender(from.IP);
  if (!AllowsSource(filter_, sender)) {
    drops_->stats.Add(DropKind::kDatagram, sender);
    return;
  }
  handleLine(bytes, sender);
}

void SyslogAdapter::onStopped(const std::optional<base::Error>& err) {
  if (udpListener_) {
    if (err && isRunning_.load()) Warn(fmt::format("conn.Read(): {}", err->Text()));
    Debug("stopped listening for datagrams on " + where());
  } else if (err) {
    Debug(fmt::format("stopped listening for connections on {} ({})", where(), err->Text()));
  } else {
    Debug("stopped listening for connections on " + where());
  }
  stopped_->Close();
}

uint64_t SyslogAdapter::nowMs() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count());
}

vrxclient::MessagePtr SyslogAdapter::makeRecord(std::string_view msg, const net::IPAddr& sender,
                                                uint64_t timeMs) {
  if (msg.empty()) return nullptr;
  if (DropsLine(filter_, msg)) {
    drops_->stats.Add(DropKind::kLine, sender);
    return nullptr;
  }
  // Default-initialised: the members have initialisers of their own, so zeroing it all first
  // is wasted work on every line.
  auto rec = std::make_shared_for_overwrite<vrxclient::protocol::DataMessage>();
  rec->TextPayload.assign(msg);
  rec->TimestampMs = timeMs;
  return rec;
}

void SyslogAdapter::shipRecords(std::vector<vrxclient::MessagePtr>& batch) {
  utils::ShipLines(*vrxClient_, conf_.ClientOptions, batch, writeTimeout_);
}

void SyslogAdapter::handleLine(std::string_view msg, const net::IPAddr& sender) {
  if (auto rec = makeRecord(msg, sender, nowMs())) {
    utils::ShipShared(*vrxClient_, conf_.ClientOptions, rec, writeTimeout_);
  }
}

base::Expected<void> SyslogAdapter::closeListener() {
  if (listener_) return listener_->Close();
  if (udpListener_) return udpListener_->Close();
  return {};
}

// Messages already read are shipped before the drain begins: closing the listener waits for
// every connection's current chunk, and the watchdog bounds that wait when the window is full.
base::Expected<void> SyslogAdapter::Close() {
  std::optional<base::Error> result;
  std::call_once(closeOnce_, [&] {
    utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
    Debug("closing");
    isRunning_.store(false);
    std::vector<base::Error> errs;
    if (auto closed = closeListener(); !closed) errs.push_back(std::move(closed).error());
    if (auto drained = vrxClient_->Drain(kDrainTimeout); !drained) {
      errs.push_back(std::move(drained).error());
    }
    auto closed = utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
    if (!closed.Err) errs.push_back(std::move(closed.Err).error());
    if (filter_) drops_->stop();
    if (errs.size() == 1) result = std::move(errs.front());
    if (errs.size() > 1) result = base::Join(std::move(errs));
  });
  if (result) return std::move(*result);
  return {};
}

base::Expected<std::optional<net::TLSServerConfig>> tlsConfig(const SyslogConfig& conf) {
  const bool cert = !conf.SSLCert.empty(), key = !conf.SSLKey.empty();
  // Half a TLS setting would quietly serve in the clear peers the operator meant to check.
  if (cert && !key) return base::Error("ssl_key is required when ssl_cert is set");
  if (key && !cert) return base::Error("ssl_cert is required when ssl_key is set");
  if (!cert) {
    if (!conf.MutualTLSCert.empty()) {
      return base::Error("mutual_tls_cert requires ssl_cert and ssl_key");
    }
    return std::optional<net::TLSServerConfig>();
  }
  base::Expected<net::TLSServerConfig> tls =
      net::TLSServerConfig::FromFiles(conf.SSLCert, conf.SSLKey);
  if (!tls) {
    return base::Errorf("error loading certificate with cert path '{}' and key path '{}': {}",
                        conf.SSLCert, conf.SSLKey, tls.error().Text());
  }
  if (!conf.MutualTLSCert.empty()) {
    if (auto req = tls->RequireClientCertificates(conf.MutualTLSCert); !req) {
      return base::Errorf("error loading mutual TLS certificate with path '{}': {}",
                          conf.MutualTLSCert, req.error().Text());
    }
  }
  return std::optional<net::TLSServerConfig>(std::move(*tls));
}

}  // namespace

int64_t MaxMessageSize(const SyslogConfig& conf) {
  constexpr uint64_t kMax = 2147483647;
  if (conf.MaxMessageSize == 0) return kDefaultMaxMessageSize;
  return static_cast<int64_t>(std::min(conf.MaxMessageSize, kMax));
}

base::Expected<void> SyslogConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Port == 0) return base::Error("missing port");
  TRY(NewSyslogFilter(*this));
  return {};
}

base::Expected<StartedSyslog> newSyslogAdapter(const base::Context& ctx,
                                               std::unique_ptr<utils::Sink> sink,
                                               SyslogConfig conf) {
  const bool anySSL = !conf.SSLCert.empty() || !conf.SSLKey.empty() || !conf.MutualTLSCert.empty();
  if (conf.IsUDP && anySSL) return base::Error("ssl cannot be enabled for udp");
  TRY_ASSIGN(std::optional<SyslogFilter> filter, NewSyslogFilter(conf));
  std::optional<net::TLSServerConfig> tls;
  if (!conf.IsUDP) {
    TRY_ASSIGN(tls, tlsConfig(conf));
  }
  const vrxclient::ClientOptions opts = conf.ClientOptions;
  auto adapter = std::make_unique<SyslogAdapter>(ctx, std::move(conf), std::move(filter));
  TRY_ASSIGN(net::Endpoint local, adapter->Listen(std::move(tls)));
  if (!sink) {
    TRY_ASSIGN(sink, utils::NewClient(ctx, opts));
  }
  adapter->SetSink(std::move(sink));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return StartedSyslog{utils::Started{std::move(adapter), std::move(stopped)}, local};
}

base::Expected<utils::Started> NewSyslogAdapter(const base::Context& ctx, SyslogConfig conf) {
  TRY_ASSIGN(StartedSyslog s, newSyslogAdapter(ctx, nullptr, std::move(conf)));
  return std::move(s.Started);
}

}  // namespace vrx_syslog
