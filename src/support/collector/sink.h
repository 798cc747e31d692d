// The view of the ingestion client that an ack-tracked collector holds: what its tracker ships
// through, plus draining and closing. Beginning a drain and observing admission receipts are
// further abilities that the collector looks for at run time, so a test can hand it a sink
// that lacks them.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/client.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/sdk_client.h"
#include "support/acktrack/tracker.h"

namespace collector {

class Sink : public acktrack::Client {
 public:
  virtual vrxclient::CloseResult Close() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
};

// A sink that can stop admission without waiting.
class BeginDrainer {
 public:
  virtual ~BeginDrainer() = default;
  virtual void BeginDrain() = 0;
};

// Makes the ingestion client with the tracker's NewClient (its first connection must
// succeed); the sink offers every ability of that client.
base::Expected<std::unique_ptr<Sink>> NewSink(const base::Context& ctx,
                                              vrxclient::ClientOptions opts);

}  // namespace collector
