// The Duo adapter: two feeds, the authentication log and the administrator log, each on its own
// task. A feed asks at once and then every minute from its start time; pages that have a next
// one are read back to back, and only after the last page of a sequence does the start time
// move, to just after the newest entry seen.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "adapters/security/duo/admin_api.h"
#include "adapters/security/duo/duo.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/value_text.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"

namespace vrx_duo {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPollInterval = 60s;
constexpr base::Duration kWindow = std::chrono::hours(24 * 3650);
// Consecutive failures at one offset after which the page sequence starts over.
constexpr int kOffsetFailures = 8;

enum class Kind { kAuth, kAdmin };

struct Feed {
  Kind Which;
  AdminAPI API;
  base::SysTime MinTime, Newest;
  std::optional<std::string> Offset;
  int Failures = 0;
};

class DuoAdapter final : public utils::VRXClient {
 public:
  DuoAdapter(DuoConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        auth_(newFeed(Kind::kAuth, clock)),
        admin_(newFeed(Kind::kAdmin, clock)),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] { run(auth_); }, [this] { run(admin_); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled: its page is asked for again after a restart.
    return rt_.Close({.AfterClose = [this] {
      auth_.API.CloseIdleConnections();
      admin_.API.CloseIdleConnections();
    }});
  }

 private:
  Feed newFeed(Kind which, base::Clock& clock) const {
    const base::SysTime now = clock.Now();
    return Feed{which, AdminAPI(conf_.IntegrationKey, conf_.SecretKey, conf_.APIHostname, clock),
                now, now};
  }

  void run(Feed& f) {
    rt_.RunPolls({0s, ""}, [this, &f] { return poll(f); });
  }

  // One page; the wait before the next, or none when collection ends.
  std::optional<base::Duration> poll(Feed& f) {
    const bool auth = f.Which == Kind::kAuth;
    base::Expected<LogPage> page =
        auth ? f.API.AuthLogs(rt_.Ctx(), f.MinTime, kWindow, f.Offset)
             : f.API.AdminLogs(rt_.Ctx(), f.MinTime, rt_.GetClock().Now() + kWindow, f.Offset);
    // The offset is named by where it is held, 0x0 when none.
    rt_.Log().Debug(fmt::format(
        "fetch from {} api: {} {} => {}: {}", auth ? "auth" : "admin",
        base::FormatMoment(f.MinTime), fmt::ptr(f.Offset ? &*f.Offset : nullptr),
        page ? page->Records.size() : 0, page ? std::string("<nil>") : page.error().Text()));
    if (!page) {
      if (rt_.Stop().IsSet()) return std::nullopt;
      base::Error err = std::move(page).error();
      rt_.Log().Error(base::Wrap(err, (auth ? "GetAuthLogs: " : "GetAdminLogs: ") + err.Text()));
      if (f.Offset && ++f.Failures >= kOffsetFailures) {
        f.Offset.reset();
        f.Failures = 0;
      }
      return kPollInterval;
    }
    polling::Shipper shipper = rt_.MakeShipper();
    for (utils::Dict& record : page->Records) {
      const std::optional<base::SysTime> at = recordTime(record, auth ? 1ms : base::Duration(1s));
      if (!shipper.ShipJSON(std::move(record))) return std::nullopt;
      if (at && *at > f.Newest) f.Newest = *at;
    }
    f.Failures = 0;
    if (page->Next) {
      f.Offset = std::move(page->Next);
      return base::Duration{0};
    }
    f.MinTime = f.Newest;
    f.Offset.reset();
    return kPollInterval;
  }

  // The entry's isotimestamp plus the feed's step, else its Unix-seconds timestamp plus a
  // second; none when it has neither.
  std::optional<base::SysTime> recordTime(const utils::Dict& record, base::Duration step) const {
    if (const base::Value* iso = record.if_contains("isotimestamp"); iso && iso->is_string()) {
      if (base::Expected<base::SysTime> t = base::ParseRFC3339(std::string(iso->get_string())))
        return *t + step;
      rt_.Log().Debug("failed to get next time from iso: " + base::ValueLiteral(record.ToValue()));
      return std::nullopt;
    }
    // A second that no time holds (after 2262) is no usable time: saturated, it would move the
    // feed to the end of time and nothing after it would be read.
    constexpr int64_t kLastSecond =
        std::chrono::duration_cast<std::chrono::seconds>(base::SysTime::max().time_since_epoch())
            .count() -
        1;
    auto [seconds, ok] = record.GetInt("timestamp");
    const auto s = static_cast<int64_t>(seconds);
    if (ok && s <= kLastSecond && s >= -kLastSecond) return base::FromUnixSeconds(s) + 1s;
    rt_.Log().Debug("failed to get next time: " + base::ValueLiteral(record.ToValue()));
    return std::nullopt;
  }

  DuoConfig conf_;
  Feed auth_, admin_;    // each its own task's
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> DuoConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (IntegrationKey.empty()) return base::Error("missing integration_key");
  if (SecretKey.empty()) return base::Error("missing secret_key");
  if (APIHostname.empty()) return base::Error("missing api_hostname");
  return {};
}

base::Expected<utils::Started> NewDuoAdapterWithSink(const base::Context& ctx,
                                                     std::unique_ptr<utils::Sink> sink,
                                                     DuoConfig conf) {
  return polling::Launch<DuoAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewDuoAdapter(const base::Context& ctx, DuoConfig conf) {
  return NewDuoAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_duo
