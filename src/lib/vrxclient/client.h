// Client: the ingestion client. It carries every record an adapter ships to the platform over
// one acknowledged TLS websocket at a time, under the platform's window, and sends everything
// unacknowledged again after a reconnection until it is acknowledged.
//
// A connection's reading, writing and pings run on the connection's one event-loop thread;
// reconnecting runs on at most one thread of the client. Producers only admit into the
// acknowledgement buffer and wake the loop when it has run dry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/backoff.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/receipt.h"

namespace halvora {
class Organization;
}

namespace vrxclient {

// The initial back-off of a reconnection thread; its maximum is twice this.
base::Duration InitialReconnectBackoff();
void SetInitialReconnectBackoff(base::Duration d);

struct CloseResult {
  // What the platform had not acknowledged, oldest first.
  std::vector<SharedMessage> Unacked;
  base::Expected<void> Err;
};

class Client {
 public:
  // Prepares the options, resolves the websocket URL, makes the buffer and makes the first
  // connection, which must succeed.
  static base::Expected<std::unique_ptr<Client>> New(const base::Context& ctx, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Admits a record; a timeout of 0 waits without limit. ErrBufferFull on a timeout or an
  // absent message, ErrClientClosed once admission is closed.
  base::Expected<void> Ship(MessagePtr msg, base::Duration timeout);
  // Admits what the window has room for from the front of msgs at once, under one lock and
  // without waiting; returns how many (see AckBuffer::AddAvailable).
  base::Expected<size_t> ShipAvailable(std::span<MessagePtr> msgs);
  base::Expected<AdmissionReceipt> ShipWithReceipt(MessagePtr msg, base::Duration timeout);
  base::Expected<AdmissionReceipt> ShipWithReceiptOptions(MessagePtr msg, base::Duration timeout,
                                                          ShipOptions opts);
  // Never blocks and takes no lock.
  ReceiptObservation ObserveReceipt(const AdmissionReceipt& r) const;
  base::Expected<void> WaitForReceipts(const base::Context& ctx,
                                       const std::vector<AdmissionReceipt>& receipts);

  std::vector<SharedMessage> GetUnsent() const;
  uint64_t BufferedBytes() const;

  // Stops admission without waiting; delivery goes on.
  void BeginDrain();
  // Stops admission and waits until everything held is acknowledged; a DrainError otherwise.
  base::Expected<void> Drain(base::Duration timeout);
  base::Expected<void> DrainContext(const base::Context& ctx);
  // Ends the client and hands back what is unacknowledged. Must not be called from the
  // client's own callbacks. A second Close returns the same messages.
  CloseResult Close();

  // Starts the reconnection thread unless one is running.
  void Reconnect();
  std::optional<base::Error> GetLastError() const;

  struct Session;

 private:
  explicit Client(ClientOptions opts);

  base::Expected<void> connect(const base::Context& ctx, const std::function<void()>& onConnected,
                               ReconnectBackoff& backoff);
  base::Expected<void> connectLocked(const base::Context& ctx, ReconnectBackoff& backoff,
                                     const std::function<void()>& onConnected,
                                     const std::string& crashText, bool& delivered);
  base::Expected<std::unique_ptr<Session>> dial(const base::Context& ctx,
                                                ReconnectBackoff& backoff);
  base::Expected<void> disconnect(bool sendClose);
  void failConstruction();
  void reconnectLoop();
  base::Expected<void> processControlMessage(const protocol::ControlMessage& m);
  void notifyConnection();
  void setLastError(std::optional<base::Error> e);
  void log(const std::string& text) const;
  void onError(const base::Error& e) const;
  void onWarning(const std::string& text) const;
  void setReceiptLifetime(uint32_t lifetime);
  std::shared_ptr<ReceiptOwner> receiptOwner();

  ClientOptions options_;
  base::Clock* clock_ = &base::Clock::Real();
  bool closed_ = false;
  std::shared_ptr<halvora::Organization> org_;
  std::string wssURL_;
  std::string instanceID_;
  std::unique_ptr<AckBuffer> ab_;
  base::CancelSource closeCtx_;

  // The current connection; guarded by connMutex_, which is held for a whole connection
  // attempt and a whole disconnection.
  std::mutex connMutex_;
  std::unique_ptr<Session> session_;
  std::atomic<bool> isStop_{false};
  std::atomic<bool> isClosing_{false};

  // What the buffer and the pause timers reach to wake the loop; outlives every connection.
  struct Link;
  std::shared_ptr<Link> link_;

  std::atomic<uint32_t> isReconnecting_{0};
  std::mutex reconnectMu_;
  std::thread reconnectThread_;

  std::atomic<uint64_t> backoffTime_{0};
  std::atomic<int64_t> backoffUntil_{0};  // steady nanoseconds; the pause ends there

  mutable std::mutex errorMutex_;
  std::optional<base::Error> lastError_;

  std::mutex receiptMu_;
  std::shared_ptr<ReceiptOwner> receiptOwner_;
  std::atomic<const ReceiptOwner*> ownerID_{nullptr};  // compared without the lock
  uint32_t receiptLifetime_ = kReceiptLifetimeUnknown;
};

// The constructor's name elsewhere in the system.
inline base::Expected<std::unique_ptr<Client>> NewClient(const base::Context& ctx,
                                                         ClientOptions opts) {
  return Client::New(ctx, std::move(opts));
}

}  // namespace vrxclient
