// The ThreatLocker adapter: one task per feed, each polling at once and then every
// `poll_interval`. A poll reads its feed page by page, newest first, and ships each record whose
// key (the feed's name and the record's id) the de-duplicator has not seen. Positions are not
// kept: a windowed feed asks for a date range on every page, and the de-duplicator drops what
// an earlier poll shipped.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/threatlocker/threatlocker.h"
#include "adapters/security/threatlocker/threatlocker_api.h"
#include "base/durations.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"

namespace vrx_threatlocker {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDedupeWindowCap = 1h;
// How far back a window may reach at most, so that the subtraction cannot overflow.
constexpr base::Duration kMaxLookBack = std::chrono::hours(24 * 365 * 100);

std::string ResolveBaseURL(const ThreatLockerConfig& c) {
  if (!c.BaseURL.empty()) {
    std::string_view u = c.BaseURL;
    while (u.ends_with('/')) u.remove_suffix(1);
    return std::string(u);
  }
  std::string_view instance = c.Instance;
  while (instance.starts_with('/')) instance.remove_prefix(1);
  while (instance.ends_with('/')) instance.remove_suffix(1);
  return "https://portalapi." + std::string(instance) + ".threatlocker.com/portalapi";
}

class ThreatLockerAdapter final : public utils::VRXClient {
 public:
  ThreatLockerAdapter(ThreatLockerConfig conf, std::shared_ptr<utils::Deduper> deduper,
                      bool ownsDeduper, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        deduper_(std::move(deduper)),
        ownsDeduper_(ownsDeduper),
        client_(ResolveBaseURL(conf_), conf_.APIKey, conf_.ManagedOrganizationID),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    std::vector<std::function<void()>> tasks;
    for (const ThreatLockerFeed& feed : conf_.Feeds) {
      rt_.Log().Debug(
          fmt::format("threatlocker: starting feed {} -> {}", base::Quote(feed.Name), feed.URL));
      tasks.emplace_back([this, feed] { runFeed(feed); });
    }
    rt_.Start(std::move(tasks));
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    if (!closing_.exchange(true)) rt_.Log().Debug("threatlocker: closing");
    // A request in flight is cancelled: its page is asked for again by the next start.
    return rt_.Close({.LogClosing = false, .RepeatResult = true, .AfterClose = [this] {
                        client_.Close();
                        if (ownsDeduper_) deduper_->Close();
                      }});
  }

 private:
  // What one feed's task keeps from poll to poll.
  struct FeedState {
    // When the last poll that read its feed to the end began.
    std::optional<base::SysTime> lastGoodStart;
  };

  void runFeed(const ThreatLockerFeed& feed) {
    FeedState state;
    rt_.RunPolls(
        {base::Duration(0), fmt::format("threatlocker: feed {} stopped", base::Quote(feed.Name))},
        [&]() -> std::optional<base::Duration> {
          pollFeed(feed, state);
          return conf_.PollInterval;
        });
  }

  // The window's start: `window` and one interval back, or, when the last good poll began
  // earlier (the feed failed or stalled since), from then, so that nothing of the gap is lost;
  // never further back than the de-duplicator remembers.
  base::SysTime windowStart(const ThreatLockerFeed& feed, const FeedState& state,
                            base::SysTime now) const {
    base::SysTime start =
        now - std::min(base::SatAdd(feed.Window, conf_.PollInterval), kMaxLookBack);
    if (state.lastGoodStart && *state.lastGoodStart < start) {
      start = std::max(*state.lastGoodStart, now - std::min(conf_.DedupeTTL, kMaxLookBack));
    }
    return start;
  }

  void pollFeed(const ThreatLockerFeed& feed, FeedState& state) {
    const base::SysTime began = rt_.GetClock().Now();
    int64_t seen = 0, shipped = 0;
    utils::ShipRule rule = polling::PollingRule();
    rule.Prefix = "threatlocker: ";
    polling::Shipper shipper = rt_.MakeShipper(std::move(rule));
    for (int64_t page = 1; !rt_.Stop().IsSet(); ++page) {
      if (page > feed.MaxPages) {
        rt_.Log().Warn(fmt::format(
            "threatlocker: feed {} hit max_pages={}; records past that are not collected this "
            "poll -- raise max_pages or narrow the feed's parameters",
            base::Quote(feed.Name), feed.MaxPages));
        break;
      }
      std::optional<Items> items = fetchPage(feed, state, page);
      if (!items) return;
      for (utils::Dict& record : items->Records) {
        ++seen;
        if (deduper_->CheckAndAdd(feed.Name + "|" + RecordID(record, feed.IDField))) continue;
        const uint64_t at = eventTime(feed, record, shipper);
        if (!shipper.ShipJSON(std::move(record), feed.Name, at)) return;
        ++shipped;
      }
      if (size_t dropped = items->Elements - items->Records.size(); dropped > 0) {
        rt_.Log().Warn(fmt::format("threatlocker: feed {} page {}: {} records not decodable",
                                   base::Quote(feed.Name), page, dropped));
      }
      // Unusable elements still fill a page: only a short one is the last.
      if (items->Elements < static_cast<size_t>(conf_.PageSize)) break;
    }
    if (rt_.Stop().IsSet()) return;
    state.lastGoodStart = began;
    rt_.Log().Debug(fmt::format("threatlocker: feed {} poll complete (seen={} shipped={})",
                                base::Quote(feed.Name), seen, shipped));
  }

