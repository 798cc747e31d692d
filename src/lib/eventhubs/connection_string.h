// Event Hubs connection strings ("Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=
// ...;SharedAccessKey=...;EntityPath=hub") and the shared access signatures made from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"

namespace eventhubs {

inline constexpr uint16_t kAMQPSPort = 5671;

struct ConnectionString {
  std::string Host;  // the namespace host in the case given, without a port
  uint16_t Port = kAMQPSPort;
  std::string KeyName;
  std::string Key;
  std::string Signature;   // a ready "SharedAccessSignature sr=...&sig=..." token
  std::string EntityPath;  // the event hub; may be empty here, the caller decides
};

// Keys are matched without regard to case; values keep theirs. The endpoint must be an sb://
// URL; a port after its host (sb://host:port) is taken as given, for peers on other ports.
// Either a key with its name or a signature must be present.
base::Expected<ConnectionString> ParseConnectionString(std::string_view text);

// The texts of a connection string that must never reach a log: every SharedAccessKey value
// and the signatures of every SharedAccessSignature (see TokenSignatures). Works on text that
// does not parse, so a parse failure can be redacted too.
std::vector<std::string> ConnectionSecrets(std::string_view text);

// The sig= values of a signature token, raw and query-unescaped; the whole trimmed token when
// it has none.
std::vector<std::string> TokenSignatures(std::string_view token);

// The audience that a token is put for: "amqp://host/hub".
std::string Audience(const ConnectionString& cs);

// A signature for the audience valid until `expiry`, signed with the connection string's key.
std::string SignToken(const ConnectionString& cs, std::string_view audience, base::SysTime expiry);

// The expiry (se=) of a ready signature; none when it has no readable one.
std::optional<base::SysTime> TokenExpiry(std::string_view token);

}  // namespace eventhubs
