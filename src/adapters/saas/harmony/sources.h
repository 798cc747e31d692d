// The adapter's two sources, each a loop that one task runs until the stop event: the log
// queries of one cloud service, and the entity searches of one query in one SaaS.
#pragma once

#include <string>

#include "adapters/saas/harmony/gateway.h"
#include "adapters/saas/harmony/harmony.h"
#include "support/polling/runtime.h"

namespace vrx_harmony {

void RunEvents(polling::Runtime& rt, Gateway& gw, const EventsConfig& conf,
               const std::string& service);
void RunEntities(polling::Runtime& rt, Gateway& gw, const EntityQuery& query,
                 const std::string& saas);

}  // namespace vrx_harmony
