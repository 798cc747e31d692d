// One authorised AMQP connection of the hub client (see hub.h). Not for use outside this
// folder: the Hub decides when a connection is made and replaced.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/expected.h"
#include "lib/eventhubs/hub.h"

namespace eventhubs {

// An event from the bytes of one transfer; none when they are no AMQP message.
std::optional<Event> DecodeEvent(std::string_view bytes);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials, opens the AMQP connection and puts the hub's token; all under ctx.
  static base::Expected<std::shared_ptr<Connection>> Open(const base::Context& ctx,
                                                          const ConnectionString& cs,
                                                          const HubOptions& opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The hub's partitions, and with a partition id its runtime information too.
  base::Expected<std::pair<HubInfo, PartitionInfo>> Management(const base::Context& ctx,
                                                               const std::string& partition);
  base::Expected<std::shared_ptr<Listener>> Receive(const base::Context& ctx,
                                                    const std::string& partition, Handler handler,
                                                    const std::string& startOffset);
  // True once the connection has failed or closed; a new one is needed then.
  bool Dead() const;
  // Closes the connection and ends every receiver. Idempotent.
  void Shutdown();

 private:
  struct Impl;
  struct Receiver;
  Connection(ConnectionString cs, HubOptions opts);
  void post(std::function<void()> fn);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  bool dead_ = false;
};

}  // namespace eventhubs
