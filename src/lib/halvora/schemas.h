// Event schemas: the platform's descriptions of the event types it has seen, for the
// organization and by platform name.
#pragma once

#include <string>
#include <vector>

namespace halvora {

struct Schemas {
  std::vector<std::string> EventTypes;
};

struct Schema {
  std::vector<std::string> Elements;
  std::string EventType;
};

struct SchemaResponse {
  halvora::Schema Schema;
};

}  // namespace halvora
