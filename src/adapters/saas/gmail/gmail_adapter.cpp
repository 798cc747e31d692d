// The Gmail adapter: one collector per mailbox, each with its own token source, REST client,
// de-duplicator and ingestion client, so that every mailbox is a sensor of its own. The
// collectors share the HTTP clients and a bounded number of API calls in flight; Close stops
// them all at once and drains their sinks in parallel, so one slow drain delays no other.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "adapters/saas/gmail/adapter.h"
#include "base/strings.h"
#include "os/files.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"

namespace vrx_gmail {
namespace {

using namespace std::chrono_literals;

constexpr char kGmailOrigin[] = "https://gmail.googleapis.com";
constexpr char kTokenURL[] = "https://oauth2.googleapis.com/token";
constexpr char kGmailReadonlyScope[] = "https://www.googleapis.com/auth/gmail.readonly";
constexpr base::Duration kDedupeWindowCap = 1h;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

net::HTTPClientOptions HTTPOptions(base::Duration timeout, net::RedirectMode redirects) {
  return {.Timeout = timeout,
          .DialTimeout = 10s,
          .Proxy = net::ProxyMode::kOff,
          .Redirects = redirects};
}

}  // namespace

std::string CanonicalMailbox(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

base::Expected<void> GmailConfig::Validate() {
  if (base::Expected<void> ok = ClientOptions.Validate(); !ok) {
    return base::Wrapf(std::move(ok).error(), "client_options: {}");
  }
  const bool refresh = !ClientID.empty() || !ClientSecret.empty() || !RefreshToken.empty();
  const bool sa = !ServiceAccountCredentials.empty() || !ServiceAccountFile.empty();
  const bool anySubject =
      std::any_of(Subjects.begin(), Subjects.end(), [](const std::string& s) { return !Blank(s); });
  if (sa) {
    if (refresh) {
      return base::Error(
          "provide either the service-account credentials or the refresh-token credentials, "
          "not both");
    }
    if (!ServiceAccountCredentials.empty() && !ServiceAccountFile.empty()) {
      return base::Error("provide service_account_credentials or service_account_file, not both");
    }
    if (!Customer.empty() && !Domain.empty()) {
      return base::Error("provide customer or domain, not both");
    }
    if (Blank(Subject) && !anySubject && !DiscoverMailboxes) {
      return base::Error(
          "service account flow requires at least one mailbox: set subject, subjects, or enable "
          "discover_mailboxes");
    }
    if (DiscoverMailboxes && Blank(AdminSubject)) {
      return base::Error(
          "discover_mailboxes requires admin_subject (an admin user to impersonate for the "
          "Directory API)");
    }
  } else if (!refresh) {
    return base::Error(
        "missing credentials: set either a refresh token (client_id, client_secret, "
        "refresh_token) or a service account (service_account_credentials/service_account_file "
        "+ subject/subjects/discover_mailboxes)");
  } else {
    if (ClientID.empty()) return base::Error("missing client_id");
    if (ClientSecret.empty()) return base::Error("missing client_secret");
    if (RefreshToken.empty()) return base::Error("missing refresh_token");
    if (!Subjects.empty() || DiscoverMailboxes || !Blank(AdminSubject)) {
      return base::Error(
          "multi-mailbox (subjects / discover_mailboxes / admin_subject) requires the "
          "service-account flow");
    }
  }
  // Checked on a copy, so that a failure leaves the record as it was.
  GmailConfig c = *this;
  if (!c.CollectMessages && !c.CollectFilters && !c.CollectForwarding && !c.CollectSendAs &&
      !c.CollectDelegates && !c.CollectImapPop && !c.CollectVacation && !c.CollectHistory) {
    c.CollectMessages = true;
  }
  if (c.UserID.empty()) c.UserID = "me";
  if (c.Query.empty()) c.Query = "in:inbox";
  if (c.Scopes.empty()) c.Scopes = {kGmailReadonlyScope};
  if (c.Format.empty()) c.Format = "full";
  if (c.Format != "minimal" && c.Format != "full" && c.Format != "raw" && c.Format != "metadata") {
    return base::Errorf("invalid format {} (want one of minimal, full, raw, metadata)",
                        base::Quote(c.Format));
  }
  auto orDefault = [](auto& v, auto d) {
    if (v <= decltype(d){0}) v = d;
  };
  orDefault(c.MaxResults, int64_t{100});
  c.MaxResults = std::min<int64_t>(c.MaxResults, 500);
  orDefault(c.PollInterval, base::Duration(5min));
  orDefault(c.SettingsPollInterval, base::Duration(15min));
  orDefault(c.MaxConcurrentPolls, int64_t{10});
  orDefault(c.DiscoveryInterval, base::Duration(1h));
  if (c.DiscoverMailboxes && c.Customer.empty() && c.Domain.empty()) c.Customer = "my_customer";
  orDefault(c.Overlap, base::Duration(2min));
  if (c.InitialLookback < base::Duration{0}) c.InitialLookback = base::Duration{0};
  orDefault(c.DedupeTTL, base::Duration(7 * 24h));
  orDefault(c.RetryBaseDelay, base::Duration(5s));
  orDefault(c.MaxRetryDelay, base::Duration(30s));
  orDefault(c.MaxRetryAttempts, int64_t{3});
  *this = std::move(c);
  return {};
}

GmailAdapter::GmailAdapter(const base::Context& ctx, GmailConfig conf, SinkFactory newSink)
    : conf_(std::move(conf)),
      ctx_(ctx),
      newSink_(std::move(newSink)),
      usesSA_(!conf_.ServiceAccountCredentials.empty() || !conf_.ServiceAccountFile.empty()),
      baseURL_(conf_.BaseURL.empty() ? std::string(kGmailOrigin)
                                     : TrimTrailingSlashes(conf_.BaseURL)),
      tokenURL_(conf_.TokenURL.empty() ? std::string(kTokenURL) : conf_.TokenURL),
      // The token request carries the client's secret: a redirect is an answer, not a detour.
      authHTTP_(HTTPOptions(30s, net::RedirectMode::kReturn)),
      apiHTTP_(HTTPOptions(60s, net::RedirectMode::kVet)),
      slots_(conf_.MaxConcurrentPolls),
      apiRoot_(ctx),
      doStop_(ctx.GetClock()) {}

GmailAdapter::~GmailAdapter() { (void)Close(); }

void GmailAdapter::Debug(const std::string& text) const {
  utils::Logger(conf_.ClientOptions).Debug(text);
}
void GmailAdapter::Warn(const std::string& text) const {
  utils::Logger(conf_.ClientOptions).Warn(text);
}
void GmailAdapter::Fail(base::Error err) const { utils::Logger(conf_.ClientOptions).Error(err); }

base::Expected<void> GmailAdapter::Init() {
  base::Expected<void> started = start();
  if (!started) {
    // Nothing runs any more: the destructor has nothing to close.
    std::lock_guard<std::mutex> lock(closeMu_);
    closed_ = true;
    apiHTTP_.CloseIdleConnections();
    authHTTP_.CloseIdleConnections();
  }
  return started;
}

base::Expected<void> GmailAdapter::start() {
  if (usesSA_) {
    std::string text = conf_.ServiceAccountCredentials;
    if (text.empty()) {
      base::Expected<std::string> file = os::ReadFile(conf_.ServiceAccountFile);
      if (!file) {
        apiRoot_.Cancel();
        return base::Errorf("gmail: failed to read service_account_file {}: {}",
                            base::Quote(conf_.ServiceAccountFile), file.error().Text());
      }
      text = std::move(*file);
    }
    base::Expected<ServiceAccount> sa = ParseServiceAccountKey(text);
    if (!sa) {
      apiRoot_.Cancel();
      return base::Wrapf(std::move(sa).error(), "gmail: {}");
    }
    sa_ = std::move(*sa);
  }
  const std::vector<MailboxTarget> targets = staticTargets();
  for (const MailboxTarget& t : targets) staticAddrs_.insert(t.Address);
  const size_t n = targets.size();
  for (size_t i = 0; i < n; ++i) {
    const base::Duration delay =
        n >= 2 ? conf_.PollInterval / static_cast<int64_t>(n) * static_cast<int64_t>(i)
               : base::Duration{0};
    if (base::Expected<void> started =
            StartCollector(targets[i].Address, targets[i].Subject, targets[i].UserID, delay);
        !started) {
      shutdownStartedCollectors();
      apiRoot_.Cancel();
      return started;
    }
  }
  if (conf_.DiscoverMailboxes) {
    directory_ = std::make_unique<DirectoryClient>(*this);
    tasks_.Run([this] { runDiscovery(); });
  }
  tasks_.Release();  // Init's own count
  return {};
}

std::vector<MailboxTarget> GmailAdapter::staticTargets() const {
  std::vector<MailboxTarget> out;
  if (!usesSA_) {
    out.push_back({CanonicalMailbox(conf_.UserID), "", conf_.UserID});
    return out;
  }
  std::set<std::string> taken;
  auto add = [&](const std::string& s) {
    std::string addr = CanonicalMailbox(s);
    if (addr.empty() || !taken.insert(addr).second) return;
    out.push_back({addr, addr, "me"});
  };
  add(conf_.Subject);
  for (const std::string& s : conf_.Subjects) add(s);
  return out;
}

vrxclient::ClientOptions GmailAdapter::sensorOptions(const std::string& address) const {
  vrxclient::ClientOptions o = conf_.ClientOptions;
  if (!conf_.Subjects.empty() || conf_.DiscoverMailboxes) {
    o.SensorSeedKey = o.SensorSeedKey.empty() ? address : o.SensorSeedKey + "/" + address;
    o.Hostname = address;
  }
  return o;
}

base::Expected<void> GmailAdapter::StartCollector(const std::string& address,
                                                  const std::string& subject,
                                                  const std::string& userID,
                                                  base::Duration startDelay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (doStop_.IsSet() || collectors_.count(address)) return {};
  std::unique_ptr<TokenSource> ts =
      usesSA_
          ? NewServiceAccountSource(tokenURL_, *sa_, subject, conf_.Scopes, tokenURL_, authHTTP_)
          : NewRefreshTokenSource(tokenURL_, conf_.ClientID, conf_.ClientSecret, conf_.RefreshToken,
                                  authHTTP_);
  base::Expected<std::unique_ptr<utils::Sink>> sink =
      newSink_(ctx_, sensorOptions(address), address);
  if (!sink) {
    return WrapLast(std::move(sink).error(), "gmail: sensor init for mailbox {}: {}",
                    base::Quote(address));
  }
  std::shared_ptr<utils::Deduper> deduper = conf_.Deduper;
  const bool owns = !deduper;
  if (owns) {
    auto made = utils::NewLocalDeduper(std::min(conf_.DedupeTTL, kDedupeWindowCap), conf_.DedupeTTL,
                                       Clock());
    if (!made) {
      (void)(*sink)->Drain(1s);
      (void)utils::CloseVRX(**sink, conf_.ClientOptions);
      return WrapLast(std::move(made).error(), "gmail: deduper for mailbox {}: {}",
                      base::Quote(address));
    }
    deduper = std::move(*made);
  }
  const base::SysTime now = Clock().Now();
  MailboxCollector::Parts parts{
      .Target = {address, subject, userID},
      .Tokens = std::move(ts),
      .Sink = std::move(*sink),
      .Deduper = std::move(deduper),
      .OwnsDeduper = owns,
      .Since = conf_.InitialLookback > base::Duration{0} ? now - conf_.InitialLookback : now,
      .StartDelay = startDelay};
  auto collector = std::make_shared<MailboxCollector>(*this, std::move(parts));
  collectors_[address] = collector;
  tasks_.Hold();
  collector->Start();
  return {};
}

void GmailAdapter::RemoveCollector(const std::string& address) {
  std::shared_ptr<MailboxCollector> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = collectors_.find(address);
    if (it == collectors_.end()) return;
    c = std::move(it->second);
    collectors_.erase(it);
  }
  c->RequestStop();
  c->Stopped()->Wait();
  c->Join();
  if (base::Expected<void> cleaned = c->Cleanup(); !cleaned) {
    Warn(fmt::format("gmail: draining sensor for {}: {}", base::Quote(address),
                     cleaned.error().Text()));
  }
  Debug("gmail: stopped collecting deprovisioned mailbox " + address);
}

std::set<std::string> GmailAdapter::ActiveMailboxes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> out;
  for (const auto& [addr, c] : collectors_) out.insert(addr);
  return out;
}

