// Resource subscriptions: named platform resources the organization subscribes to, by
// category.
#pragma once

#include <map>
#include <set>
#include <string>

namespace halvora {

class ResourcesByCategory : public std::map<std::string, std::set<std::string>> {
 public:
  void AddToCategory(const std::string& category, const std::string& name);
  // The category's names; a category not yet held is added empty.
  std::set<std::string>& GetForCategory(const std::string& category);
  // An emptied category stays.
  void RemoveFromCategory(const std::string& category, const std::string& name);
};

}  // namespace halvora
