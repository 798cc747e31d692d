// CursorGuard: the continuation tokens a vendor gave during one pass over a window. A token
// that comes back a second time would page in a circle for ever, so the caller stops there and
// starts the window over.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace polling {

class CursorGuard {
 public:
  // True when token was the one just sent or was seen before in this pass.
  bool Repeated(std::string_view token, std::string_view sent) const {
    return token == sent || seen_.count(std::string(token)) > 0;
  }
  void Add(std::string token) { seen_.insert(std::move(token)); }
  void Reset() { seen_.clear(); }

 private:
  std::set<std::string, std::less<>> seen_;
};

}  // namespace polling
