// Lists an organization's sensors. The options are left empty, so the organization id and
// API key come from HV_OID and HV_API_KEY (or the credentials file); the key is exchanged for
// a token on the first call.
#include <cstdio>

#include "lib/halvora/organization.h"
#include "lib/halvora/sensor.h"

int main() {
  auto org = halvora::NewOrganizationFromClientOptions(halvora::ClientOptions{}, nullptr);
  if (!org) {
    std::fprintf(stderr, "no client: %s\n", org.error().Text().c_str());
    return 1;
  }
  auto sensors = (*org)->ListSensors();
  if (!sensors) {
    std::fprintf(stderr, "listing failed: %s\n", sensors.error().Text().c_str());
    return 1;
  }
  for (const auto& [sid, sensor] : *sensors) {
    std::printf("%s %s\n", sid.c_str(), sensor.Hostname.c_str());
  }
  return 0;
}
