// The adapter's narrow view of its ingestion client, so that tests can put in their own.
#pragma once

#include <memory>
#include <span>

#include "lib/vrxclient/client.h"

namespace vrx_file {

class VrxSink {
 public:
  virtual ~VrxSink() = default;
  virtual base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) = 0;
  // Admits what fits from the front of msgs at once; a sink that cannot says 0 and is given
  // one record at a time.
  virtual base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) {
    (void)msgs;
    return size_t{0};
  }
  virtual void BeginDrain() = 0;
  virtual base::Expected<void> Drain(base::Duration timeout) = 0;
  virtual vrxclient::CloseResult Close() = 0;
};

template <class Client>
class ClientSink final : public VrxSink {
 public:
  explicit ClientSink(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) override {
    return c_->Ship(std::move(msg), timeout);
  }
  base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) override {
    return c_->ShipAvailable(msgs);
  }
  void BeginDrain() override { c_->BeginDrain(); }
  base::Expected<void> Drain(base::Duration timeout) override { return c_->Drain(timeout); }
  vrxclient::CloseResult Close() override {
    auto r = c_->Close();
    vrxclient::CloseResult out;
    out.Unacked.assign(r.Unacked.begin(), r.Unacked.end());
    out.Err = std::move(r.Err);
    return out;
  }

 private:
  std::unique_ptr<Client> c_;
};

}  // namespace vrx_file
