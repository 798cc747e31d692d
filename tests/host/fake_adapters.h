// Adapter types for the host's tests: records with secrets in nested lists and maps, and a
// constructor the test steers, so that loading, masking and dispatch are tested without a
// real source.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/signal.h"
#include "lib/vrxclient/options.h"

namespace fake {

struct Credential {
  std::string Name;
  std::string Passphrase;  // secret by its field table, not by its key
};

struct FakeConfig {
  vrxclient::ClientOptions ClientOptions;
  uint16_t Port = 0;
  std::string Iface;
  bool Fail = false;  // the constructor fails
  bool Stop = false;  // the adapter stops by itself at once
  std::vector<Credential> Credentials;
  std::map<std::string, std::string> Headers;  // secret values
  std::vector<std::string> Tags;
};

struct OtherConfig {
  vrxclient::ClientOptions ClientOptions;
  std::string Path;
};

// What the last constructor call of the "fake" type received.
struct Seen {
  std::mutex M;
  std::optional<FakeConfig> Config;
  std::shared_ptr<base::Signal> Stopped;
  int Closes = 0;
};
Seen& LastSeen();

}  // namespace fake

template <>
inline constexpr auto base::kFields<fake::Credential> =
    base::Fields(base::Field("name", &fake::Credential::Name),
                 base::Field("passphrase", &fake::Credential::Passphrase).Secret());

template <>
inline constexpr auto base::kFields<fake::FakeConfig> =
    base::Fields(base::Field("client_options", &fake::FakeConfig::ClientOptions),
                 base::Field("port", &fake::FakeConfig::Port),
                 base::Field("iface", &fake::FakeConfig::Iface).OmitEmpty(),
                 base::Field("fail", &fake::FakeConfig::Fail).OmitEmpty(),
                 base::Field("stop", &fake::FakeConfig::Stop).OmitEmpty(),
                 base::Field("credentials", &fake::FakeConfig::Credentials).OmitEmpty(),
                 base::Field("headers", &fake::FakeConfig::Headers).OmitEmpty().Secret(),
                 base::Field("tags", &fake::FakeConfig::Tags).OmitEmpty());

template <>
inline constexpr auto base::kFields<fake::OtherConfig> =
    base::Fields(base::Field("client_options", &fake::OtherConfig::ClientOptions),
                 base::Field("path", &fake::OtherConfig::Path));
