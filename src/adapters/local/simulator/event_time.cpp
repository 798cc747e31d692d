#include "adapters/local/simulator/event_time.h"

#include "base/json.h"

namespace vrx_simulator {
namespace {

// Absent and null members leave the time at 0; anything else must be an object.
std::optional<const base::Value*> member(const base::Value& v, std::string_view key) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return std::nullopt;
  const base::Value* m = v.get_object().if_contains(key);
  return m;
}

}  // namespace

std::optional<int64_t> EventTimeOf(std::string_view line) {
  base::Expected<base::Value> doc = base::ParseJSON(line);
  if (!doc) return std::nullopt;
  std::optional<const base::Value*> routing = member(*doc, "routing");
  if (!routing) return std::nullopt;
  if (*routing == nullptr) return 0;
  std::optional<const base::Value*> t = member(**routing, "event_time");
  if (!t) return std::nullopt;
  if (*t == nullptr || (*t)->is_null()) return 0;
  if ((*t)->is_int64()) return (*t)->get_int64();
  if ((*t)->is_uint64() && (*t)->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>((*t)->get_uint64());
  }
  return std::nullopt;
}

}  // namespace vrx_simulator
