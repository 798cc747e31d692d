/*
 * Defines the adapter type table for the host's tests, with "fake" steered by its configuration
 * and "other" failing at each start. A successful newFake leaves its configuration and signal in
 * LastSeen(), and Close counts there.
 */
#include "fake_adapters.h"

#include <cstdio>

#include "host/adapter_type.h"

namespace fake {
namespace {

class FakeAdapter : public utils::VRXClient {
 public:
  explicit FakeAdapter(uint16_t port) : port_(port) {}
  // Also said on standard error, so that a test of a whole process sees the order.
  base::Expected<void> Close() override {
    std::fprintf(stderr, "fake %u closed\n", unsigned(port_));
    std::lock_guard lk(LastSeen().M);
    ++LastSeen().Closes;
    return {};
  }

 private:
  uint16_t port_;
};

base::Expected<utils::Started> newFake(const base::Context&, FakeConfig c) {
  if (c.Fail) return base::Error("port in use");
  auto stopped = base::Signal::Make();
  // Closed before the caller gets it, so the adapter looks stopped from the start.
  if (c.Stop) stopped->Close();
  // A failed construction returns earlier and leaves the previous record in place.
  std::lock_guard lk(LastSeen().M);
  LastSeen().Config = c;
  LastSeen().Stopped = stopped;
  return utils::Started{std::make_unique<FakeAdapter>(c.Port), stopped};
}

base::Expected<utils::Started> newOther(const base::Context&, OtherConfig) {
  return base::Error("no such path");
}

}  // namespace

Seen& LastSeen() {
  static Seen s;
  return s;
}

}  // namespace fake

namespace host {

const std::vector<AdapterType>& AdapterTypes() {
  static const std::vector<AdapterType> types = {
      MakeAdapterType<fake::FakeConfig, fake::newFake>("fake"),
      MakeAdapterType<fake::OtherConfig, fake::newOther>("other"),
  };
  return types;
}

}  // namespace host
