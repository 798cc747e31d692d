// What a Client is made from: the organization, the credentials and the endpoints, and the
// loaders that complete missing credentials from the environment and from a YAML
// credentials file (by default ~/.halvora).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "base/fields.h"

namespace halvora {

// One set of credentials in the credentials file.
struct ConfigEnvironment {
  std::string OID;
  std::string UID;
  std::string APIKey;
};

// The credentials file: the default environment's credentials at the top level and named
// environments under "env".
struct ConfigFile {
  ConfigEnvironment Default;
  std::map<std::string, ConfigEnvironment> Env;
};

struct ClientOptions {
  std::string OID;
  std::string APIKey;  // exchanged for a token
  std::string UID;
  std::string JWT;  // the current bearer token
  std::string Environment;
  // Asked for in the token exchange; an absent list and an empty one are sent differently.
  std::optional<std::vector<std::string>> Permissions;
  base::Duration JWTExpiryTime{0};  // 0 asks for no particular lifetime
  std::string URL;                  // REST API root; empty means the platform's
  std::string JWTURL;               // token endpoint; empty means the platform's

  // Replace OID, UID and APIKey with those of the named environment ("" means "default") of
  // the credentials file at path; a leading "~/" is the user's home directory.
  base::Expected<void> FromConfigFile(const std::string& path, const std::string& environment);
  base::Expected<void> FromConfigString(std::string_view fileBytes, const std::string& environment);
  base::Expected<void> FromConfig(const ConfigFile& file, const std::string& environment);

  // OID and APIKey, when set, must be UUIDs.
  base::Expected<void> validate() const;
};

// Checks that text is a UUID in one of its usual forms (empty text passes). The error is the
// parser's bare message; validate() names the field and marks it as invalid client options
// once.
base::Expected<void> validateUUID(std::string_view text);

class ClientOptionLoader {
 public:
  virtual ~ClientOptionLoader() = default;
  virtual base::Expected<ClientOptions> Load(const ClientOptions& opt) = 0;
};

// Fills blank Environment, OID, UID and APIKey from HV_CURRENT_ENV, HV_OID, HV_UID and
// HV_API_KEY.
class EnvironmentClientOptionLoader final : public ClientOptionLoader {
 public:
  base::Expected<ClientOptions> Load(const ClientOptions& opt) override;
};

// Reads OID, UID and APIKey from a credentials file, for the environment the given options
// name; nothing else of the given options is carried over. An empty path loads nothing.
class FileClientOptionLoader final : public ClientOptionLoader {
 public:
  explicit FileClientOptionLoader(std::string path) : path_(std::move(path)) {}
  base::Expected<ClientOptions> Load(const ClientOptions& opt) override;

 private:
  std::string path_;
};

std::unique_ptr<FileClientOptionLoader> NewFileClientOptionLoader(std::string path);

inline constexpr const char* kDefaultCredentialsFile = "~/.halvora";

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::ConfigEnvironment> =
    base::Fields(base::Field("oid", &halvora::ConfigEnvironment::OID),
                 base::Field("uid", &halvora::ConfigEnvironment::UID),
                 base::Field("api_key", &halvora::ConfigEnvironment::APIKey).Secret());

template <>
inline constexpr auto base::kFields<halvora::ConfigFile> =
    base::Fields(base::Field("", &halvora::ConfigFile::Default).Inline(),
                 base::Field("env", &halvora::ConfigFile::Env));
