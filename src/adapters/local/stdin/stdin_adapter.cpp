#include "adapters/local/stdin/stdin_adapter.h"

#include "lib/vrxclient/client.h"
#include "os/stdin.h"

namespace vrx_stdin {
namespace {

// Standard input; closing it ends a read that waits for more.
class StdinSource final : public utils::ByteSource {
 public:
  explicit StdinSource(std::unique_ptr<os::StdinReader> in) : in_(std::move(in)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override { return in_->Read(buf, n); }
  void Close() override { in_->Cancel(); }

 private:
  std::unique_ptr<os::StdinReader> in_;
};

}  // namespace

base::Expected<void> StdinConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewStdinAdapter(const base::Context& ctx, StdinConfig conf) {
  TRY_ASSIGN(std::unique_ptr<os::StdinReader> in, os::StdinReader::Open());
  TRY_ASSIGN(std::unique_ptr<vrxclient::Client> client,
             vrxclient::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<StdinAdapter<vrxclient::Client>>(
      ctx, std::move(conf), std::move(client), std::make_unique<StdinSource>(std::move(in)));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_stdin
