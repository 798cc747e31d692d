// ClientOptions: how every adapter configures its ingestion client. The serialised members
// come from the adapter's configuration under `client_options`; the callbacks, the crash report
// and the shared budget exist only in code and are filled in by the host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "lib/vrxclient/protocol.h"

namespace vrxclient {

class ByteBudget;
class CrashReport;

struct Identity {
  std::string Oid;
  std::string InstallationKey;
};

// An HTTP CONNECT proxy for the websocket.
struct ProxyOptions {
  std::string URL;
  std::string Username;
  std::string Password;
  base::Duration HandshakeTimeout{0};
  base::Duration ConnectTimeout{0};
  base::Duration ReadWriteTimeout{0};
};

struct AckBufferOptions {
  // Called when an admission with a timeout has to wait for room.
  std::function<void()> OnBackPressure;
  // Called for every "ack" from the platform.
  std::function<void()> OnAck;
  // Estimated bytes held unacknowledged; 0 is no limit.
  uint64_t MaxBytes = 0;
  // A budget shared with other clients, and this client's group in a fair one.
  std::shared_ptr<ByteBudget> SharedBudget;
  std::string BudgetGroup;
};

// The callbacks are called from the client's own threads and from callers' threads at once.
struct ClientOptions {
  ::vrxclient::Identity Identity;
  std::string Hostname;
  std::string Platform;
  std::string Architecture;
  protocol::MappingDescriptor Mapping;
  std::vector<protocol::MappingDescriptor> Mappings;
  std::vector<protocol::IndexDescriptor> Indexing;
  AckBufferOptions BufferOptions;
  bool IsCompressed = false;
  std::string SensorSeedKey;
  std::function<void(const std::string&)> DebugLog;
  std::function<void(const base::Error&)> OnError;
  std::function<void(const std::string&)> OnWarning;
  std::string DestURL;
  // Asked for the URL at every connection attempt, in place of the one chosen at construction.
  std::function<std::string()> GenURL;
  base::Duration LivenessTimeout{0};
  base::Duration ReconnectTimeout{0};
  std::shared_ptr<::vrxclient::CrashReport> CrashReport;
  bool TestSinkMode = false;
  ProxyOptions Proxy;

  // The check adapter configurations make; NewClient makes its own (PrepareOptions).
  base::Expected<void> Validate() const;
};

inline constexpr base::Duration kDefaultProxyHandshakeTimeout = std::chrono::seconds(45);
inline constexpr base::Duration kDefaultProxyConnectTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultProxyReadWriteTimeout = std::chrono::seconds(30);

// The proxy defaults and mapping checks NewClient applies before it connects.
base::Expected<void> PrepareOptions(ClientOptions& opts);

}  // namespace vrxclient
