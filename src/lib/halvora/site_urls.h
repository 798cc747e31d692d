// The organization's site URLs: the hosts of its services, as the platform gives them.
#pragma once

#include <map>
#include <string>

namespace halvora {

struct SiteURLs {
  std::string Hv;
  std::string HvWss;  // the ingestion websocket host
  std::string EDR;
  std::string Logs;
  std::string Artifacts;  // the artifact ingest host
  std::string Replay;
  std::string Live;
  std::string Hooks;
  std::string Search;
  std::string Cases;
  std::string AI;
  std::string RegionCode;
  std::map<std::string, bool> PrivateEndpoints;

  // The eleven site keys, each present even when empty.
  std::map<std::string, std::string> ToMap() const;
};

struct SiteConnectivityInfo {
  SiteURLs URL;
  std::map<std::string, std::string> Certs;
  std::string SiteName;
};

}  // namespace halvora
