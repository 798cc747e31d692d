#include "support/polling/sink.h"

#include <utility>

#include "lib/vrxclient/client.h"

namespace polling {
namespace {

class ClientSink final : public Sink {
 public:
  explicit ClientSink(std::unique_ptr<vrxclient::Client> c) : c_(std::move(c)) {}
  base::Expected<void> Ship(MessagePtr msg, base::Duration timeout) override {
    return c_->Ship(std::move(msg), timeout);
  }
  void BeginDrain() override { c_->BeginDrain(); }
  base::Expected<void> Drain(base::Duration timeout) override { return c_->Drain(timeout); }
  SinkCloseResult Close() override {
    vrxclient::CloseResult r = c_->Close();
    return SinkCloseResult{std::move(r.Unacked), std::move(r.Err)};
  }

 private:
  std::unique_ptr<vrxclient::Client> c_;
};

}  // namespace

std::unique_ptr<Sink> WrapClient(std::unique_ptr<vrxclient::Client> client) {
  return std::make_unique<ClientSink>(std::move(client));
}

base::Expected<std::unique_ptr<Sink>> NewClientSink(const base::Context& ctx,
                                                    const vrxclient::ClientOptions& opts) {
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> client, vrxclient::NewClient(ctx, opts));
  return WrapClient(std::move(client));
}

}  // namespace polling
