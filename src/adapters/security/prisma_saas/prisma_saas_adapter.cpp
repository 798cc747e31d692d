// The Prisma SaaS adapter: N readers, each asking the log-events API for the next events,
// shipping them and asking again at once; a reader pauses only on an empty answer or a failure.
// The bulk endpoint is preferred until it answers 404, then the single-event one for good. A
// shutdown lets requests in flight come back (for up to 25 seconds) and ships what they took
// before the ingestion client is closed.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "adapters/security/prisma_saas/api_client.h"
#include "adapters/security/prisma_saas/prisma_saas.h"
#include "base/durations.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/utils/ship_rule.h"

namespace vrx_prisma_saas {
namespace {

using namespace std::chrono_literals;

constexpr char kBulkPath[] = "/api/v1/log_events_bulk";
constexpr char kSinglePath[] = "/api/v1/log_events";
constexpr int64_t kMaxReaders = 30;
// The pause after an empty answer, so that idle readers do not ask in a tight loop.
constexpr base::Duration kEmptyWait = 3s;
constexpr base::Duration kRetryBaseDelay = 1s;
constexpr base::Duration kRetryMaxDelay = 60s;
// Caps the wait a vendor answer can impose: a Retry-After of 600 s holds a reader for 300 s.
constexpr base::Duration kMaxRetryAfter = 300s;
constexpr base::Duration kShutdownGrace = 25s;
// An empty single-event answer that took at least this long is followed by the next request
// without a pause.
constexpr base::Duration kSlowAnswer = 1s;

// The vendor's API host of each region.
constexpr std::pair<std::string_view, std::string_view> kRegions[] = {
    {"us", "https://api.aperture.paloaltonetworks.com"},
    {"eu", "https://api.aperture-eu.paloaltonetworks.com"},
    {"apac", "https://api.aperture-apac.paloaltonetworks.com"},
    {"uk", "https://api.aperture-uk.paloaltonetworks.com"},
    {"uk2", "https://api.aperture-uk2.paloaltonetworks.com"},
    {"in", "https://api.aperture-in.paloaltonetworks.com"},
    {"au", "https://api.aperture-au.paloaltonetworks.com"},
    {"jp", "https://api.aperture-jp.paloaltonetworks.com"},
};

// The match is exact, so the key must already be in lower case, as Validate leaves it.
std::optional<std::string_view> RegionURL(std::string_view region) {
  for (const auto& [key, url] : kRegions) {
    if (key == region) return url;
  }
  return std::nullopt;
}

// A missing, empty or non-string log type gives "unknown", so the event still ships.
std::string EventType(const utils::Dict& event) {
  auto [type, ok] = event.GetString("log_type");
  return ok && !type.empty() ? type : "unknown";
}

// The event's `timestamp`: RFC 3339, with a zone or without one (UTC).
std::optional<uint64_t> EventTime(const utils::Dict& event) {
  auto [text, ok] = event.GetString("timestamp");
  if (!ok) return std::nullopt;
  std::string_view t = base::TrimSpace(text);
  base::Expected<base::SysTime> at = base::ParseRFC3339(t);
  // The second try serves a time without a zone: "2024-05-01T10:00:00" fails as it stands and
  // parses with "Z" added.
  if (!at) at = base::ParseRFC3339(std::string(t) + "Z");
  // A time before 1970 is refused because its negative milliseconds would wrap in the unsigned
  // result; ship then uses the current time.
  if (!at || *at < base::SysTime{}) return std::nullopt;
  return static_cast<uint64_t>(base::UnixMillis(*at));
}

// Doubling from a second up to a minute, a tenth of jitter on top; longer when the vendor
// asked for longer, up to five minutes.
base::Duration Backoff(int failures, const base::Error& err) {
  // failures counts the failures before this one: 0 gives 1 s, 3 gives 8 s, and 6 would give 64 s
  // but is cut to 60 s. With jitter the longest wait of its own is 66 s.
  base::Duration b = kRetryBaseDelay;
  for (int i = 0; i < std::min(failures, 20) && b < kRetryMaxDelay; ++i) b = base::SatMul(b, 2);
  b = std::min(b, kRetryMaxDelay);
  const auto tenth = static_cast<uint64_t>((b / 10).count());
  const base::Duration jitter(static_cast<int64_t>(base::FastRandomBelow(tenth + 1)));
  base::Duration asked{0};
  if (const HTTPFailure* h = err.As<HTTPFailure>()) asked = std::min(h->RetryAfter, kMaxRetryAfter);
  // The larger of the two, not their sum: a first failure with a Retry-After of 120 s waits 120 s.
  return std::max(b + jitter, asked);
}

// Readers run as tasks of rt_ and share one API client, the endpoint choice and the stop. A reader
// that fails for good calls stop(), which ends the others too; Close() calls it as well, then
// waits for open requests and closes the runtime. The three mutexes guard separate state: open
// requests, the grace timer and the closing sequence.
class PrismaSaaSAdapter final : public utils::VRXClient {
 public:
  // The configuration must have passed Validate, since resolveBaseURL dereferences the region's
  // lookup.
  PrismaSaaSAdapter(PrismaSaaSConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        baseURL_(resolveBaseURL()),
        api_(baseURL_, conf_.ClientID, conf_.ClientSecret),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    // Made here and not in the initializer list because rt_, whose context is the parent, is
    // declared after work_ and so does not exist until all the other members do.
    work_.emplace(rt_.Ctx());
  }
  // Runs while rt_ and its clock still exist, which the timer's cancellation needs.
  ~PrismaSaaSAdapter() override { cancelGrace(); }

