/*
 * Turns the configuration into endpoints, builds and starts the collector, and holds the paced
 * path by which a lane fetches a page from Graph. New resolves the endpoints before it makes a
 * client, seeds and publishes the first positions, and then hands the collect task and confirm()
 * to the core. From then on the collect task works on gen_.Pos and pacer_ without a lock. Callers
 * outside it read the copies publish() makes, and confirm() passes serials back through atomics.
 * requestPage tells a lane to come back later with ErrBudgetYielded, so waiting is never done
 * inside it.
 */
#include "adapters/identity/defender/defender_adapter.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "lib/vrxclient/errors.h"
#include "support/mscloud/clouds.h"
#include "support/utils/client_view.h"

namespace vrx_defender {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCollectionPath = "/v1.0/security/alerts_v2";

collector::Settings settings(const Runtime& rt) {
  collector::Settings s;
  s.Name = "defender";
  s.FailureText = "Defender API unavailable or invalid for a continuous retry interval";
  s.FailureLimit = rt.FailureLimit;
  s.ConfirmInterval = rt.AckInterval ? rt.AckInterval : msgraph::ConfirmInterval;
  s.ConfirmTicker = false;  // re-armed after each pass with a fresh period
  s.DrainTime = 60s;
  s.MaxStreams = 2;
  s.MaxPositionBytes = 16;
  // One-second attempts for as long as the collection lives, "stream falling behind" at the
  // first refusal.
  s.Admit = {.Attempt = 1s,
             .Pause = base::Duration(0),
             .Limit = std::nullopt,
             .WarnAfter = base::Duration(0)};
  return s;
}

// An http(s) URL with a host and nothing a request could not carry.
base::Expected<net::Url> collectionEndpoint(std::string_view text) {
  base::Expected<net::Url> u = net::Url::Parse(text);
  // An address ending in a bare '#' has an empty fragment, so the text itself is searched too.
  // ResolveEndpoints puts the token address through the same test.
  if (!u || u->Host().empty() || u->HasUserInfo() || !u->Fragment().empty() ||
      text.find('#') != std::string_view::npos || !u->HasAuthority() ||
      (u->Scheme() != "https" && u->Scheme() != "http")) {
    return base::Error("invalid Defender endpoint");
  }
  return u;
}

std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string SourceFingerprint(std::string_view cloud, const net::Url& collection,
                              std::string_view tenant) {
  // Hashing a JSON list keeps the parts apart: "ab","c" and "a","bc" would join to the same text
  // but give different lists. Changing a part, its order or its spelling changes the identity.
  base::Array parts;
  parts.emplace_back("defender");
  parts.emplace_back(cloud);
  // Scheme and host ignore case, so they are lowered; the path and the tenant keep theirs, and a
  // tenant written in another case is another source.
  std::string origin =
      base::ToLower(collection.Scheme()) + "://" + base::ToLower(collection.Host());
  if (!collection.PortText().empty()) origin += ":" + collection.PortText();
  parts.emplace_back(origin);
  parts.emplace_back(collection.Path());
  parts.emplace_back(tenant);
  parts.emplace_back("alerts_v2/createdDateTime");
  return std::string(base::DigestBytes(base::Sha256(base::WriteJSON(base::Value(parts)))));
}

base::Expected<void> DefenderConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (TenantID.empty()) return base::Error("missing tenant_id");
  if (ClientID.empty()) return base::Error("missing client_id");
  if (ClientSecret.empty()) return base::Error("missing client_secret");
  if (!Endpoint.empty() && !mscloud::FindCloud(Endpoint)) {
    return base::Error("invalid endpoint " + base::Quote(Endpoint) +
                       ", must be one of: enterprise, gcc-gov, gcc-high-gov, dod-gov");
  }
  return {};
}

base::Expected<utils::Started> NewDefenderAdapter(const base::Context& ctx, DefenderConfig conf) {
  return DefenderAdapter::New(ctx, std::move(conf), nullptr);
}

