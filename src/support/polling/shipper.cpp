/*
 * Builds data messages from JSON records and hands them to the sink, with ShipByRule deciding the
 * attempts and their timeouts.
 */
#include "support/polling/shipper.h"

#include <memory>
#include <utility>

#include "base/timefmt.h"

namespace polling {

uint64_t Shipper::NowMs() const { return static_cast<uint64_t>(base::UnixMillis(clock_.Now())); }

base::Expected<void> Shipper::ShipJSON(base::Object record, std::string eventType,
                                       std::optional<uint64_t> timestampMs) {
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->JsonPayload = std::move(record);
  msg->EventType = std::move(eventType);
  // Tests whether a time was given, not its value, so an explicit 0 is shipped as 0.
  msg->TimestampMs = timestampMs ? *timestampMs : NowMs();
  return Ship(std::move(msg));
}

base::Expected<void> Shipper::Ship(vrxclient::MessagePtr msg) {
  // The same message goes to every attempt: a retry ships the record that was refused.
  return utils::ShipByRule(rule_, {.Log = log_, .Stop = &stop_}, [&](base::Duration timeout) {
    // Calling an empty std::function throws, so without a clamp the rule's timeout is passed on
    // unchanged.
    return sink_.Ship(msg, clamp_ ? clamp_(timeout) : timeout);
  });
}

}  // namespace polling
