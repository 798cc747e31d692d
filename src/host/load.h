// Loading configurations from the command line: a configuration file (a stream of JSON
// documents, else a multi-document YAML file), or key=value parameters completed from the
// process environment. Failures come back as the text that was written to standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fields.h"
#include "host/config.h"

namespace host {

// The largest configuration file that is read.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{4} << 20;

struct LoadedConfigs {
  std::string AdapterType;  // the type every configuration is started as
  std::vector<Configuration> Configs;
};

// Chooses file mode or parameter mode by the number of arguments after the program name.
base::Expected<LoadedConfigs> ParseConfigs(const std::vector<std::string>& args);
base::Expected<std::vector<Configuration>> ParseConfigsFromFile(const std::string& path);
// Every document of text, in order; any failure discards them all.
base::Expected<std::vector<Configuration>> DecodeConfigs(std::string_view text, base::Format fmt);
// Applies key=value texts to the member of conf named by adapterType.
base::Expected<void> ParseConfigsFromParams(std::string_view adapterType,
                                            const std::vector<std::string>& params,
                                            Configuration& conf);

}  // namespace host
