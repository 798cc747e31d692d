// Construction, the confirmation passes, the candidates, the judgement of a lane's failure,
// and Close. The collect task itself is in lanes.cpp.
#include "adapters/identity/entraid/entraid_adapter.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "lib/vrxclient/errors.h"
#include "support/mscloud/clouds.h"
#include "support/utils/client_view.h"

namespace vrx_entraid {
namespace {

using namespace std::chrono_literals;

collector::Settings settings(const Runtime& rt) {
  collector::Settings s;
  s.Name = "entraid";
  s.FailureText = "Entra collection unavailable or invalid for a continuous retry interval";
  s.FailureLimit = rt.FailureLimit > 0s ? rt.FailureLimit : 1h;
  s.ConfirmInterval = rt.AckInterval ? rt.AckInterval : msgraph::ConfirmInterval;
  s.ConfirmTicker = false;  // re-armed after each pass with a fresh period
  s.DrainTime = 5s;
  s.MaxStreams = 1;
  s.MaxPositionBytes = 16;
  // "buffer full" is ridden out without a limit or a word: the live history holds the place.
  s.Admit = {.Attempt = 250ms, .Pause = 10ms, .Limit = std::nullopt, .WarnAfter = std::nullopt};
  return s;
}

}  // namespace

base::Expected<utils::Started> NewEntraIDAdapter(const base::Context& ctx, EntraIDConfig conf) {
  return EntraIDAdapter::New(ctx, std::move(conf), nullptr, Runtime{});
}

EntraIDAdapter::EntraIDAdapter(EntraIDConfig conf, std::vector<StreamRow> streams, Runtime runtime,
                               std::string graphEndpoint, std::string loginEndpoint)
    : conf_(std::move(conf)),
      streams_(std::move(streams)),
      runtime_(std::move(runtime)),
      graphEndpoint_(std::move(graphEndpoint)),
      loginEndpoint_(std::move(loginEndpoint)),
      pollInterval_(conf_.PollInterval > 0s ? conf_.PollInterval : 30s),
      graph_(msgraph::Settings{.Errors = {.Unavailable = &ErrTemporarilyUnavailable,
                                          .CredentialsRejected = &ErrCredentialsRejected,
                                          .PageInvalid = &ErrPageInvalid},
                               .Refused = msgraph::Rejection::kAny4xx,
                               .RequestTimeout = runtime_.RequestTimeout,
                               .ClientSecret = conf_.ClientSecret}) {
  scope_ = FindEnvironment(Environment(conf_))->Scope;
  for (const StreamRow& s : streams_) {
    // Checked by the constructor's caller: the base URL parses, and a path appended keeps it so.
    collections_.emplace(s.Code, net::Url::Parse(graphEndpoint_ + std::string(s.Path)).value());
  }
  std::vector<std::string> names;
  for (const StreamRow& s : streams_) names.emplace_back(s.Name);
  std::sort(names.begin(), names.end());
  base::Array parts{"entraid", Environment(conf_), graphEndpoint_, conf_.TenantID, scope_};
  for (const std::string& n : names) parts.emplace_back(n);
  const base::Digest d = base::Sha256(base::WriteJSON(base::Value(std::move(parts))));
  fingerprint_.assign(reinterpret_cast<const char*>(d.data()), d.size());
}

base::Expected<utils::Started> EntraIDAdapter::New(const base::Context& ctx, EntraIDConfig conf,
                                                   std::unique_ptr<utils::TrackedSink> sink,
                                                   Runtime runtime) {
  // Empty credentials are not refused here: the adapter starts and the token endpoint says why.
  if (conf.Lookback) TRY(conf.Lookback->Validate());
  TRY_ASSIGN(std::vector<StreamRow> streams, ParseStreams(conf.Streams));
  if (!FindEnvironment(Environment(conf))) {
    return base::Error("invalid Entra endpoint", base::ErrorKind::kInvalid);
  }
  std::string graph = GraphEndpointOf(conf), login = LoginEndpointOf(conf);
  TRY(CollectionEndpoint(graph));
  TRY(CollectionEndpoint(login));
  if (!sink) {
    TRY_ASSIGN(sink, utils::NewClient(ctx, conf.ClientOptions));
  }
  std::unique_ptr<EntraIDAdapter> a(new EntraIDAdapter(
      std::move(conf), std::move(streams), std::move(runtime), std::move(graph), std::move(login)));
  // The tenant is one escaped path segment. An empty one is posted as it stands, so that the
  // token endpoint's refusal says what is missing; "." and ".." leave the URL empty, and every
  // token request then fails as an invalid page.
  if (a->conf_.TenantID.empty()) {
    a->tokenURL_ = a->loginEndpoint_ + "//oauth2/v2.0/token";
  } else if (auto tokenURL = mscloud::TokenURL(a->loginEndpoint_, a->conf_.TenantID)) {
    a->tokenURL_ = std::move(*tokenURL);
  }
  TRY_ASSIGN(a->core_, collector::Collector::New(ctx, settings(a->runtime_), std::move(sink),
                                                 a->conf_.ClientOptions));
  const base::SysTime now = a->core_->Clock().Now();
  a->startedAt_ = a->runtime_.Start != 0 ? a->runtime_.Start : now.time_since_epoch().count();
  auto stopped = a->core_->Start([raw = a.get()](const base::Context& c) { raw->collect(c); },
                                 [raw = a.get()] { raw->confirm(); });
  return utils::Started{std::move(a), std::move(stopped)};
}

base::Expected<void> EntraIDAdapter::Close() {
  return core_->Close([this] { graph_.CloseIdleConnections(); });
}

int64_t EntraIDAdapter::now() const { return core_->Clock().Now().time_since_epoch().count(); }

void EntraIDAdapter::confirm() {
  auto confirmed = core_->Tracker().Confirm();
  if (!confirmed) {
    issue("ack_observation_failed");
    return;
  }
  auto serial = collector::ConfirmedSerial(*confirmed, kStream, generation_.ID);
  if (!serial) return;
  // A late answer naming an older serial never moves the mark back.
  uint64_t seen = generation_.Confirmed.load();
  while (*serial >= seen && !generation_.Confirmed.compare_exchange_weak(seen, *serial)) {
  }
}

base::Expected<void> EntraIDAdapter::candidate() {
  Generation& g = generation_;
  ++g.Serial;
  const std::string position = collector::PositionBytes(g.ID, g.Serial);
  if (g.HasDependency) return core_->Tracker().Candidate(kStream, position, g.Dependency);
  return core_->Tracker().Candidate(kStream, position);
}

bool EntraIDAdapter::collectionFailure(const base::Error& err) {
  if (core_->Ctx().Done()) return false;
  if (err.Is(vrxclient::ErrClientClosed)) return false;
  if (!err.Is(ErrBudgetYielded)) {
    uint8_t code = 0;
    if (err.Is(ErrTemporarilyUnavailable) || err.Is(ErrCredentialsRejected)) {
      code = 1;
    } else if (err.Is(ErrIntervalUnproven) || err.Is(ErrPageInvalid)) {
      code = 2;
    } else if (err.Is(ErrHistoryFull)) {
      code = 5;
    }
    if (code != 0) observe({.Failures = 1, .Failure = code});
  }
  if (err.Is(vrxclient::ErrReceiptUnavailable)) {
    core_->Notify(err);
    return false;
  }
  if (err.Is(ErrBudgetYielded) || err.Is(ErrTemporarilyUnavailable) ||
      err.Is(ErrCredentialsRejected)) {
    return true;
  }
  if (err.Is(ErrHistoryFull)) {
    issue("live_history_pressure");
  } else if (err.Is(ErrIntervalUnproven)) {
    issue("interval_stalled");
  } else if (err.Is(ErrPageInvalid)) {
    issue("invalid_page");
  } else {
    issue("collection_stalled");
  }
  return true;
}

collector::EventDigest EntraIDAdapter::eventDigest(const StreamRow& s, std::string_view id) const {
  const char code = static_cast<char>(s.Code);
  return collector::Digest({fingerprint_, std::string_view(&code, 1), id});
}

}  // namespace vrx_entraid
