// The live output stream of an organization: a websocket over which the platform pushes the
// organization's output of one data type as JSON messages. The stream keeps itself connected,
// counts what was dropped, hands every message that answers a tracked tasking request to that
// request's collector (FutureResults), and queues the rest for the caller.
//
// Threads: a started stream has one reader thread (reading, routing, reconnecting); expired
// collectors are swept on the clock's shared timer. Every operation may be called from any
// thread. A stream refers to its organization without owning it: the organization must
// outlive the streams made on it (it shuts down the one it holds when it is closed or
// destroyed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/json.h"
#include "base/periodic_timer.h"
#include "base/signal.h"
#include "lib/halvora/stream_settings.h"

namespace net {
class WsConnection;
}

namespace halvora {

class Organization;

// The responses of one tracked request. Two views: the queue (Get, GetWithTimeout) holds at
// most 100 unread messages, the platform's "CLOUD_NOTIFICATION" included; the results list
// (GetNewResponses) is unbounded and leaves it out.
class FutureResults {
 public:
  explicit FutureResults(base::Clock& clock = base::Clock::Real());
  FutureResults(const FutureResults&) = delete;
  FutureResults& operator=(const FutureResults&) = delete;

  // The next message; none once the collector is closed and drained.
  std::optional<base::Value> Get();
  // Fails with "future results closed" once closed and drained, "timeout waiting for result"
  // when the time passes first.
  base::Expected<base::Value> GetWithTimeout(base::Duration timeout);
  // Waits up to `timeout` for a response to be added (or the collector to close), then takes
  // every response added since the last call. Empty when the time passed first.
  std::vector<base::Value> GetNewResponses(base::Duration timeout);
  // Idempotent. Messages already queued can still be taken; waiters wake at once.
  void Close();
  // Whether the platform said it received the tasking.
  bool WasReceived() const;

  // The router's hand-over: true when the message was placed in the queue.
  bool addResult(base::Value message);

 private:
  base::Clock& clock_;
  base::BoundedQueue<base::Value> queue_{100};
  const base::Context ctx_{clock_};  // collectors' waits end by Close, not by cancelling
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Value> results_;
  bool newResult_ = false;  // the one-slot signal: raised, not yet taken
  bool wasReceived_ = false;
  bool closed_ = false;
};

std::shared_ptr<FutureResults> NewFutureResults(base::Clock& clock = base::Clock::Real());

class Spout;
using SpoutOption = std::function<void(Spout&)>;
SpoutOption WithInvestigationID(std::string id);

class Spout {
 public:
  ~Spout();  // shuts the stream down and joins its reader
  Spout(const Spout&) = delete;
  Spout& operator=(const Spout&) = delete;

  // Connects, sends the header, starts the reader and waits for the platform's confirmation.
  // Without one in time the stream is shut down.
  base::Expected<void> Start();
  // The next queued message; "spout stopped" once the stream is stopped.
  base::Expected<base::Value> Get();
  base::Expected<base::Value> GetWithTimeout(base::Duration timeout);
  int64_t GetDropped() const { return dropped_.load(); }
  void ResetDroppedCounter() { dropped_.store(0); }
  // Routes messages whose "routing"."investigation_id" is trackingID to `results` until
  // now + ttl. On a stopped stream the collector is closed at once: nothing would feed it.
  void RegisterFutureResults(const std::string& trackingID, std::shared_ptr<FutureResults> results,
                             base::Duration ttl);
  // Stops the stream for good; idempotent, from any thread (the reader's own included).
  void Shutdown();

 private:
  friend base::Expected<std::shared_ptr<Spout>> NewSpout(Organization&, const std::string&,
                                                         const std::vector<SpoutOption>&);
  friend SpoutOption WithInvestigationID(std::string);
  struct Reader;
  struct registration {
    std::shared_ptr<FutureResults> future;
    base::Instant expiry;
  };

  Spout(Organization& org, std::string dataType);

  std::string header() const;
  base::Expected<std::shared_ptr<net::WsConnection>> connectWebSocket(bool answerClose);
  void readMessages(std::shared_ptr<base::Signal> confirmed);
  // Runs the current connection until it ends.
  void readLoop(Reader& reader);
  base::Expected<void> reconnect();
  base::Expected<void> processMessage(base::Value message);
  void cleanupFutures();
  void logInfo(const std::string& line) const;

  Organization& org_;
  const StreamSettings settings_;
  const std::string dataType_;
  size_t maxBuffer_ = 1024;
  std::string invID_, tag_, cat_, sid_, userID_;

  std::atomic<int64_t> dropped_{0};
  base::CancelSource cancel_;
  std::unique_ptr<base::BoundedQueue<base::Value>> queue_;

  std::mutex mu_;  // guards the next three
  bool isStop_ = false;
  bool reconnectEnabled_ = true;
  std::shared_ptr<net::WsConnection> conn_;

  std::shared_mutex futuresMu_;  // guards the next two
  std::map<std::string, registration> futures_;
  bool futuresClosed_ = false;

  base::PeriodicTimer sweeper_;
  // Guards reader_ and sweeper_. The reader never takes it: another thread may hold it while
  // joining the reader.
  std::mutex joinMu_;
  std::thread reader_;
  std::atomic<std::thread::id> readerID_{};
  bool started_ = false;  // under joinMu_
};

// A stream of one data type: "event", "detect", "audit", "deployment" or "billing".
base::Expected<std::shared_ptr<Spout>> NewSpout(Organization& org, const std::string& dataType,
                                                const std::vector<SpoutOption>& options = {});

}  // namespace halvora
