#include "lib/halvora/client_options.h"

#include "base/strings.h"
#include "base/yaml.h"
#include "lib/halvora/errors.h"
#include "os/env.h"
#include "os/files.h"

namespace halvora {

namespace {

bool isBlank(const std::string& s) { return base::TrimSpace(s).empty(); }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Expected<std::string> expandHome(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  TRY_ASSIGN(const std::string home, os::HomeDir());
  return home + "/" + path.substr(2);
}

base::Expected<ConfigFile> parseConfigFile(std::string_view bytes) {
  ConfigFile file;
  TRY(base::FromYAML(bytes, file));
  return file;
}

}  // namespace

base::Expected<void> validateUUID(std::string_view s) {
  if (s.empty()) return {};
  auto invalid = [](std::string text) {
    return base::Error(std::move(text), base::ErrorKind::kInvalid);
  };
  auto invalidFormat = [&] { return invalid("invalid UUID format"); };
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!base::EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return invalid("invalid urn prefix: " + base::Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return invalidFormat();
      s = s.substr(1, 36);
      break;
    case 32:
      for (char c : s) {
        if (!isHex(c)) return invalidFormat();
      }
      return {};
    default:
      return invalid("invalid UUID length: " + std::to_string(s.size()));
  }
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return invalidFormat();
  }
  return {};
}

base::Expected<void> ClientOptions::validate() const {
  if (auto r = validateUUID(OID); !r) {
    return NewInvalidClientOptionsError("invalid OID: ", r.error());
  }
  if (auto r = validateUUID(APIKey); !r) {
    return NewInvalidClientOptionsError("invalid APIKey: ", r.error());
  }
  return {};
}

base::Expected<void> ClientOptions::FromConfigFile(const std::string& path,
                                                   const std::string& environment) {
  TRY_ASSIGN(const std::string full, expandHome(path));
  TRY_ASSIGN(const std::string bytes, os::ReadFile(full));
  return FromConfigString(bytes, environment);
}

base::Expected<void> ClientOptions::FromConfigString(std::string_view fileBytes,
                                                     const std::string& environment) {
  TRY_ASSIGN(const ConfigFile file, parseConfigFile(fileBytes));
  return FromConfig(file, environment);
}

base::Expected<void> ClientOptions::FromConfig(const ConfigFile& file,
                                               const std::string& environment) {
  const std::string name = environment.empty() ? "default" : environment;
  const ConfigEnvironment* chosen = &file.Default;
  if (name != "default") {
    const auto it = file.Env.find(name);
    if (it == file.Env.end()) {
      return NewInvalidClientOptionsError("environment " + name + " not found");
    }
    chosen = &it->second;
  }
  OID = chosen->OID;
  UID = chosen->UID;
  APIKey = chosen->APIKey;
  return {};
}

base::Expected<ClientOptions> EnvironmentClientOptionLoader::Load(const ClientOptions& opt) {
  ClientOptions out = opt;
  if (isBlank(out.Environment)) out.Environment = os::Getenv("HV_CURRENT_ENV");
  if (isBlank(out.OID)) out.OID = os::Getenv("HV_OID");
  if (isBlank(out.UID)) out.UID = os::Getenv("HV_UID");
  if (isBlank(out.APIKey)) out.APIKey = os::Getenv("HV_API_KEY");
  return out;
}

base::Expected<ClientOptions> FileClientOptionLoader::Load(const ClientOptions& opt) {
  ClientOptions out;
  if (path_.empty()) return out;
  // The environment loader's result is not handed on, so the environment named by
  // HV_CURRENT_ENV is looked up here too; otherwise it could never choose a file section.
  const std::string environment =
      isBlank(opt.Environment) ? os::Getenv("HV_CURRENT_ENV") : opt.Environment;
  TRY(out.FromConfigFile(path_, environment));
  return out;
}

std::unique_ptr<FileClientOptionLoader> NewFileClientOptionLoader(std::string path) {
  return std::make_unique<FileClientOptionLoader>(std::move(path));
}

}  // namespace halvora
