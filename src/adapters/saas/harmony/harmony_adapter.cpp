// The Harmony adapter: one task per cloud service of the events source and one per query and
// SaaS of the entities source, all sharing the gateway's token and HTTP client. Only a failed
// shipment stops collection; a failed request is reported and tried again at the next poll.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/harmony/gateway.h"
#include "adapters/saas/harmony/harmony.h"
#include "adapters/saas/harmony/sources.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"

namespace vrx_harmony {
namespace {

class HarmonyAdapter final : public utils::VRXClient {
 public:
  HarmonyAdapter(HarmonyConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)), gw_(conf_, rt_), rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    std::vector<std::function<void()>> tasks;
    if (conf_.Events.Enabled) {
      for (const std::string& service : conf_.Events.CloudServices) {
        tasks.emplace_back([this, &service] { RunEvents(rt_, gw_, conf_.Events, service); });
      }
    }
    if (conf_.Entities.Enabled) {
      for (const EntityQuery& q : conf_.Entities.Queries) {
        for (const std::string& saas : q.SaaS) {
          tasks.emplace_back([this, &q, &saas] { RunEntities(rt_, gw_, q, saas); });
        }
      }
    }
    rt_.Start(std::move(tasks));
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] {
      gw_.CloseIdleConnections();
      for (EntityQuery& q : conf_.Entities.Queries) {
        if (q.Deduper) q.Deduper->Close();
      }
    }});
  }

 private:
  HarmonyConfig conf_;
  Gateway gw_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<utils::Started> NewHarmonyAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         HarmonyConfig conf) {
  TRY(conf.Validate());
  if (conf.Entities.Enabled) {
    for (EntityQuery& q : conf.Entities.Queries) {
      if (q.Deduper) continue;
      // Longer than the look-back, so that an entity read again by a later search is known.
      const base::Duration ttl = std::max(q.ParsedLookback + std::chrono::hours(1),
                                          base::Duration(std::chrono::hours(24)));
      base::Expected<std::shared_ptr<utils::BatchDeduper>> d =
          utils::NewLocalDeduper(std::chrono::hours(1), ttl, ctx.GetClock());
      if (!d) return base::Wrapf(std::move(d).error(), "entities.Start: {}");
      q.Deduper = std::move(*d);
    }
  }
  return polling::Launch<HarmonyAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewHarmonyAdapter(const base::Context& ctx, HarmonyConfig conf) {
  return NewHarmonyAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_harmony
