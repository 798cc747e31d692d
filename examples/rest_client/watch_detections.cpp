// Prints the organization's detections as the platform pushes them, one JSON line each, until
// a hundred have come. The stream reconnects by itself when its connection drops.
#include <cstdio>

#include "base/json.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/spout.h"

int main() {
  auto org = halvora::NewOrganizationFromClientOptions(halvora::ClientOptions{}, nullptr);
  if (!org) {
    std::fprintf(stderr, "no client: %s\n", org.error().Text().c_str());
    return 1;
  }
  // Declared after the organization, so it is shut down before the organization goes.
  auto stream = halvora::NewSpout(**org, "detect");
  if (!stream) {
    std::fprintf(stderr, "no stream: %s\n", stream.error().Text().c_str());
    return 1;
  }
  if (auto started = (*stream)->Start(); !started) {
    std::fprintf(stderr, "stream refused: %s\n", started.error().Text().c_str());
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    auto detection = (*stream)->Get();
    if (!detection) {
      std::fprintf(stderr, "stream ended: %s\n", detection.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", base::WriteJSON(*detection).c_str());
  }
  std::fprintf(stderr, "dropped while the queue was full: %lld\n",
               static_cast<long long>((*stream)->GetDropped()));
  return 0;
}
