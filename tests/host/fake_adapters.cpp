#include "fake_adapters.h"

#include "host/adapter_type.h"

namespace fake {
namespace {

class FakeAdapter : public utils::VRXClient {
 public:
  base::Expected<void> Close() override {
    std::lock_guard lk(LastSeen().M);
    ++LastSeen().Closes;
    return {};
  }
};

base::Expected<utils::Started> newFake(const base::Context&, FakeConfig c) {
  if (c.Fail) return base::Error("port in use");
  auto stopped = base::Signal::Make();
  std::lock_guard lk(LastSeen().M);
  LastSeen().Config = c;
  LastSeen().Stopped = stopped;
  return utils::Started{std::make_unique<FakeAdapter>(), stopped};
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
