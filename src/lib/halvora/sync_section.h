// The pattern that every pushed section of a configuration document follows, in two phases
// that a section may call in its own order: the document's elements are compared with the
// live ones by name and added or replaced where they differ; then, when forced, the live
// elements that the document lacks are removed. A dry run reports the same operations and
// makes no write.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/expected.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/sync.h"

namespace halvora {

using SyncOps = std::vector<OrgSyncOperation>;

template <class Doc, class Live>
struct SectionRules {
  std::string_view Type;
  std::function<bool(const Doc& doc, const Live& live)> Equal;
  std::function<base::Expected<void>(const std::string& name, const Doc& doc)> Add;
  std::function<base::Expected<void>(const std::string& name, const Live& live)> Remove;
};

// A section's live state. In a dry run of a service section, an organization without the
// service has nothing live, so the run can still tell what a push would add.
template <class F>
auto readLive(const SyncOptions& o, bool serviceSection, F read) -> decltype(read()) {
  auto live = read();
  if (!live && o.IsDryRun && serviceSection && IsServiceNotRegisteredError(live.error())) {
    return std::remove_cvref_t<decltype(*live)>{};
  }
  return live;
}

template <class Doc, class Live>
base::Expected<void> pushElements(const SectionRules<Doc, Live>& rules,
                                  const std::map<std::string, Doc>& doc,
                                  const std::map<std::string, Live>& live, const SyncOptions& o,
                                  SyncOps& ops) {
  for (const auto& [name, element] : doc) {
    OrgSyncOperation op{std::string(rules.Type), name};
    const auto it = live.find(name);
    if (it == live.end() || !rules.Equal(element, it->second)) {
      if (!o.IsDryRun) TRY(rules.Add(name, element));
      op.IsAdded = true;
    }
    ops.push_back(std::move(op));
  }
  return {};
}

template <class Doc, class Live>
base::Expected<void> removeMissing(const SectionRules<Doc, Live>& rules,
                                   const std::map<std::string, Doc>& doc,
                                   const std::map<std::string, Live>& live, const SyncOptions& o,
                                   SyncOps& ops) {
  for (const auto& [name, element] : live) {
    if (doc.count(name) != 0) continue;
    if (!o.IsDryRun) TRY(rules.Remove(name, element));
    ops.push_back(OrgSyncOperation{std::string(rules.Type), name, false, true});
  }
  return {};
}

// The whole pattern for a section read by one listing, read again before removing.
template <class Doc, class Live, class Read>
base::Expected<void> syncSection(const SectionRules<Doc, Live>& rules,
                                 const std::map<std::string, Doc>& doc, Read read,
                                 bool serviceSection, const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  TRY_ASSIGN(const auto live, readLive(o, serviceSection, read));
  TRY(pushElements(rules, doc, live, o, ops));
  if (!o.IsForce) return {};
  TRY_ASSIGN(const auto again, readLive(o, serviceSection, read));
  return removeMissing(rules, doc, again, o, ops);
}

}  // namespace halvora
