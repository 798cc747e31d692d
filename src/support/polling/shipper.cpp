#include "support/polling/shipper.h"

#include <memory>
#include <utility>

#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"

namespace polling {

uint64_t Shipper::NowMs() const { return static_cast<uint64_t>(base::UnixMillis(clock_.Now())); }

void Shipper::fallingBehind() const {
  std::string text = rule_.Prefix + "stream falling behind";
  if (rule_.FallingBehindAsDebug) {
    if (log_.DebugLog) log_.DebugLog(text);
  } else if (log_.OnWarning) {
    log_.OnWarning(text);
  }
}

base::Expected<void> Shipper::ShipJSON(base::Object record, std::string eventType,
                                       std::optional<uint64_t> timestampMs) {
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->JsonPayload = std::move(record);
  msg->EventType = std::move(eventType);
  msg->TimestampMs = timestampMs ? *timestampMs : NowMs();
  return Ship(std::move(msg));
}

base::Expected<void> Shipper::Ship(vrxclient::MessagePtr msg) {
  // The same message goes to every attempt: a retry ships the record that was refused.
  base::Expected<void> shipped = sink_.Ship(msg, timeout(rule_.FirstTimeout));
  if (!shipped && shipped.error().Is(vrxclient::ErrBufferFull)) {
    fallingBehind();
    shipped = sink_.Ship(msg, timeout(rule_.RetryTimeout));
    while (rule_.Then == ShipRule::AfterFull::kRepeat && !shipped &&
           shipped.error().Is(vrxclient::ErrBufferFull) && !stop_.IsSet()) {
      shipped = sink_.Ship(msg, timeout(rule_.RetryTimeout));
    }
  }
  if (shipped) return {};
  base::Error err = std::move(shipped).error();
  if (rule_.Report && !err.Is(vrxclient::ErrClientClosed) && log_.OnError) {
    log_.OnError(base::Wrap(err, rule_.Prefix + "Ship(): " + err.Text()));
  }
  if (rule_.StopOnFailure) stop_.Set();
  return err;
}

}  // namespace polling
