// Payloads: named files the platform stores for the organization. Their bytes never pass
// through the REST API: it hands out a signed URL, and the bytes go to or from that URL in a
// plain request that carries none of the platform's credentials.
#pragma once

#include <cstdint>
#include <string>

namespace halvora {

struct Payload {
  std::string Name;
  std::string Oid;
  uint64_t Size = 0;
  std::string By;  // who stored it
  uint64_t CreatedOn = 0;
};

}  // namespace halvora
