#include "adapters/local/evtx/evtx_adapter.h"

#include "os/files.h"

namespace vrx_evtx {
namespace {

class FileSource final : public evtx::ByteSource {
 public:
  explicit FileSource(os::File f) : f_(std::move(f)) {}
  base::Expected<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return f_.ReadAt(buf, n, offset);
  }

 private:
  os::File f_;
};

}  // namespace

base::Expected<void> EVTXConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (FilePath.empty()) return base::Error("file_path missing");
  return {};
}

base::Expected<utils::Started> NewEVTXAdapter(const base::Context& ctx, EVTXConfig conf) {
  TRY_ASSIGN(os::File file, os::File::Open(conf.FilePath));
  TRY_ASSIGN(std::unique_ptr<evtx::EventGenerator> events,
             evtx::EventGenerator::GenerateEvents(std::make_unique<FileSource>(std::move(file))));
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter =
      std::make_unique<EVTXAdapter>(ctx, std::move(conf), std::move(events), std::move(client));
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_evtx
