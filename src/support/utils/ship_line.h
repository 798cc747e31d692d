// The shipping rule of the line-stream adapters: a record that finds the send window full for
// its first timeout is reported as falling behind and waits up to one more hour; one that
// still fails is reported and lost, and reading goes on. A closed client is not an error.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/protocol.h"

namespace utils {

inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(600);
inline constexpr base::Duration kFallingBehindTimeout = std::chrono::hours(1);

// Ships one record that is already shared, by the rule above.
template <class Client>
void ShipShared(Client& client, const vrxclient::ClientOptions& opts,
                const std::shared_ptr<vrxclient::protocol::DataMessage>& msg,
                base::Duration firstTimeout) {
  base::Expected<void> shipped = client.Ship(msg, firstTimeout);
  if (!shipped && shipped.error().Is(vrxclient::ErrBufferFull)) {
    if (opts.OnWarning) opts.OnWarning("stream falling behind");
    shipped = client.Ship(msg, kFallingBehindTimeout);
  }
  if (!shipped && !shipped.error().Is(vrxclient::ErrClientClosed)) {
    if (opts.OnError) opts.OnError(base::Wrapf(std::move(shipped).error(), "Ship(): {}"));
  }
}

template <class Client>
void ShipLine(Client& client, const vrxclient::ClientOptions& opts,
              vrxclient::protocol::DataMessage msg, base::Duration firstTimeout) {
  // The retry must ship the same record, so it is shared rather than moved into the client.
  ShipShared(client, opts, std::make_shared<vrxclient::protocol::DataMessage>(std::move(msg)),
             firstTimeout);
}

// Ships records in order, each by the rule above, and empties msgs. Whatever room the window
// has is taken for several records under one lock; only a record that finds it full waits,
// alone. A client that cannot admit several at once says 0 and ships one at a time.
template <class Client>
void ShipLines(Client& client, const vrxclient::ClientOptions& opts,
               std::vector<vrxclient::MessagePtr>& msgs, base::Duration firstTimeout) {
  for (size_t i = 0; i < msgs.size();) {
    base::Expected<size_t> admitted = client.ShipAvailable(std::span(msgs).subspan(i));
    if (!admitted) break;  // closed, which is no error
    i += *admitted;
    if (i < msgs.size()) ShipShared(client, opts, msgs[i++], firstTimeout);
  }
  msgs.clear();
}

}  // namespace utils
