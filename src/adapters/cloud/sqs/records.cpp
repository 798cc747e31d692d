/*
 * Walks a received batch once, ships each message that has a body through the engine, and gathers
 * the acknowledgement dependencies and the deletable indices into one result.
 */
#include "adapters/cloud/sqs/records.h"
#include "support/utils/logger.h"

#include <chrono>

namespace vrx_sqs {

base::Expected<sqsbatch::Prepared> PrepareBatch(sqsbatch::Engine& engine,
                                                const vrxclient::ClientOptions& opts,
                                                const base::Context& ctx,
                                                const sqsbatch::Batch& messages) {
  sqsbatch::Prepared out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].Body) {
      utils::Logger(opts).Warn("retaining SQS notification missing body for redrive/DLQ");
      continue;
    }
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TextPayload = *messages[i].Body;
    // Stamped from the context's clock while the batch is prepared, not from a time carried by the
    // message.
    msg->TimestampMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 ctx.GetClock().Now().time_since_epoch())
                                                 .count());
    // The first failure leaves the function at once, so no index gathered so far reaches the
    // caller.
    TRY_ASSIGN(acktrack::ACKDependency dep, engine.ShipContext(ctx, msg));
    TRY_ASSIGN(out.Dependency, out.Dependency.Include(dep));
    out.ToDelete.push_back(i);
  }
  out.Admitted = !out.ToDelete.empty();
  return out;
}

}  // namespace vrx_sqs