  void Start() {
    std::vector<std::function<void()>> readers;
    for (int64_t i = 0; i < conf_.MaxConcurrentPolls; ++i) {
      readers.emplace_back([this] { runReader(); });
    }
    rt_.Start(std::move(readers));
    rt_.Log().Debug(fmt::format("prisma_saas: started {} readers against {}",
                                conf_.MaxConcurrentPolls, baseURL_));
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // Held through the runtime's close as well, so a second caller waits for the first and then
    // skips the stop and the wait.
    std::lock_guard<std::mutex> once(closeMu_);
    if (!closing_) {
      closing_ = true;
      rt_.Log().Debug("prisma_saas: closing");
      stop();
      // No request is in flight past here, and none starts: what they took is shipped before
      // the producers' watchdog is armed.
      std::unique_lock<std::mutex> lock(readsMu_);
      // The stop is set before readsMu_ is taken. A reader that passed beginRead earlier is
      // counted in reads_, and a later one sees the stop, so zero is final. A hanging request ends
      // this wait when the grace timer cancels its context.
      readsDone_.wait(lock, [&] { return reads_ == 0; });
    }
    // Requests are not cancelled by the runtime, so that readers can still ship what they hold;
    // the readers' context is cancelled only after the close, once the timer is gone.
    return rt_.Close(
        {.CancelRequests = false, .LogClosing = false, .RepeatResult = true, .AfterClose = [this] {
           api_.Close();
           cancelGrace();
           work_->Cancel();
         }});
  }

 private:
  std::string resolveBaseURL() const {
    if (conf_.BaseURL.empty()) return std::string(*RegionURL(conf_.Region));
    std::string_view u = conf_.BaseURL;
    while (u.ends_with('/')) u.remove_suffix(1);
    return std::string(u);
  }

  // Sets the stop; requests and shipping waits still under way 25 seconds later are cancelled.
  void stop() {
    std::lock_guard<std::mutex> lock(graceMu_);
    // The first call fixes the deadline. When a reader stopped the adapter 10 seconds before
    // Close(), 15 seconds of grace remain.
    if (stopping_) return;
    stopping_ = true;
    rt_.Stop().Set();
    // The timer's callback gets its own copy and does not touch the adapter.
    base::CancelSource work = *work_;
    base::Clock& clock = rt_.GetClock();
    grace_ = clock.Schedule(base::SatAdd(clock.Steady(), kShutdownGrace),
                            [work]() mutable { work.Cancel(); });
  }
  void cancelGrace() {
    std::lock_guard<std::mutex> lock(graceMu_);
    // The exchange empties grace_, so the call after the close and the one in the destructor
    // cannot cancel the same timer twice.
    if (grace_) rt_.GetClock().Cancel(*std::exchange(grace_, std::nullopt));
  }

  // The stop is tested under the mutex that guards the count; tested outside it, a request could
  // start after Close() had already seen zero. Each true result needs one endRead().
  bool beginRead() {
    std::lock_guard<std::mutex> lock(readsMu_);
    if (rt_.Stop().IsSet()) return false;
    ++reads_;
    return true;
  }
  void endRead() {
    std::lock_guard<std::mutex> lock(readsMu_);
    --reads_;
    readsDone_.notify_all();
  }