// The parameter conf is moved from first, so later initializers must read conf_. That works
// because conf_ is declared ahead of pollInterval_ and exchange_ in the class.
DefenderAdapter::DefenderAdapter(DefenderConfig conf, Runtime rt, Endpoints ends)
    : conf_(std::move(conf)),
      rt_(std::move(rt)),
      collection_(std::move(ends.Collection)),
      tokenURL_(std::move(ends.TokenURL)),
      scope_(std::move(ends.Scope)),
      cloud_(std::move(ends.Cloud)),
      pollInterval_(conf_.PollInterval > 0s ? conf_.PollInterval : 30s),
      exchange_(msgraph::Settings{
          .Errors = {.Unavailable = &ErrTemporarilyUnavailable,
                     .CredentialsRejected = &ErrCredentialsRejected,
                     .PageInvalid = &ErrPageInvalid,
                     .Throttled = &ErrThrottled},
          .Refused = msgraph::Rejection::kAuthStatuses,
          .RequestTimeout = 10s,
          .ClientSecret = conf_.ClientSecret,
          .Texts = {.Shape = "response is not a valid alert page (missing value array, more "
                             "than 1000 items, negative count or rejected nextLink)",
                    .NoID = "alert item {} has no valid id",
                    .NoTime = "alert {} has no valid {} (got {})"}}) {}

base::Expected<Endpoints> ResolveEndpoints(const DefenderConfig& conf) {
  Endpoints e;
  e.Cloud = conf.Endpoint.empty() ? "enterprise" : conf.Endpoint;
  const mscloud::Cloud* cloud = mscloud::FindCloud(e.Cloud);
  if (!cloud) return base::Error("invalid Defender environment");
  const std::string graph = "https://" + std::string(cloud->GraphHost);
  TRY_ASSIGN(e.Collection,
             collectionEndpoint(conf.AlertsURL.empty() ? graph + std::string(kCollectionPath)
                                                       : conf.AlertsURL));
  e.TokenURL = conf.TokenURL;
  if (e.TokenURL.empty()) {
    // The tenant is one path segment: a value that would change the path is refused.
    const std::string login = trimSlash(cloud->LoginEndpoint);
    // mscloud::TokenURL is skipped for an empty tenant; the path then keeps an empty segment, so
    // the adapter can still be built without a tenant.
    base::Expected<std::string> made =
        conf.TenantID.empty() ? base::Expected<std::string>(login + "//oauth2/v2.0/token")
                              : mscloud::TokenURL(login, conf.TenantID);
    if (!made) return base::Error("invalid Defender token endpoint");
    e.TokenURL = *made;
  }
  if (!collectionEndpoint(e.TokenURL)) return base::Error("invalid Defender token endpoint");
  // The scope follows the cloud's Graph host even when AlertsURL or TokenURL is overridden.
  e.Scope = graph + "/.default";
  return e;
}

base::Expected<utils::Started> DefenderAdapter::New(const base::Context& ctx, DefenderConfig conf,
                                                    std::unique_ptr<utils::TrackedSink> sink,
                                                    Runtime rt) {
  // Endpoints come first, so a bad cloud or address returns before a client is made.
  TRY_ASSIGN(Endpoints ends, ResolveEndpoints(conf));
  if (!sink) {
    TRY_ASSIGN(sink, utils::NewClient(ctx, conf.ClientOptions));
  }
  std::unique_ptr<DefenderAdapter> a(
      new DefenderAdapter(std::move(conf), std::move(rt), std::move(ends)));
  TRY_ASSIGN(a->core_, collector::Collector::New(ctx, settings(a->rt_), std::move(sink),
                                                 a->conf_.ClientOptions));
  // Needs core_, whose clock is the fallback when no Now is given. initialPosition() then starts
  // from this stored time.
  a->startedAt_ = msgraph::UnixNanos(a->rt_.Now ? a->rt_.Now() : a->core_->Clock().Now());
  a->identity_ = SourceFingerprint(a->cloud_, a->collection_, a->conf_.TenantID);
  a->gen_.Pos = a->initialPosition();
  // Must come before Start: Positions() would otherwise show zeros until the first pass ends, and
  // afterwards gen_ belongs to the collect task.
  a->publish();
  // Both callbacks hold the plain pointer. Moving the unique_ptr into Started leaves the object
  // where it is, so the pointer stays good.
  auto stopped = a->core_->Start([raw = a.get()](const base::Context& c) { raw->collect(c); },
                                 [raw = a.get()] { raw->confirm(); });
  return utils::Started{std::move(a), std::move(stopped)};
}

