/*
 * Collects the Okta System Log on one task and lets confirmations bound what it remembers. For
 * each page, collect makes room in the history, requests the page at Next, hands its events to
 * shipLive or deliverLookback, and only then registers the page number with the tracker. The
 * confirm callback given to the core reads back the highest confirmed page and stores it in the
 * atomic Confirmed, which MakeRoom uses to decide which digests may be forgotten. A handler that
 * returns false ends the collect task with its page unregistered.
 */
#include "adapters/identity/okta/okta_adapter.h"

#include <algorithm>
#include <utility>

#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/client_view.h"

namespace vrx_okta {
namespace {

using namespace std::chrono_literals;
using utils::LookbackObservation;

constexpr base::Duration kMaxBackoff = 30s;
constexpr int64_t kEntryLifetimeSecs = 1800;

collector::Settings settings() {
  collector::Settings s;
  s.Name = "okta";
  s.FailureText = "Okta API unavailable or invalid for a continuous retry interval";
  s.FailureLimit = 1h;
  s.ConfirmInterval = [](base::SysTime) -> base::Duration { return 30s; };
  s.ConfirmTicker = true;
  s.DrainTime = 60s;
  s.MaxStreams = 1;
  s.MaxPositionBytes = 16;
  s.Admit = {.Attempt = 250ms, .Pause = std::nullopt, .Limit = 3610s, .WarnAfter = 10s};
  return s;
}

// Missing, non-string and empty uuids all give nothing. Both delivery paths skip such events,
// because the uuid is their only identity.
std::optional<std::string> uuidOf(const utils::Dict& event) {
  const base::Value* v = event.if_contains("uuid");
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

// The event's "published" time; the zero time when it is missing or unreadable. A year beyond
// what a time point holds saturates, so that such an event still reads as after the start.
base::SysTime publishedOf(const utils::Dict& event) {
  const base::Value* v = event.if_contains("published");
  if (!v || !v->is_string()) return base::SysTime{};
  auto civil = base::ParseRFC3339Civil(std::string_view(v->as_string()));
  if (!civil) return base::SysTime{};
  if (auto t = base::FromCivil(*civil)) return *t;
  // FromCivil fails for years on either side of its range, so the year itself picks the end: far
  // future becomes max, far past becomes min.
  return civil->Year > 1970 ? base::SysTime::max() : base::SysTime::min();
}

uint64_t millis(base::SysTime t) { return static_cast<uint64_t>(base::UnixMillis(t)); }

}  // namespace

collector::EventDigest EventDigest(std::string_view uuid) {
  // The explicit length of 16 keeps the closing NUL after the 15 visible characters; built from
  // the literal alone, the view would stop before it and every digest would change.
  return collector::Digest({std::string_view("okta/system-log\0", 16), uuid});
}

bool Generation::MakeRoom(int64_t nowUnix) {
  const uint64_t confirmed = Confirmed.load();
  // Measured once before erasing, so a full history drops every confirmed entry in one pass,
  // expired or not. With Confirmed at 7, an entry last seen on page 7 can go, while one on page 8
  // stays even if that leaves no room.
  const bool full = Live.size() >= kLiveCapacity;
  std::erase_if(Live, [&](const auto& kv) {
    return kv.second.Page <= confirmed && (full || kv.second.Expiry <= nowUnix);
  });
  return Live.size() < kLiveCapacity;
}

base::Expected<void> OktaConfig::Validate() const {
  if (Lookback) TRY(Lookback->Validate());
  TRY(utils::ValidateClientOptions(ClientOptions));
  TRY(OktaEndpoint(URL));
  if (ApiKey.empty()) return base::Error("missing api key", base::ErrorKind::kInvalid);
  return {};
}

base::Expected<utils::Started> NewOktaAdapter(const base::Context& ctx, OktaConfig conf) {
  return OktaAdapter::New(ctx, std::move(conf), nullptr);
}

// Members are initialised in declaration order, so conf_ is filled before pages_ and pollInterval_
// read it; the parameter conf has been moved from by then. endpoint_ copies the address before
// pages_ takes it over.
OktaAdapter::OktaAdapter(OktaConfig conf, net::Url endpoint)
    : conf_(std::move(conf)),
      endpoint_(endpoint),
      pages_(std::move(endpoint), conf_.ApiKey),
      pollInterval_(conf_.PollInterval > 0s ? conf_.PollInterval : 30s) {}

base::Expected<utils::Started> OktaAdapter::New(const base::Context& ctx, OktaConfig conf,
                                                std::unique_ptr<utils::TrackedSink> sink) {
  // An empty API key is not refused here: the adapter starts, and Okta's answer says why.
  if (conf.Lookback) TRY(conf.Lookback->Validate());
  TRY_ASSIGN(net::Url endpoint, OktaEndpoint(conf.URL));
  if (!sink) {
    TRY_ASSIGN(sink, utils::NewClient(ctx, conf.ClientOptions));
  }
  std::unique_ptr<OktaAdapter> a(new OktaAdapter(std::move(conf), std::move(endpoint)));
  TRY_ASSIGN(a->core_,
             collector::Collector::New(ctx, settings(), std::move(sink), a->conf_.ClientOptions));
  // The callbacks keep a raw pointer, which stays valid when the unique_ptr is moved into the
  // result, since the adapter itself does not move.
  auto stopped = a->core_->Start([raw = a.get()](const base::Context& c) { raw->collect(c); },
                                 [raw = a.get()] { raw->confirm(); });
  return utils::Started{std::move(a), std::move(stopped)};
}

base::Expected<void> OktaAdapter::Close() {
  return core_->Close([this] { pages_.CloseIdleConnections(); });
}

void OktaAdapter::confirm() {
  auto confirmed = core_->Tracker().Confirm();
  if (!confirmed) {
    core_->Issue("ack_observation_failed");
    return;
  }
  // Without a page for this stream and generation, Confirmed keeps its old value.
  if (auto page = collector::ConfirmedSerial(*confirmed, kStream, generation_.ID)) {
    generation_.Confirmed.store(*page);
  }
}

// The clock is read on each call, so a restart after a rejected continuation looks back from that
// moment, not from when the adapter started.
std::string OktaAdapter::initialPosition() const {
  const base::SysTime now = core_->Clock().Now();
  const base::SysTime start = conf_.Lookback ? conf_.Lookback->Start(now) : now;
  net::Values q{{"since", {base::FormatRFC3339(start)}}, {"sortOrder", {"ASCENDING"}}};
  return endpoint_.WithQuery(net::EncodeQuery(q)).String();
}

// Holds back an admission until the history has a free slot, trying again after each poll
// interval. Entries of the page being handled cannot be freed, as that page is not registered yet.
// Room must come from earlier pages, which works because a page holds at most 1000 events against
// a capacity of 65536.
bool OktaAdapter::waitRoom() {
  while (generation_.Live.size() >= kLiveCapacity &&
         !generation_.MakeRoom(base::UnixSeconds(core_->Clock().Now()))) {
    noteLive();
    core_->Issue("live_history_pressure");
    if (!core_->WaitExact(pollInterval_)) return false;
  }
  noteLive();
  return !core_->Ctx().Done();
}

// The result is false in every case, so that callers can return it directly and stop collecting. A
// closed client or an ended context is ordinary shutdown and is not reported.
bool OktaAdapter::admissionFailed(const base::Error& err) {
  if (collector::TrackerError(err)) {
    core_->Issue("admission_tracking_failed");
  } else if (!err.Is(vrxclient::ErrClientClosed) && !core_->Ctx().Done()) {
    core_->Notify(base::Wrapf(err, "okta event admission failed: {}"));
  }
  return false;
}

bool OktaAdapter::shipLive(std::vector<utils::Dict>& items) {
  Generation& g = generation_;
  for (utils::Dict& event : items) {
    auto uuid = uuidOf(event);
    if (!uuid) continue;
    if (core_->Ctx().Done()) return false;
    const collector::EventDigest digest = EventDigest(*uuid);
    auto it = g.Live.find(digest);
    if (it == g.Live.end()) {
      if (!waitRoom()) return false;
      auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
      // The event is emptied here; its uuid was copied out above and the digest already computed.
      msg->JsonPayload = std::move(event);
      msg->TimestampMs = millis(core_->Clock().Now());
      auto dep = core_->Admit(msg);
      if (!dep) return admissionFailed(dep.error());
      const int64_t expiry = base::UnixSeconds(core_->Clock().Now()) + kEntryLifetimeSecs;
      it = g.Live.emplace(digest, LiveID{*dep, g.Page, expiry}).first;
      noteLive();
    } else {
      // A repeat is not sent again, but its entry now has to outlast this page. An event first
      // seen on page 4 and again on page 6 cannot be forgotten until page 6 is confirmed. Its
      // expiry still counts from the first admission.
      it->second.Page = g.Page;
    }
    // The page's position must also cover repeats, so the dependency from an event's first
    // admission is merged in even when nothing was sent for it now.
    if (it->second.Page > g.Confirmed.load()) {
      // Fails for an entry without a dependency, or with one of another tracker.
      auto later = g.Dependency.Include(it->second.Dependency);
      if (!later) {
        core_->Issue("invalid_dependency");
        return false;
      }
      g.Dependency = *later;
      g.HasDependency = true;
    }
  }
  return true;
}

bool OktaAdapter::deliverLookback(std::vector<utils::Dict>& items, base::SysTime collectStart,
                                  bool& lookbackDone) {
  const utils::LookbackConfig& lb = *conf_.Lookback;
  const std::string source = utils::LookbackSource(conf_.URL);
  // An event without a uuid is not delivered, but its time still shows how far the log is read.
  const bool reachedPresent =
      items.empty() || std::any_of(items.begin(), items.end(), [&](const utils::Dict& e) {
        return publishedOf(e) >= collectStart;
      });
  std::vector<utils::ReplayEvent> events;
  for (const utils::Dict& event : items) {
    auto uuid = uuidOf(event);
    if (!uuid) continue;
    utils::ReplayEvent r;
    r.Key = lb.Key(publishedOf(event), {"okta", source, "system-log", *uuid});
    r.Message.JsonPayload = event;
    r.Message.TimestampMs = millis(core_->Clock().Now());
    events.push_back(std::move(r));
  }
  if (!core_->DeliverLookback(lb, events)) return false;
  // Completion is reported once, and only after the page that reached the present was delivered.
  // An event without a readable time counts as the zero time and does not show that the present
  // was reached.
  if (!lookbackDone && reachedPresent) {
    lookbackDone = true;
    observe({.Completed = 1});
  }
  return true;
}

void OktaAdapter::collect(const base::Context& ctx) {
  Generation& g = generation_;
  const base::SysTime collectStart = core_->Clock().Now();
  const bool lookback = conf_.Lookback != nullptr;
  bool lookbackDone = false;
  if (lookback) observe({.Starts = 1});
  // The start time is fixed before the first wait, so events published during that wait still fall
  // after it.
  g.Next = initialPosition();
  polling::FailureStreak episode = core_->NewEpisode();
  if (!core_->WaitExact(pollInterval_)) return;
  base::Duration backoff = 1s;

  while (!ctx.Done()) {
    if (!g.MakeRoom(base::UnixSeconds(core_->Clock().Now()))) {
      noteLive();
      if (lookback) observe({.Failures = 1, .Failure = 5});
      core_->Issue("live_history_pressure");
      if (!core_->WaitExact(pollInterval_)) return;
      continue;
    }
    noteLive();

    PageResult result = pages_.RequestPage(ctx, g.Next);
    if (!result.Page) {
      if (ctx.Done()) return;
      const base::Error& err = result.Page.error();
      const bool continuation = err.Is(ErrContinuationRejected);
      const bool credentials = err.Is(ErrCredentialsRejected);
      if (lookback) {
        const uint8_t failure = continuation ? 3 : err.Is(ErrPageInvalid) ? 2 : 1;
        observe({.Failures = 1, .Failure = failure, .Reason = PageReasonOf(err)});
      }
      if (continuation) {
        core_->Issue("continuation_stalled");
        // Without look-back the rejected link stays in Next and is tried again, since a fresh
        // position would start at the current time and skip everything in between.
        if (lookback) {
          g.Next = initialPosition();
          core_->Log().Warn(
              "okta continuation expired; replaying configured lookback; older gaps may not be "
              "recovered");
          // Set without a Completed observation, so deliverLookback will not report this replay as
          // a complete look-back.
          lookbackDone = true;
        }
        core_->VendorDetail(err);
        core_->RetryFailure(episode, err);
      } else if (credentials) {
        core_->Notify(err);
      } else {
        core_->Issue("request_retry");
        core_->VendorDetail(err);
        core_->RetryFailure(episode, err);
      }
      // Rejected credentials wait one poll interval and ignore the server's delay. Other failures
      // take the longer wait: a backoff of 4 s with a delay of 20 s waits 20 s, and the next
      // backoff is 8 s.
      const base::Duration wait = credentials ? pollInterval_ : std::max(backoff, result.Delay);
      if (!core_->WaitExact(wait)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }

    OktaPage& page = *result.Page;
    if (lookback) observe({.Fetched = page.Items.size()});
    episode.Reset();
    const auto invalid = static_cast<uint64_t>(std::count_if(
        page.Items.begin(), page.Items.end(), [](const utils::Dict& e) { return !uuidOf(e); }));
    if (invalid > 0) {
      if (lookback) observe({.InvalidIDs = invalid});
      core_->Log().Warn("okta collection: skipped " + std::to_string(invalid) +
                        " event(s) with missing or invalid uuid");
    }
    // Raised before delivery, because shipLive stamps entries with it. The first page is 1, so the
    // initial Confirmed of 0 covers no entry.
    ++g.Page;
    const bool empty = page.Items.empty();
    const bool goOn =
        lookback ? deliverLookback(page.Items, collectStart, lookbackDone) : shipLive(page.Items);
    if (!goOn) return;

    g.Next = std::move(page.Next);
    const std::string position = collector::PositionBytes(g.ID, g.Page);
    // Dependency is never reset, so each position also carries what earlier pages depended on,
    // even when its own page is empty. In look-back mode HasDependency stays false and the
    // position is registered alone.
    auto registered = g.HasDependency ? core_->Tracker().Candidate(kStream, position, g.Dependency)
                                      : core_->Tracker().Candidate(kStream, position);
    if (!registered) {
      core_->Issue("candidate_rejected");
      return;
    }
    // An empty page means the log is read up to now, so the same stream is polled at the normal
    // interval. A page with events is followed at once unless the rate limit asks for a delay.
    const base::Duration wait = empty ? std::max(page.Delay, pollInterval_) : page.Delay;
    if (wait > 0s && !core_->WaitExact(wait)) return;
    backoff = 1s;
  }
}

}  // namespace vrx_okta
