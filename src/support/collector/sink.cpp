/*
 * Wraps the ingestion client in one object that implements four interfaces and passes each call
 * straight to the client. NewSink hands it out as a plain Sink, so the drain and receipt abilities
 * are found only by casting across to their own interfaces.
 */
#include "support/collector/sink.h"

#include <utility>

#include "support/utils/receipt_observer.h"

namespace collector {
namespace {

class sdkSink final : public Sink,
                      public BeginDrainer,
                      public acktrack::ReceiptShipper,
                      public utils::ReceiptObserver {
 public:
  explicit sdkSink(std::unique_ptr<acktrack::SDKClient> c) : client_(std::move(c)) {}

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

 private:
  // Owned for the sink's whole life; the forwarding methods use it without a null test, so it must
  // be set at construction.
  std::unique_ptr<acktrack::SDKClient> client_;
};

}  // namespace

base::Expected<std::unique_ptr<Sink>> NewSink(const base::Context& ctx,
                                              vrxclient::ClientOptions opts) {
  // A failed connection returns its error here, before a sink exists.
  TRY_ASSIGN(std::unique_ptr<acktrack::SDKClient> c, acktrack::NewClient(ctx, std::move(opts)));
  // The caller deletes the object through Sink, which declares no destructor itself and relies on
  // the one of acktrack::Client being virtual.
  return std::unique_ptr<Sink>(new sdkSink(std::move(c)));
}

}  // namespace collector
