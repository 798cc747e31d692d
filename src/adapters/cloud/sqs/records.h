// How the "sqs" adapter turns a received batch into records: each message body, unchanged,
// becomes one text record; a message without a body is left for the queue's redrive policy.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/options.h"
#include "support/sqsbatch/engine.h"

namespace vrx_sqs {

base::Expected<sqsbatch::Prepared> PrepareBatch(sqsbatch::Engine& engine,
                                                const vrxclient::ClientOptions& opts,
                                                const base::Context& ctx,
                                                const sqsbatch::Batch& messages);

}  // namespace vrx_sqs
