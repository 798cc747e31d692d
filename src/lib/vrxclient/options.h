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
#include "base/fields.h"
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

template <>
inline constexpr auto base::kFields<vrxclient::Identity> =
    base::Fields(base::Field("oid", &vrxclient::Identity::Oid),
                 base::Field("installation_key", &vrxclient::Identity::InstallationKey).Secret());

template <>
inline constexpr auto base::kFields<vrxclient::ProxyOptions> = base::Fields(
    base::Field("url", &vrxclient::ProxyOptions::URL).OmitEmpty(),
    base::Field("username", &vrxclient::ProxyOptions::Username).OmitEmpty(),
    base::Field("password", &vrxclient::ProxyOptions::Password).OmitEmpty().Secret(),
    base::Field("handshake_timeout", &vrxclient::ProxyOptions::HandshakeTimeout).OmitEmpty(),
    base::Field("connect_timeout", &vrxclient::ProxyOptions::ConnectTimeout).OmitEmpty(),
    base::Field("read_write_timeout", &vrxclient::ProxyOptions::ReadWriteTimeout).OmitEmpty());

template <>
inline constexpr auto base::kFields<vrxclient::AckBufferOptions> =
    base::Fields(base::Field("max_bytes", &vrxclient::AckBufferOptions::MaxBytes).OmitEmpty());

// The JSON writer always writes the three record members mapping, buffer_options and proxy.
template <>
inline constexpr auto base::kFields<vrxclient::ClientOptions> = base::Fields(
    base::Field("identity", &vrxclient::ClientOptions::Identity),
    base::Field("hostname", &vrxclient::ClientOptions::Hostname).OmitEmpty(),
    base::Field("platform", &vrxclient::ClientOptions::Platform).OmitEmpty(),
    base::Field("architecture", &vrxclient::ClientOptions::Architecture).OmitEmpty(),
    base::Field("mapping", &vrxclient::ClientOptions::Mapping).OmitEmpty(base::Format::kYAML),
    base::Field("mappings", &vrxclient::ClientOptions::Mappings).OmitEmpty(),
    base::Field("indexing", &vrxclient::ClientOptions::Indexing).OmitEmpty(),
    base::Field("buffer_options", &vrxclient::ClientOptions::BufferOptions)
        .OmitEmpty(base::Format::kYAML),
    base::Field("is_compressed", &vrxclient::ClientOptions::IsCompressed).OmitEmpty(),
    base::Field("sensor_seed_key", &vrxclient::ClientOptions::SensorSeedKey).Secret(),
    base::Field("dest_url", &vrxclient::ClientOptions::DestURL).OmitEmpty(),
    base::Field("liveness_timeout", &vrxclient::ClientOptions::LivenessTimeout).OmitEmpty(),
    base::Field("reconnect_timeout", &vrxclient::ClientOptions::ReconnectTimeout).OmitEmpty(),
    base::Field("proxy", &vrxclient::ClientOptions::Proxy).OmitEmpty(base::Format::kYAML));
