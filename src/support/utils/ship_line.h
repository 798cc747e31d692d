// The shipping rule of the line-stream adapters: a record that finds the send window full for
// its first timeout is reported as falling behind and waits up to one more hour; one that
// still fails is reported and lost, and reading goes on. A closed client is not an error.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/protocol.h"

namespace utils {

inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(600);
inline constexpr base::Duration kFallingBehindTimeout = std::chrono::hours(1);

template <class Client>
void ShipLine(Client& client, const vrxclient::ClientOptions& opts,
              vrxclient::protocol::DataMessage msg, base::Duration firstTimeout) {
  // The retry must ship the same record, so it is shared rather than moved into the client.
  auto shared = std::make_shared<vrxclient::protocol::DataMessage>(std::move(msg));
  base::Expected<void> shipped = client.Ship(shared, firstTimeout);
  if (!shipped && shipped.error().Is(vrxclient::ErrBufferFull)) {
    if (opts.OnWarning) opts.OnWarning("stream falling behind");
    shipped = client.Ship(shared, kFallingBehindTimeout);
  }
  if (!shipped && !shipped.error().Is(vrxclient::ErrClientClosed)) {
    if (opts.OnError) opts.OnError(base::Wrapf(std::move(shipped).error(), "Ship(): {}"));
  }
}

}  // namespace utils
