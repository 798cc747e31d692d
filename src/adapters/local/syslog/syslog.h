// The "syslog" adapter as the host sees it: its configuration and its constructor. It listens
// on one port (TCP, TLS, mutual TLS or UDP) and ships every message it receives, unparsed, as
// one text record.
#pragma once

#include <cstdint>
#include <string>

#include "adapters/local/syslog/filter.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace vrx_syslog {

struct SyslogConfig {
  vrxclient::ClientOptions ClientOptions;
  uint16_t Port = 0;
  // Local address to listen on; empty listens on every IPv4 and IPv6 address. An IPv6 literal
  // goes in brackets.
  std::string Iface;
  bool IsUDP = false;
  std::string SSLCert;
  std::string SSLKey;
  // PEM bundle of the authorities that must have signed every client's certificate (TLS only).
  std::string MutualTLSCert;
  // Timeout of each record's first Ship, in seconds; 0 is read as 600.
  uint64_t WriteTimeoutSec = 0;
  // Largest TCP or TLS message in bytes; 0 is 1 MiB, anything above 2^31-1 is 2^31-1.
  uint64_t MaxMessageSize = 0;
  FilterList AllowedSources;
  FilterList DeniedSources;
  FilterList DropPatterns;

  // client_options, then the port, then the three filter lists.
  base::Expected<void> Validate() const;
};

// The framer's limit for this configuration.
int64_t MaxMessageSize(const SyslogConfig& conf);

// Listens, makes the ingestion client and starts serving.
base::Expected<utils::Started> NewSyslogAdapter(const base::Context& ctx, SyslogConfig conf);

}  // namespace vrx_syslog

template <>
inline constexpr auto base::kFields<vrx_syslog::SyslogConfig> = base::Fields(
    base::Field("client_options", &vrx_syslog::SyslogConfig::ClientOptions),
    base::Field("port", &vrx_syslog::SyslogConfig::Port),
    base::Field("iface", &vrx_syslog::SyslogConfig::Iface),
    base::Field("is_udp", &vrx_syslog::SyslogConfig::IsUDP).OmitEmpty(),
    base::Field("ssl_cert", &vrx_syslog::SyslogConfig::SSLCert),
    base::Field("ssl_key", &vrx_syslog::SyslogConfig::SSLKey),
    base::Field("mutual_tls_cert", &vrx_syslog::SyslogConfig::MutualTLSCert).OmitEmpty(),
    base::Field("write_timeout_sec", &vrx_syslog::SyslogConfig::WriteTimeoutSec).OmitEmpty(),
    base::Field("max_message_size", &vrx_syslog::SyslogConfig::MaxMessageSize).OmitEmpty(),
    base::Field("allowed_sources", &vrx_syslog::SyslogConfig::AllowedSources)
        .OmitEmpty()
        .ReadJSONWith(&vrx_syslog::ReadFilterListJSON)
        .ReadYAMLWith(&vrx_syslog::ReadFilterListYAML),
    base::Field("denied_sources", &vrx_syslog::SyslogConfig::DeniedSources)
        .OmitEmpty()
        .ReadJSONWith(&vrx_syslog::ReadFilterListJSON)
        .ReadYAMLWith(&vrx_syslog::ReadFilterListYAML),
    base::Field("drop_patterns", &vrx_syslog::SyslogConfig::DropPatterns)
        .OmitEmpty()
        .ReadJSONWith(&vrx_syslog::ReadFilterListJSON)
        .ReadYAMLWith(&vrx_syslog::ReadFilterListYAML));
