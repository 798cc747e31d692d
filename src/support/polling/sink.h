// Sink: the part of the ingestion client a polling adapter uses, as one small interface, so
// that every adapter on this skeleton can be given a test client in place of the real one.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/options.h"

namespace vrxclient {
class Client;
}

namespace polling {

using vrxclient::MessagePtr;

struct SinkCloseResult {
  std::vector<vrxclient::SharedMessage> Unacked;  // oldest first
  base::Expected<void> Err;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A timeout of 0 waits without limit; "buffer full" when it passes, "client closed" once
  // admission has stopped.
  virtual base::Expected<void> Ship(MessagePtr msg, base::Duration timeout) = 0;
  // Stops admission without waiting; producers blocked in Ship return "client closed".
  virtual void BeginDrain() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
  virtual SinkCloseResult Close() = 0;
};

// The real ingestion client behind a Sink.
std::unique_ptr<Sink> WrapClient(std::unique_ptr<vrxclient::Client> client);

// Connects a new ingestion client (the constructor's first connection must succeed).
base::Expected<std::unique_ptr<Sink>> NewClientSink(const base::Context& ctx,
                                                    const vrxclient::ClientOptions& opts);

}  // namespace polling
