#include "support/utils/sink.h"

#include <utility>

namespace utils {
namespace {

class clientSink final : public Sink {
 public:
  explicit clientSink(std::unique_ptr<vrxclient::Client> c) : c_(std::move(c)) {}
  base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) override {
    return c_->Ship(std::move(msg), timeout);
  }
  base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) override {
    return c_->ShipAvailable(msgs);
  }
  void BeginDrain() override { c_->BeginDrain(); }
  base::Expected<void> Drain(base::Duration timeout) override { return c_->Drain(timeout); }
  vrxclient::CloseResult Close() override { return c_->Close(); }

 private:
  std::unique_ptr<vrxclient::Client> c_;
};

}  // namespace

std::unique_ptr<Sink> WrapClient(std::unique_ptr<vrxclient::Client> client) {
  return std::make_unique<clientSink>(std::move(client));
}

base::Expected<std::unique_ptr<Sink>> NewClientSink(const base::Context& ctx,
                                                    const vrxclient::ClientOptions& opts) {
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> client, vrxclient::NewClient(ctx, opts));
  return WrapClient(std::move(client));
}

}  // namespace utils
