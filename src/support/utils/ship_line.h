// How the line-stream adapters ship: by the default shipping rule (ship_rule.h), so a record
// that finds the send window full for its first timeout is reported as falling behind and
// waits up to one more hour; one that still fails is reported and lost, and reading goes on.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/protocol.h"
#include "support/utils/client_view.h"
#include "support/utils/ship_rule.h"

namespace utils {

// Ships one record that is already shared, by the rule above.
void ShipShared(Sink& client, const vrxclient::ClientOptions& opts,
                const std::shared_ptr<vrxclient::protocol::DataMessage>& msg,
                base::Duration firstTimeout);

void ShipLine(Sink& client, const vrxclient::ClientOptions& opts,
              vrxclient::protocol::DataMessage msg, base::Duration firstTimeout);

// Ships records in order, each by the rule above, and empties msgs. Whatever room the window
// has is taken for several records under one lock; only a record that finds it full waits,
// alone. A client that cannot admit several at once says 0 and ships one at a time.
void ShipLines(Sink& client, const vrxclient::ClientOptions& opts,
               std::vector<vrxclient::MessagePtr>& msgs, base::Duration firstTimeout);

}  // namespace utils
