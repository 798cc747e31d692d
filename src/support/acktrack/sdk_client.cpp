/*
 * Wraps the ingestion client behind the SDKClient interface. The plain wrapper forwards each call
 * as it is; the test-sink one also numbers messages in Ship, so that a tracker above it sees
 * consecutive sequence numbers. NewClient chooses between them by the options, and the wrapper
 * owns the client from then on.
 */
#include "support/acktrack/sdk_client.h"

#include <mutex>
#include <utility>

namespace acktrack {

namespace {

class sdkClient : public SDKClient {
 public:
  explicit sdkClient(std::unique_ptr<vrxclient::Client> c) : client_(std::move(c)) {}

  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override {
    return client_->GetUnsent();
  }
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout) override {
    return client_->Ship(msg, timeout);
  }
  base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(const vrxclient::MessagePtr& msg,
                                                              base::Duration timeout) override {
    return client_->ShipWithReceipt(msg, timeout);
  }
  vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& r) const override {
    return client_->ObserveReceipt(r);
  }
  void BeginDrain() override { client_->BeginDrain(); }
  vrxclient::CloseResult Close() override { return client_->Close(); }
  base::Expected<void> Drain(base::Duration timeout) override { return client_->Drain(timeout); }

 protected:
  std::unique_ptr<vrxclient::Client> client_;
};

// A test-sink client admits nothing and numbers nothing.
class testSinkClient : public sdkClient {
 public:
  using sdkClient::sdkClient;

  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout) override {
    // Held across the client's Ship as well, so numbers follow the order in which concurrent
    // messages were shipped.
    std::lock_guard lk(mu_);
    // A failure returns before the counter moves, so it leaves no gap: if the second message
    // fails, the next one to succeed still gets 2.
    TRY(client_->Ship(msg, timeout));
    if (msg) msg->SeqNum = ++next_;
    return {};
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
};

}  // namespace

base::Expected<std::unique_ptr<SDKClient>> NewClient(const base::Context& ctx,
                                                     vrxclient::ClientOptions opts) {
  // Read before opts is moved into the client below.
  const bool testSink = opts.TestSinkMode;
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> c, vrxclient::NewClient(ctx, std::move(opts)));
  if (testSink) return std::unique_ptr<SDKClient>(new testSinkClient(std::move(c)));
  return std::unique_ptr<SDKClient>(new sdkClient(std::move(c)));
}

bool Wait(const base::Context& ctx, base::Duration d) {
  if (ctx.Done()) return false;
  return ctx.Sleep(d).has_value();
}

}  // namespace acktrack