base::Expected<void> DefenderAdapter::Close() {
  return core_->Close([this] { exchange_.CloseIdleConnections(); });
}

Position DefenderAdapter::Positions() const {
  std::lock_guard lk(publishedMu_);
  return published_;
}

// Reads gen_ without a lock, so once the task runs it must be called from there. The history size
// is stored outside the lock, so a reader may pair it with positions from another pass.
void DefenderAdapter::publish() {
  {
    std::lock_guard lk(publishedMu_);
    published_ = gen_.Pos;
  }
  liveEntries_.store(gen_.Live.size());
}

int64_t DefenderAdapter::sourceNow() const {
  return msgraph::UnixNanos(rt_.Now ? rt_.Now() : core_->Clock().Now());
}

// Boundary and Coverage begin together, so the lanes ask for nothing created before the start.
// Started at 12:00:00 with the default window, the first live window ends at 12:05:00.
Position DefenderAdapter::initialPosition() const {
  const int64_t t = msgraph::FloorTick(startedAt_ != 0 ? startedAt_ : sourceNow());
  Position p;
  p.Boundary = t;
  p.WindowEnd = msgraph::SatAdd(t, rt_.Window.count());
  p.Coverage = t;
  return p;
}

void DefenderAdapter::confirm() {
  auto confirmed = core_->Tracker().Confirm();
  // A failed reading leaves both serials as they were; the next pass reads them again.
  if (!confirmed) {
    core_->Issue("ack_observation_failed");
    return;
  }
  if (auto s = collector::ConfirmedSerial(*confirmed, kAdmissions, gen_.ID)) gen_.Acked.store(*s);
  if (auto s = collector::ConfirmedSerial(*confirmed, kAlerts, gen_.ID)) {
    // An older serial is ignored, so Confirmed does not move back.
    if (*s >= gen_.Confirmed.load()) gen_.Confirmed.store(*s);
  }
}

base::Duration DefenderAdapter::jitter(base::Duration d) const {
  // Under a tenth of d: (d / 2560) times one random byte, so lanes that failed together part.
  const base::Expected<std::string> r = base::RandomBytes(1);
  // Without a random byte the jitter is zero. For 30 s the step is 11.71875 ms, so the most it
  // adds is 255 steps, about 2.99 s.
  const int64_t byte = r && !r->empty() ? static_cast<uint8_t>((*r)[0]) : 0;
  return base::SatMul(d / 2560, byte);
}