  void runReader() {
    const base::Context& ctx = work_->GetContext();
    base::Clock& clock = rt_.GetClock();
    int failures = 0;
    while (!rt_.Stop().IsSet()) {
      // Read once per round, so the path, the parsing mode and the 404 test below agree even if
      // another reader switches the endpoint meanwhile.
      const bool bulk = useBulk_.load();
      if (!beginRead()) return;
      const base::Instant began = clock.Steady();
      base::Expected<Events> got = api_.FetchEvents(ctx, bulk ? kBulkPath : kSinglePath, bulk);
      const base::Duration took = clock.Steady() - began;
      // Called for success and failure alike, before any shipping: Close() waits here for requests
      // only, and the events are shipped while the runtime closes.
      endRead();
      if (!got) {
        const base::Error& err = got.error();
        // During a shutdown a failed request is expected, so it ends the reader without a log
        // line. An answer that did come back goes on to be shipped.
        if (rt_.Stop().IsSet() || ctx.Done()) return;
        // AuthFailure is excluded because a 404 of the token endpoint says nothing about the bulk
        // endpoint.
        if (bulk && err.Status() == 404 && !err.As<AuthFailure>()) {
          // The exchange lets only the first reader to notice log the switch; the others just go
          // on with the single-event path, without a pause or a counted failure.
          if (useBulk_.exchange(false)) {
            rt_.Log().Warn(
                "prisma_saas: log_events_bulk not available (404), falling back to the "
                "single-event log_events endpoint");
          }
          continue;
        }
        // A permanent failure stops all readers, since they share the same credentials and
        // endpoint.
        if (!IsTransientError(err)) {
          rt_.Log().Error(base::Wrap(err, "prisma_saas: stopping: " + err.Text()));
          stop();
          return;
        }
        const base::Duration wait = Backoff(failures, err);
        rt_.Log().Warn(fmt::format(
            "prisma_saas: transient error, retrying in {}: {}",
            base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(wait)), err.Text()));
        // The wait ends early with true when the stop is set.
        if (rt_.Stop().WaitFor(wait)) return;
        ++failures;
        continue;
      }
      failures = 0;
      // The flag is shared by the readers, so an unusual shape is logged once for the adapter's
      // life.
      if (!got->Note.empty() && !shapeWarned_.exchange(true)) {
        rt_.Log().Warn(fmt::format(
            "prisma_saas: log_events_bulk answered {}; shipping it as received (the response "
            "shape is undocumented, further occurrences are not logged)",
            got->Note));
      }
      // Skipped elements do not count as events: an answer made up of them alone is treated as
      // empty below.
      if (got->Skipped > 0) {
        rt_.Log().Warn(fmt::format("prisma_saas: skipped {} non-object element(s) in a response",
                                   got->Skipped));
      }
      if (!got->List.empty()) {
        for (size_t i = 0; i < got->List.size(); ++i) {
          if (!ship(std::move(got->List[i]))) {
            // The failed event is logged by ship, so only those behind it are counted: of 100
            // events with a failure at index 39, 60 are left.
            if (const size_t left = got->List.size() - i - 1; left > 0) {
              rt_.Log().Error(base::Errorf(
                  "prisma_saas: {} more event(s) of that answer left unshipped", left));
            }
            return;
          }
        }
        continue;
      }
      // A slow empty answer of the single-event endpoint is itself the wait.
      if ((bulk || took < kSlowAnswer) && rt_.Stop().WaitFor(kEmptyWait)) return;
    }
  }

