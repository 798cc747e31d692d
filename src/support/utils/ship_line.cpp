#include "support/utils/ship_line.h"

#include <span>
#include <utility>

namespace utils {

void ShipShared(Sink& client, const vrxclient::ClientOptions& opts,
                const std::shared_ptr<vrxclient::protocol::DataMessage>& msg,
                base::Duration firstTimeout) {
  (void)ShipByRule({.First = firstTimeout}, {.Log = opts},
                   [&](base::Duration timeout) { return client.Ship(msg, timeout); });
}

void ShipLine(Sink& client, const vrxclient::ClientOptions& opts,
              vrxclient::protocol::DataMessage msg, base::Duration firstTimeout) {
  // The retry must ship the same record, so it is shared rather than moved into the client.
  ShipShared(client, opts, std::make_shared<vrxclient::protocol::DataMessage>(std::move(msg)),
             firstTimeout);
}

void ShipLines(Sink& client, const vrxclient::ClientOptions& opts,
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
