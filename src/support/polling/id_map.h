// IdMap: the ids of records already shipped, each with its record's time, so that windows
// that overlap do not ship a record twice. Entries go once the window has moved past their
// record's time, so the map holds about one window's worth of ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace polling {

class IdMap {
 public:
  bool Contains(std::string_view id) const { return ids_.find(std::string(id)) != ids_.end(); }
  // Records id with its record's time (whole Unix seconds).
  void Add(std::string id, int64_t unixSeconds) { ids_[std::move(id)] = unixSeconds; }
  // Removes every entry whose time is before start, compared in whole seconds.
  void Prune(base::SysTime start);
  size_t Size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, int64_t> ids_;
};

}  // namespace polling
