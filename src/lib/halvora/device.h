// A device: the machine behind one or more sensors, tagged by its device id.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/expected.h"

namespace halvora {

class Organization;

struct Device {
  std::string DID;
  halvora::Organization* Organization = nullptr;  // not owned

  // Tags every sensor of the device; the time to live is sent in whole seconds, 0 included.
  base::Expected<void> AddTag(const std::string& tag, base::Duration ttl) const;
};

}  // namespace halvora
