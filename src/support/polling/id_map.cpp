#include "support/polling/id_map.h"

#include "base/timefmt.h"

namespace polling {

void IdMap::Prune(base::SysTime start) {
  const int64_t floor = base::UnixSeconds(start);
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = it->second < floor ? ids_.erase(it) : std::next(it);
  }
}

}  // namespace polling
