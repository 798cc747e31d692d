// Sink: the part of the ingestion client that an adapter ships through and closes, as one small
// interface, so that an adapter's tests can give it a recording client in place of the real one.
#pragma once

#include <memory>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/client.h"
#include "lib/vrxclient/options.h"

namespace utils {

class Sink {
 public:
  virtual ~Sink() = default;
  // A timeout of 0 waits without limit; "buffer full" when it passes, "client closed" once
  // admission has stopped.
  virtual base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) = 0;
  // Admits what fits from the front of msgs at once, under one lock; a sink that cannot says 0
  // and is given one record at a time.
  virtual base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) {
    (void)msgs;
    return size_t{0};
  }
  // Stops admission without waiting; producers blocked in Ship return "client closed".
  virtual void BeginDrain() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
  virtual vrxclient::CloseResult Close() = 0;
};

// The real ingestion client behind a Sink.
std::unique_ptr<Sink> WrapClient(std::unique_ptr<vrxclient::Client> client);

// Connects a new ingestion client (the constructor's first connection must succeed).
base::Expected<std::unique_ptr<Sink>> NewClientSink(const base::Context& ctx,
                                                    const vrxclient::ClientOptions& opts);

}  // namespace utils
