// The syslog receiver over any ingestion client: tests give it a recording one, the host's
// constructor the real client, made only once the port is listening.
#pragma once

#include <memory>
#include <span>

#include "adapters/local/syslog/syslog.h"
#include "base/clock.h"
#include "base/expected.h"
#include "lib/vrxclient/client.h"
#include "net/ip_addr.h"

namespace vrx_syslog {

// What the receiver uses of its client.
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
  Client& Get() { return *c_; }

 private:
  std::unique_ptr<Client> c_;
};

// A started receiver and what tests look at of it.
struct StartedSyslog {
  utils::Started Started;
  net::Endpoint Local;  // the bound address (port 0 picks one)
};

// With a null sink the ingestion client is made from client_options after listening.
base::Expected<StartedSyslog> newSyslogAdapter(const base::Context& ctx,
                                               std::unique_ptr<VrxSink> sink, SyslogConfig conf);

}  // namespace vrx_syslog
