#include "adapters/local/wel/wel_adapter.h"

namespace vrx_wel {

std::vector<Source> ParseSources(const std::string& evtSources) {
  std::vector<Source> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = evtSources.find(',', start);
    const std::string item = evtSources.substr(start, comma - start);
    const size_t colon = item.find(':');
    Source s{item.substr(0, colon), colon == std::string::npos ? "" : item.substr(colon + 1)};
    if (s.Query.empty()) s.Query = "*";
    out.push_back(std::move(s));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Expected<void> WELConfig::Validate() const {
  return utils::ValidateClientOptions(ClientOptions);
}

base::Expected<utils::Started> NewWELAdapter(const base::Context& ctx, WELConfig conf) {
  if (conf.EvtSources.empty()) {
    return base::Error("missing evt_sources, a csv of SOURCE-NAME:FILTER");
  }
  // Before dialing: where there is no event log there is nothing to connect for.
  TRY_ASSIGN(std::unique_ptr<os::EventLog> log, os::LoadEventLog());
  TRY_ASSIGN(std::unique_ptr<utils::Sink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter =
      std::make_unique<WELAdapter>(ctx, std::move(conf), std::move(client), std::move(log));
  TRY(adapter->Subscribe());
  std::shared_ptr<base::Signal> stopped = adapter->Stopped();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_wel