  // In 10-second steps while the window is full, until there is room or the shutdown's grace
  // has passed; any failure stops the adapter.
  bool ship(utils::Dict event) {
    // The type and the time are read before the event is moved into the message.
    const std::string type = EventType(event);
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TimestampMs =
        EventTime(event).value_or(static_cast<uint64_t>(base::UnixMillis(rt_.GetClock().Now())));
    msg->EventType = type;
    msg->JsonPayload = std::move(event);
    // One warning per event, however many 10-second steps it waits.
    bool warned = false;
    const utils::ShipRule rule{
        .First = 10s, .Then = 10s, .Repeat = true, .Pause = std::nullopt, .Report = false};
    base::Expected<void> shipped = utils::ShipByRule(
        rule,
        {.Log = rt_.Options(),
         .Ctx = &work_->GetContext(),
         .FallingBehind =
             [&] {
               if (!std::exchange(warned, true)) {
                 rt_.Log().Warn(
                     "prisma_saas: stream falling behind, holding events until there is room");
               }
             }},
        [&](base::Duration timeout) { return rt_.Client().Ship(msg, timeout); });
    // False means that the event is lost and stop() has been called, so the caller must not go on
    // shipping.
    if (shipped) return true;
    const base::Error& err = shipped.error();
    // The causes differ only in the log: a closed client, the end of the grace period, or a real
    // shipping error.
    if (err.Is(vrxclient::ErrClientClosed)) {
      rt_.Log().Warn(
          fmt::format("prisma_saas: client closed with a {} event unshipped", base::Quote(type)));
    } else if (work_->GetContext().Done()) {
      rt_.Log().Error(
          base::Errorf("prisma_saas: shutting down with a {} event unshipped", base::Quote(type)));
    } else {
      rt_.Log().Error(base::Wrap(err, "prisma_saas: Ship(): " + err.Text()));
    }
    stop();
    return false;
  }

  // The order of these first members matters: baseURL_ is computed from conf_, and api_ is built
  // from both.
  PrismaSaaSConfig conf_;
  std::string baseURL_;
  APIClient api_;
  // Goes from true to false once and is not set back, so a restart is needed to try the bulk
  // endpoint again.
  std::atomic<bool> useBulk_{true};
  std::atomic<bool> shapeWarned_{false};
  std::mutex readsMu_;
  std::condition_variable readsDone_;
  // Guarded by readsMu_.
  int64_t reads_ = 0;
  std::mutex graceMu_;
  // Guarded by graceMu_, as is grace_.
  bool stopping_ = false;
  std::optional<base::TimerId> grace_;
  std::mutex closeMu_;
  bool closing_ = false;
  // The readers' context: a child of the core's, so that the shutdown's grace can end it alone.
  std::optional<base::CancelSource> work_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> PrismaSaaSConfig::Validate() {
  // The default is filled in first, so that the check of the client options sees it.
  if (base::TrimSpace(ClientOptions.Platform).empty()) ClientOptions.Platform = "prisma_saas";
  TRY(utils::ValidateClientOptions(ClientOptions));
  ClientID = std::string(base::TrimSpace(ClientID));
  if (ClientID.empty()) return base::Error("missing client_id");
  // Unlike the ID, the secret is not trimmed, because blanks could be part of it.
  if (ClientSecret.empty()) return base::Error("missing client_secret");
  // " EU " becomes "eu". The region is checked even when base_url replaces its host.
  Region = base::ToLower(base::TrimSpace(Region));
  if (Region.empty()) Region = "us";
  if (!RegionURL(Region)) {
    return base::Errorf("unknown region {} (valid: us, eu, apac, uk, uk2, in, au, jp)",
                        base::Quote(Region));
  }
  BaseURL = std::string(base::TrimSpace(BaseURL));
  if (!BaseURL.empty()) {
    base::Expected<net::Url> u = net::Url::Parse(BaseURL);
    if (!u || u->Host().empty()) return base::Error("base_url is not a valid URL");
    // The client credentials and the bearer token travel to this URL, so plain http is refused.
    if (u->Scheme() != "https") return base::Error("base_url must use https");
    if (u->HasUserInfo()) return base::Error("base_url must not contain credentials");
  }
  // Only 0 means the default; -1 and 31 are both errors.
  if (MaxConcurrentPolls == 0) MaxConcurrentPolls = 4;
  if (MaxConcurrentPolls < 1 || MaxConcurrentPolls > kMaxReaders) {
    return base::Errorf("max_concurrent_polls must be between 1 and {}", kMaxReaders);
  }
  return {};
}

base::Expected<utils::Started> NewPrismaSaaSAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            PrismaSaaSConfig conf) {
  // Must come before the launch: it fills in the region and the reader count that the adapter's
  // constructor and Start() rely on.
  TRY(conf.Validate());
  return polling::Launch<PrismaSaaSAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewPrismaSaaSAdapter(const base::Context& ctx,
                                                    PrismaSaaSConfig conf) {
  return NewPrismaSaaSAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_prisma_saas
