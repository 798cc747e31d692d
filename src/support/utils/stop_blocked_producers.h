// The shutdown watchdog an adapter arms at the start of its Close. When Close is still busy
// after the delay, typically because the adapter's tasks are blocked in Ship waiting for room
// in the send window, the client is told to begin draining: those Ship calls then fail with
// "client closed", the tasks end and Close can go on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/clock.h"
#include "support/utils/client_view.h"

namespace utils {

// Disarms its timer when stopped or destroyed; after the timer has fired, stopping does
// nothing. Once Stop returns, the timer's action has either finished or will never run.
class [[nodiscard]] ProducerWatchdog {
 public:
  ProducerWatchdog() = default;  // armed on nothing
  ProducerWatchdog(ProducerWatchdog&&) noexcept = default;
  ProducerWatchdog& operator=(ProducerWatchdog&& other) noexcept;
  ~ProducerWatchdog() { Stop(); }

  void Stop();

  static ProducerWatchdog Arm(base::Clock& clock, base::Duration delay, std::function<void()> fire);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `client` is a pointer of any kind. The test for BeginDrain is made on the object, not only on
// the declared type: a client held through a view without BeginDrain still drains when the
// object behind it is Drainable. A null client, or one that cannot drain, gets a watchdog that
// does nothing.
template <class ClientPtr>
ProducerWatchdog StopBlockedProducersAfter(const ClientPtr& client, base::Duration delay,
                                           base::Clock& clock = base::Clock::Real()) {
  if (!client) return {};
  auto* raw = &*client;
  using Held = std::remove_pointer_t<decltype(raw)>;
  if constexpr (requires { raw->BeginDrain(); }) {
    return ProducerWatchdog::Arm(clock, delay, [raw] { raw->BeginDrain(); });
  } else if constexpr (std::is_polymorphic_v<Held> && !std::is_const_v<Held>) {
    auto* drainable = dynamic_cast<Drainable*>(raw);
    if (!drainable) return {};
    return ProducerWatchdog::Arm(clock, delay, [drainable] { drainable->BeginDrain(); });
  } else {
    (void)delay;
    (void)clock;
    return {};
  }
}

template <class ClientPtr>
ProducerWatchdog StopBlockedProducers(const ClientPtr& client,
                                      base::Clock& clock = base::Clock::Real()) {
  return StopBlockedProducersAfter(client, std::chrono::seconds(10), clock);
}

}  // namespace utils
