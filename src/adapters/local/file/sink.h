// The adapter's narrow view of its ingestion client, so that tests can put in their own.
#pragma once

#include <memory>

#include "lib/vrxclient/client.h"

namespace vrx_file {

class VrxSink {
 public:
  virtual ~VrxSink() = default;
  virtual base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) = 0;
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
