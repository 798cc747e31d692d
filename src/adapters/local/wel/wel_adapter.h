// The "wel" adapter over any client with the ingestion client's Ship, BeginDrain, Drain and
// Close, and any event log; NewWELAdapter gives it the real ones. Events arrive on the event
// log's own threads and each is shipped by the thread that delivered it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/local/wel/wel.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/protocol.h"
#include "os/eventlog.h"
#include "support/utils/client_view.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/ship_rule.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_wel {

struct Source {
  std::string Channel;
  std::string Query;
  bool operator==(const Source&) const = default;
};

// Every comma separates an item; the first colon of an item separates the channel from its
// query ("*" when missing or empty). Nothing is trimmed: a blank is part of the name.
std::vector<Source> ParseSources(const std::string& evtSources);

class WELAdapter final : public utils::VRXClient {
 public:
  WELAdapter(const base::Context& ctx, WELConfig conf, std::unique_ptr<utils::Sink> client,
             std::unique_ptr<os::EventLog> log)
      : clock_(ctx.GetClock()),
        conf_(std::move(conf)),
        vrxClient_(std::move(client)),
        log_(std::move(log)) {
    writeTimeout_ = utils::WriteTimeout(conf_.WriteTimeoutSec);
  }

  // Subscribes to every source in order. On a failure the subscriptions made so far and the
  // client are closed before the error is returned, so no callback reaches a dead adapter.
  base::Expected<void> Subscribe() {
    for (const Source& s : ParseSources(conf_.EvtSources)) {
      auto h = log_->Subscribe(s.Channel, s.Query,
                               [this](int action, uintptr_t event) { handleEvent(action, event); });
      if (!h) {
        const base::Error err = std::move(h).error();
        utils::Logger(conf_.ClientOptions)
            .Error(base::Wrapf(err, "failed creating event subscription: {}"));
        closeSubscriptions(false);
        (void)utils::CloseVRX(*vrxClient_, conf_.ClientOptions);
        return err;
      }
      {
        std::lock_guard lock(mu_);
        subs_.push_back(*h);
      }
      debug("EvtSubscribe successful: " + s.Channel + ":" + s.Query);
    }
    return {};
  }

  const std::shared_ptr<base::Signal>& Stopped() const { return stopped_; }

  base::Expected<void> Close() override {
    utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_, clock_);
    debug("closing");
    closeSubscriptions(true);
    stopped_->Close();
    auto closed = utils::DrainCloseVRX(*vrxClient_, conf_.ClientOptions);
    return std::move(closed.Err);
  }

 private:
  // Closes every subscription, then fences the callbacks: after the flag is cleared none
  // starts work, and those already working are waited for.
  void closeSubscriptions(bool logEach) {
    std::vector<uintptr_t> subs;
    {
      std::lock_guard lock(mu_);
      subs.swap(subs_);
    }
    for (uintptr_t h : subs) {
      log_->Close(h);
      if (logEach) debug("EvtClose");
    }
    std::unique_lock lock(mu_);
    running_ = false;
    idle_.wait(lock, [&] { return inFlight_ == 0; });
  }

  void handleEvent(int action, uintptr_t event) {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      ++inFlight_;
    }
    if (action == os::EventLog::kEventDelivered) shipEvent(event);
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idle_.notify_all();
  }

  void shipEvent(uintptr_t event) {
    auto xml = log_->RenderXML(event);
    if (!xml) {
      utils::Logger(conf_.ClientOptions)
          .Warn(base::Wrapf(std::move(xml).error(), "failed to render event to xml: {}").Text());
      return;
    }
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TextPayload = std::move(*xml);
    msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
    // A record that finds the window full then waits without limit.
    (void)utils::ShipByRule({.First = writeTimeout_, .Then = base::Duration(0)},
                            {.Log = conf_.ClientOptions},
                            [&](base::Duration t) { return vrxClient_->Ship(msg, t); });
  }

  void debug(const std::string& text) { utils::Logger(conf_.ClientOptions).Debug(text); }

  base::Clock& clock_;
  WELConfig conf_;
  std::unique_ptr<utils::Sink> vrxClient_;
  std::unique_ptr<os::EventLog> log_;
  base::Duration writeTimeout_{0};
  std::shared_ptr<base::Signal> stopped_ = base::Signal::Make();
  std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = true;
  int inFlight_ = 0;
  std::vector<uintptr_t> subs_;
};

}  // namespace vrx_wel
