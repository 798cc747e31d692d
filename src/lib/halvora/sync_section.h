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
  // Adds or replaces the document's element; live is the element of that name, if any.
  std::function<base::Expected<void>(const std::string& name, const Doc& doc, const Live* live)>
      Add;
  std::function<base::Expected<void>(const std::string& name, const Live& live)> Remove;
  // Live elements that a forced push leaves in place without reporting them; may be empty.
  std::function<bool(const std::string& name, const Live& live)> Keep;
};

// How a section reads its live state: again before removing (so that what the adds changed is
// seen), and whether a dry run takes an organization without the service as having nothing.
struct SectionReads {
  bool ReRead = true;
  bool ServiceSection = false;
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
    const Live* current = it == live.end() ? nullptr : &it->second;
    if (current == nullptr || !rules.Equal(element, *current)) {
      if (!o.IsDryRun) TRY(rules.Add(name, element, current));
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
    if (doc.count(name) != 0 || (rules.Keep && rules.Keep(name, element))) continue;
    if (!o.IsDryRun) TRY(rules.Remove(name, element));
    ops.push_back(OrgSyncOperation{std::string(rules.Type), name, false, true});
  }
  return {};
}

// The whole pattern for a section read by one listing.
template <class Doc, class Live, class Read>
base::Expected<void> syncSection(const SectionRules<Doc, Live>& rules,
                                 const std::map<std::string, Doc>& doc, Read read,
                                 SectionReads reads, const SyncOptions& o, SyncOps& ops) {
  if (!o.IsForce && doc.empty()) return {};
  TRY_ASSIGN(const auto live, readLive(o, reads.ServiceSection, read));
  TRY(pushElements(rules, doc, live, o, ops));
  if (!o.IsForce) return {};
  if (!reads.ReRead) return removeMissing(rules, doc, live, o, ops);
  TRY_ASSIGN(const auto again, readLive(o, reads.ServiceSection, read));
  return removeMissing(rules, doc, again, o, ops);
}

}  // namespace halvora
