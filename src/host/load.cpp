#include "host/load.h"

#include "base/json.h"
#include "base/yaml.h"
#include "host/log.h"
#include "host/usage.h"
#include "os/env.h"
#include "os/files.h"
#include "support/utils/parse_cli.h"

namespace host {
namespace {

base::Error usageError(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kInvalid);
}

base::Expected<std::vector<Configuration>> decodeJSON(std::string_view text) {
  std::vector<Configuration> out;
  base::JSONReader reader(text);
  while (true) {
    TRY_ASSIGN(std::optional<base::Value> doc, reader.Next());
    if (!doc) return out;
    Configuration c;
    TRY(base::FromValue(*doc, c));
    out.push_back(std::move(c));
  }
}

base::Expected<std::vector<Configuration>> decodeYAML(std::string_view text) {
  std::vector<Configuration> out;
  TRY_ASSIGN(const std::vector<base::YAMLNode> docs, base::ParseYAMLDocuments(text));
  for (const base::YAMLNode& doc : docs) {
    Configuration c;
    TRY(base::FromYAML(doc, c));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

base::Expected<std::vector<Configuration>> DecodeConfigs(std::string_view text, base::Format fmt) {
  return fmt == base::Format::kJSON ? decodeJSON(text) : decodeYAML(text);
}

base::Expected<std::vector<Configuration>> ParseConfigsFromFile(const std::string& path) {
  // Only a regular file: opening a FIFO would wait for a writer, and a device such as
  // /dev/zero never ends. Checked before the open so that neither can block it.
  if (auto info = os::Stat(path); info && !info->IsRegular) {
    PrintUsage();
    return usageError(LogError("os.Open(): {}: not a regular file", path));
  }
  auto f = os::File::Open(path);
  if (!f) {
    PrintUsage();
    return usageError(LogError("os.Open(): {}", f.error()));
  }
  // A configuration is kilobytes; the cap keeps the decoders' memory, which is a multiple of
  // the text, bounded whatever the file holds. One byte more than the cap is read to tell a
  // file of exactly the cap from a longer one.
  std::string data;
  char buf[64 * 1024];
  while (true) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) {
      PrintUsage();
      return usageError(LogError("io.ReadAll(): {}", n.error()));
    }
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > kMaxConfigFileSize) {
      PrintUsage();
      return usageError(
          LogError("io.ReadAll(): {}: larger than {} MiB, the limit for a "
                   "configuration file",
                   path, kMaxConfigFileSize >> 20));
    }
  }

  auto json = DecodeConfigs(data, base::Format::kJSON);
  if (json && !json->empty()) return json;
  auto yaml = DecodeConfigs(data, base::Format::kYAML);
  if (yaml) return yaml;
  PrintUsage();
  return usageError(LogError("decoding error: json={} yaml={}",
                             json ? std::string("<nil>") : json.error().Text(),
                             yaml.error().Text()));
}

base::Expected<void> ParseConfigsFromParams(std::string_view adapterType,
                                            const std::vector<std::string>& params,
                                            Configuration& conf) {
  const AdapterType* type = FindAdapterType(adapterType);
  // An unknown type has no member to fill; starting it reports the type.
  if (type == nullptr) return {};
  AdapterConfig* member = conf.General.Member(adapterType);
  if (auto r = utils::ParseCLI("", params, *type->Record, member->Record()); !r) {
    PrintUsage();
    return usageError(LogError("ParseCLI(): {}", r.error()));
  }
  return {};
}

base::Expected<LoadedConfigs> ParseConfigs(const std::vector<std::string>& args) {
  if (args.size() < 2) return usageError("not enough arguments");
  LoadedConfigs out{args[0], {}};
  if (args.size() == 2) {
    Log("loading config from file: {}", args[1]);
    TRY_ASSIGN(out.Configs, ParseConfigsFromFile(args[1]));
    Log("found {} configs to run", out.Configs.size());
    return out;
  }
  Configuration conf;
  TRY(ParseConfigsFromParams(args[0], {args.begin() + 1, args.end()}, conf));
  // The environment comes second, so it wins over a parameter for the same key.
  TRY(ParseConfigsFromParams(args[0], os::Environ(), conf));
  out.Configs.push_back(std::move(conf));
  return out;
}

}  // namespace host
