/*
 * Wraps the ingestion client and, in test sink mode, gives shipped messages sequence numbers of
 * its own. Ship and ShipAvailable do this under one mutex and share one counter, while the
 * remaining calls are passed straight to the client.
 */
#include "support/utils/client_view.h"

#include <utility>

namespace utils {

IngestionClient::IngestionClient(std::unique_ptr<vrxclient::Client> client, bool testSink)
    : client_(std::move(client)), numbers_(testSink) {}

base::Expected<void> IngestionClient::Ship(const vrxclient::MessagePtr& msg,
                                           base::Duration timeout) {
  if (!numbers_) return client_->Ship(msg, timeout);
  // Held across the client's call, so numbers follow the order in which ships succeed; another
  // numbered ship waits meanwhile.
  std::lock_guard lk(numberMu_);
  // A failed ship returns here and uses up no number, so the sequence has no gaps.
  TRY(client_->Ship(msg, timeout));
  if (msg) msg->SeqNum = ++next_;
  return {};
}

base::Expected<size_t> IngestionClient::ShipAvailable(std::span<vrxclient::MessagePtr> msgs) {
  if (!numbers_) return client_->ShipAvailable(msgs);
  std::lock_guard lk(numberMu_);
  TRY_ASSIGN(const size_t n, client_->ShipAvailable(msgs));
  // Only the first n were taken: with 5 messages and n = 3, the last two keep their SeqNum.
  for (size_t i = 0; i < n; ++i) {
    if (msgs[i]) msgs[i]->SeqNum = ++next_;
  }
  return n;
}

base::Expected<std::vector<vrxclient::SharedMessage>> IngestionClient::GetUnsent() {
  return client_->GetUnsent();
}

void IngestionClient::BeginDrain() { client_->BeginDrain(); }

base::Expected<void> IngestionClient::Drain(base::Duration timeout) {
  return client_->Drain(timeout);
}

vrxclient::CloseResult IngestionClient::Close() { return client_->Close(); }

base::Expected<vrxclient::AdmissionReceipt> IngestionClient::ShipWithReceipt(
    const vrxclient::MessagePtr& msg, base::Duration timeout) {
  return client_->ShipWithReceipt(msg, timeout);
}

vrxclient::ReceiptObservation IngestionClient::ObserveReceipt(
    const vrxclient::AdmissionReceipt& receipt) const {
  return client_->ObserveReceipt(receipt);
}

base::Expected<std::unique_ptr<IngestionClient>> NewClient(const base::Context& ctx,
                                                           vrxclient::ClientOptions opts) {
  // Read before opts is moved into the client.
  const bool testSink = opts.TestSinkMode;
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> c, vrxclient::NewClient(ctx, std::move(opts)));
  return std::make_unique<IngestionClient>(std::move(c), testSink);
}

}  // namespace utils