base::Expected<void> GmailAdapter::cleanupCollectors(
    const std::vector<std::shared_ptr<MailboxCollector>>& collectors) {
  // One thread each: every collector's thread has ended, so a mailbox never has more than its
  // ingestion client's and this one, and the drains overlap rather than add up.
  std::vector<base::Expected<void>> results(collectors.size());
  std::vector<std::thread> threads;
  threads.reserve(collectors.size());
  for (size_t i = 0; i < collectors.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = collectors[i]->Cleanup(); });
  }
  for (std::thread& t : threads) t.join();
  for (base::Expected<void>& r : results) {
    if (!r) return r;
  }
  return {};
}

void GmailAdapter::shutdownStartedCollectors() {
  std::vector<std::shared_ptr<MailboxCollector>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [addr, c] : collectors_) snapshot.push_back(std::move(c));
    collectors_.clear();
  }
  for (auto& c : snapshot) c->RequestStop();
  for (auto& c : snapshot) {
    c->Stopped()->Wait();
    c->Join();
  }
  (void)cleanupCollectors(snapshot);
}

base::Expected<void> GmailAdapter::Close() {
  std::lock_guard<std::mutex> closeLock(closeMu_);
  if (closed_) {
    if (closeErr_) return *closeErr_;
    return {};
  }
  closed_ = true;
  Debug("gmail: closing");
  doStop_.Set();
  std::vector<std::shared_ptr<MailboxCollector>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [addr, c] : collectors_) snapshot.push_back(c);
  }
  for (auto& c : snapshot) c->RequestStop();
  apiRoot_.Cancel();
  tasks_.Join();  // discovery
  for (auto& c : snapshot) c->Join();
  base::Expected<void> cleaned = cleanupCollectors(snapshot);
  if (directory_) directory_->Close();
  apiHTTP_.CloseIdleConnections();
  authHTTP_.CloseIdleConnections();
  if (!cleaned) closeErr_ = cleaned.error();
  return cleaned;
}

base::Expected<std::unique_ptr<utils::Sink>> DefaultSinkFactory(
    const base::Context& ctx, const vrxclient::ClientOptions& opts, const std::string&) {
  TRY_ASSIGN(std::unique_ptr<utils::Sink> sink, utils::NewClient(ctx, opts));
  return sink;
}

base::Expected<utils::Started> NewGmailAdapterWithSinks(const base::Context& ctx,
                                                        SinkFactory newSink, GmailConfig conf) {
  TRY(conf.Validate());
  auto adapter = std::make_unique<GmailAdapter>(ctx, std::move(conf), std::move(newSink));
  TRY(adapter->Init());
  std::shared_ptr<base::Signal> stopped = adapter->Stopped();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

base::Expected<utils::Started> NewGmailAdapter(const base::Context& ctx, GmailConfig conf) {
  return NewGmailAdapterWithSinks(ctx, DefaultSinkFactory, std::move(conf));
}

}  // namespace vrx_gmail