// Gives a page, ErrBudgetYielded when the lane should try again later, or an error for
// collectionFailure to judge. pacer_ must be set, which collect() does before its loop.
base::Expected<msgraph::Page> DefenderAdapter::requestPage(const std::string& url, bool replay) {
  const base::Context& ctx = core_->Ctx();
  if (auto err = ctx.Err()) return *err;
  if (!msgraph::ValidContinuation(collection_, url)) {
    return exchange_.Fail(ErrPageInvalid, "request URL was rejected as a continuation");
  }
  Pacer& p = *pacer_;
  base::SysTime& next = replay ? p.ReplayNext : p.LiveNext;
  base::SysTime& retryAt = replay ? p.ReplayRetryAt : p.LiveRetryAt;
  base::Duration& delay = replay ? p.ReplayDelay : p.LiveDelay;
  const base::Duration spacing = replay ? rt_.ReplaySpacing : rt_.LiveSpacing;

  const base::SysTime now = wallNow();
  // The lane's own spacing and backoff must have passed, and so must the throttle hold that both
  // halves share.
  if (now < std::max({next, retryAt, p.ThrottledUntil})) return base::Error(ErrBudgetYielded);
  // The slot is spent before the token is asked for, so failed attempts are spaced as well. By
  // default a live request at 12:00:00 puts the next at 12:00:02.5 and a replay request at
  // 12:00:10.
  next = base::SysTime(base::SatAdd(now.time_since_epoch(), spacing));
  ++p.Requests;
  if (!replay) ++p.LiveRequests;

  // A wait asked for by the token or alerts endpoint stops both halves. It can lengthen the hold
  // but not shorten it.
  auto holdAll = [&](base::Duration d) {
    if (d <= 0s) return;
    const base::SysTime until(base::SatAdd(wallNow().time_since_epoch(), d));
    p.ThrottledUntil = std::max(p.ThrottledUntil, until);
  };
  msgraph::Answer<std::string> tok = exchange_.Token(ctx, tokenURL_, conf_.ClientID, scope_);
  holdAll(tok.RetryAfter);
  // A good token that came with a wait still yields, because holdAll has just closed the gate for
  // the page request.
  if (tok.Result && tok.RetryAfter > 0s) return base::Error(ErrBudgetYielded);
  std::optional<base::Error> failure;
  base::Duration retryAfter = tok.RetryAfter;
  std::optional<msgraph::Page> page;
  if (!tok.Result) {
    failure = std::move(tok.Result).error();
  } else {
    const std::string timeField = "createdDateTime";
    msgraph::Answer<msgraph::Page> got =
        exchange_.GetPage(ctx, url, *tok.Result, [&](const msgraph::Page& pg) {
          return msgraph::CheckPage(pg, collection_, timeField, exchange_.Config().Texts);
        });
    holdAll(got.RetryAfter);
    retryAfter = got.RetryAfter;
    if (got.Result) {
      page = std::move(*got.Result);
    } else {
      failure = std::move(got.Result).error();
    }
  }
  // Checked before the outcome is judged, so a shutdown in mid-request is not counted as a
  // failure.
  if (auto err = ctx.Err()) return *err;
  if (page) {
    // One good page ends the failure streak for all lanes, but clears the backoff of its own half
    // only.
    p.Failure.Reset();
    retryAt = {};
    delay = 0s;
    return std::move(*page);
  }
  const base::Error& err = *failure;
  // Returned ahead of RetryFailure, so a refusal does not feed the failure streak. The lane tries
  // again after one poll interval plus jitter: 30 s to just under 33 s by default.
  if (err.Is(ErrCredentialsRejected)) {
    core_->Notify(err);
    retryAt = base::SysTime(base::SatAdd(wallNow().time_since_epoch(),
                                         base::SatAdd(pollInterval_, jitter(pollInterval_))));
    return err;
  }
  core_->RetryFailure(p.Failure, err);
  if (err.Is(ErrTemporarilyUnavailable)) {
    core_->Issue("vendor_retry");
    core_->VendorDetail(err);
    if (delay <= 0s) delay = 1s;
    // The longer of the server's wait and the lane's own delay wins. The delay runs 1, 2, 4, 8,
    // 16, then 30 s; at 4 s with a requested wait of 12 s, the lane waits 12 s plus jitter and the
    // delay becomes 8 s.
    const base::Duration d = std::max(retryAfter, delay);
    retryAt = base::SysTime(base::SatAdd(wallNow().time_since_epoch(), base::SatAdd(d, jitter(d))));
    // Throttling holds the other half too, now with the jitter included.
    if (err.Is(ErrThrottled)) p.ThrottledUntil = std::max(p.ThrottledUntil, retryAt);
    delay = std::min(base::SatMul(delay, 2), base::Duration(30s));
    // The cause has been reported above, so the lane sees a plain yield and keeps its place.
    return base::Error(ErrBudgetYielded);
  }
  core_->VendorDetail(err);
  return err;
}

}  // namespace vrx_defender