  base::Object requestBody(const ThreatLockerFeed& feed, const FeedState& state, int64_t page) {
    base::Object body = feed.Parameters;
    body["pageNumber"] = page;
    body["pageSize"] = conf_.PageSize;
    if (!body.contains("orderBy")) body["orderBy"] = feed.OrderBy;
    if (!body.contains("isAscending")) body["isAscending"] = false;
    if (feed.Window > 0s) {
      const base::SysTime now = rt_.GetClock().Now();
      body[feed.StartDateField] = FormatWindowTime(windowStart(feed, state, now));
      body[feed.EndDateField] = FormatWindowTime(now);
    }
    return body;
  }

  // The page's records, or none when the poll ends here (every failure is reported, except
  // that of a request the stop cut short).
  std::optional<Items> fetchPage(const ThreatLockerFeed& feed, const FeedState& state,
                                 int64_t page) {
    const base::Object body = requestBody(feed, state, page);
    const std::string name = base::Quote(feed.Name);
    const int attempts = static_cast<int>(std::min<int64_t>(conf_.MaxRetryAttempts, 1 << 20));
    polling::RetryLoop loop{
        .Settings = {conf_.RetryBaseDelay, conf_.MaxRetryDelay, attempts},
        .Transient = IsTransientError,
        .Stop = &rt_.Stop(),
        .OnRetry =
            [&](int n, base::Duration wait, const base::Error& err) {
              rt_.Log().Warn(fmt::format(
                  "threatlocker: feed {} transient error (attempt {}/{}), retrying in {}: {}", name,
                  n, attempts, base::FormatDuration(wait), err.Text()));
            },
    };
    base::Expected<std::string> answer =
        polling::Retry(rt_.Ctx(), loop,
                       [&](const base::Context& ctx) { return client_.Post(ctx, feed.URL, body); });
    if (!answer) {
      const base::Error& err = answer.error();
      if (rt_.Stop().IsSet()) return std::nullopt;
      if (polling::RetriesExhausted(err)) {
        rt_.Log().Warn(
            fmt::format("threatlocker: feed {} failed after {} attempts (skipping this poll): {}",
                        name, attempts, err.Text()));
      } else if (err.Status() == 401 || err.Status() == 403) {
        rt_.Log().Warn(fmt::format(
            "threatlocker: feed {} -- HTTP {}, token rejected. If the token is known to be "
            "active, verify `instance` matches the letter shown in the ThreatLocker Portal "
            "(Help > 'ThreatLocker Access (X)'); a token from a different instance is reported "
            "as TOKEN_REVOKED.",
            name, err.Status()));
      } else {
        rt_.Log().Warn(fmt::format("threatlocker: feed {} request failed (skipping this poll): {}",
                                   name, err.Text()));
      }
      return std::nullopt;
    }
    base::Expected<Items> items = ExtractItems(*answer, feed.ItemsPath);
    if (!items) {
      rt_.Log().Warn(
          fmt::format("threatlocker: feed {} response parse error (skipping this poll): {}", name,
                      items.error().Text()));
      return std::nullopt;
    }
    return std::move(*items);
  }

  uint64_t eventTime(const ThreatLockerFeed& feed, const utils::Dict& record,
                     const polling::Shipper& shipper) const {
    const std::string text = record.FindOneString(feed.TimestampField);
    if (text.empty()) return shipper.NowMs();
    std::optional<base::SysTime> t = ParseTimestamp(text);
    if (!t) {
      rt_.Log().Debug(fmt::format("threatlocker: feed {} unparseable timestamp {} at field {}",
                                  base::Quote(feed.Name), base::Quote(text),
                                  base::Quote(feed.TimestampField)));
      return shipper.NowMs();
    }
    // Times before 1970 would wrap the unsigned stamp.
    if (*t < base::SysTime{}) return shipper.NowMs();
    return static_cast<uint64_t>(base::UnixMillis(*t));
  }

  ThreatLockerConfig conf_;
  std::shared_ptr<utils::Deduper> deduper_;
  bool ownsDeduper_;
  ThreatLockerClient client_;
  std::atomic<bool> closing_{false};
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<utils::Started> NewThreatLockerAdapterWithSink(const base::Context& ctx,
                                                              std::unique_ptr<utils::Sink> sink,
                                                              ThreatLockerConfig conf) {
  TRY(conf.Validate());
  std::shared_ptr<utils::Deduper> deduper = conf.Deduper;
  const bool owns = !deduper;
  if (owns) {
    auto made = utils::NewLocalDeduper(std::min(conf.DedupeTTL, kDedupeWindowCap), conf.DedupeTTL,
                                       ctx.GetClock());
    if (!made) return base::Wrapf(std::move(made).error(), "threatlocker: deduper: {}");
    deduper = std::move(*made);
  }
  if (!sink) {
    auto client = utils::NewClient(ctx, conf.ClientOptions);
    if (!client) {
      if (owns) deduper->Close();
      return std::move(client).error();
    }
    sink = std::move(*client);
  }
  return polling::Launch(std::make_unique<ThreatLockerAdapter>(
      std::move(conf), std::move(deduper), owns, std::move(sink), ctx.GetClock()));
}

base::Expected<utils::Started> NewThreatLockerAdapter(const base::Context& ctx,
                                                      ThreatLockerConfig conf) {
  return NewThreatLockerAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_threatlocker
