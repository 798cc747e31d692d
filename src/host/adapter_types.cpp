// The host's list of adapter types, in the order of the configuration's members. Adding an
// adapter is one entry here.
#include "adapters/local/simulator/simulator.h"
#include "adapters/local/stdin/stdin.h"
#include "adapters/local/syslog/syslog.h"
#include "host/adapter_type.h"

namespace host {

const std::vector<AdapterType>& AdapterTypes() {
  static const std::vector<AdapterType> types = {
      MakeAdapterType<vrx_syslog::SyslogConfig, vrx_syslog::NewSyslogAdapter>("syslog"),
      MakeAdapterType<vrx_stdin::StdinConfig, vrx_stdin::NewStdinAdapter>("stdin"),
      MakeAdapterType<vrx_simulator::SimulatorConfig, vrx_simulator::NewSimulatorAdapter>(
          "simulator"),
  };
  return types;
}

}  // namespace host
