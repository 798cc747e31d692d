// An Event Hubs client over AMQP 1.0: one TLS connection per Hub, authorised by putting a
// shared access signature on the "$cbs" node (renewed before it expires), hub and partition
// reads from "$management", and one receiver link per partition of the consumer group
// "$Default". Each connection has one I/O thread; events are handed to a handler on a thread
// of their receiver, and the receiver grants the broker new credit only as the handler takes
// events, so a handler that blocks holds the partition back rather than the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/eventhubs/connection_string.h"

namespace eventhubs {

// The system properties that a broker sets on an event, as they arrived: an absent one stays
// absent, so the caller can refuse an event without a position.
struct Event {
  std::string Body;
  bool HasAnnotations = false;
  std::optional<std::string> Offset;  // x-opt-offset in its text form
  std::optional<int64_t> Sequence;    // x-opt-sequence-number
  std::optional<int64_t> EnqueuedMs;  // x-opt-enqueued-time, ms since the Unix epoch
};

struct HubInfo {
  std::string Path;
  std::vector<std::string> PartitionIDs;
};

struct PartitionInfo {
  std::string HubPath;
  std::string PartitionID;
  int64_t BeginSequence = 0;
  int64_t LastSequence = 0;
  std::string LastOffset;
  std::optional<base::SysTime> LastEnqueued;
};

// Called for each event of one partition, one at a time, on the receiver's thread; the
// context ends when the receiver is closed. An error ends the receiver with that error.
using Handler = std::function<base::Expected<void>(const base::Context&, const Event&)>;

// One running receiver.
class Listener {
 public:
  virtual ~Listener() = default;
  // Detaches the link and waits for the handler to return. Idempotent.
  virtual base::Expected<void> Close(const base::Context& ctx) = 0;
  // Closes when the receiver has ended, by Close, a handler error or a lost connection.
  virtual const std::shared_ptr<base::Signal>& Done() const = 0;
  // Why it ended: none after Close.
  virtual std::optional<base::Error> Err() const = 0;
};

struct HubOptions {
  base::Duration TokenLifetime = std::chrono::hours(1);
  // A token is put again this long before it expires.
  base::Duration RenewBefore = std::chrono::minutes(10);
  // Events a receiver holds or has asked for at most.
  uint32_t Credit = 256;
  // Consecutive re-attachments of a receiver that the broker detached, without an event in
  // between, before the receiver gives up.
  int MaxReattach = 8;
};

class Connection;

class Hub {
 public:
  // Parses the connection string (the hub must be named); connects at the first request.
  static base::Expected<std::unique_ptr<Hub>> New(const std::string& connectionString,
                                                  HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  base::Expected<HubInfo> GetRuntimeInformation(const base::Context& ctx);
  base::Expected<PartitionInfo> GetPartitionInformation(const base::Context& ctx,
                                                        const std::string& partition);
  // Starts at the partition's next event when startOffset is empty, else after that offset.
  // The handler may be called before this returns.
  base::Expected<std::shared_ptr<Listener>> Receive(const base::Context& ctx,
                                                    const std::string& partition, Handler handler,
                                                    const std::string& startOffset);
  // Ends every receiver and the connection.
  base::Expected<void> Close(const base::Context& ctx);

 private:
  Hub(ConnectionString cs, std::vector<std::string> secrets, HubOptions opts);
  base::Expected<std::shared_ptr<Connection>> connection(const base::Context& ctx);

  const ConnectionString cs_;
  const std::vector<std::string> secrets_;
  const HubOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
  bool closed_ = false;
};

}  // namespace eventhubs
