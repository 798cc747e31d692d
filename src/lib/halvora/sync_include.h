// Configuration documents name other documents to merge in ("include"). These are the rules by
// which such a tree is walked: each include is named relative to the directory of the file that
// includes it, by lexical path arithmetic with "/" on every system (the caller's loader maps
// the result to files), and the walk refuses a file that includes itself, directly or through
// others, and a tree nested deeper than kMaxIncludeDepth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace halvora {

// The shortest path naming the same file by lexical rules alone: repeated "/" as one, no "."
// elements, each ".." folded with the element before it (and dropped at the root); "." when
// nothing is left. Only "/" separates.
std::string CleanPath(std::string_view path);

// The path handed to configFile's own includes as their parent: the directory of parent (parent
// without its last element) joined with configFile, cleaned. The join is textual even when
// configFile begins with "/"; with an empty parent it is configFile, cleaned.
std::string IncludeParent(std::string_view parent, std::string_view configFile);

inline constexpr std::size_t kMaxIncludeDepth = 32;

// The documents open in one walk, by their include parent paths.
class IncludeChain {
 public:
  // Fails when the document is open already (a cycle) or would be nested too deep.
  base::Expected<void> Enter(std::string path);
  void Leave() { open_.pop_back(); }

 private:
  std::vector<std::string> open_;
};

namespace sync_detail {

template <class Doc, class LoadOne>
base::Expected<Doc> loadTree(const LoadOne& loadOne, const std::string& parent,
                             const std::string& configFile, IncludeChain& chain) {
  const std::string base = IncludeParent(parent, configFile);
  // A failure ends the whole walk, so the chain need not be left on the way out.
  TRY(chain.Enter(base));
  TRY_ASSIGN(Doc doc, loadOne(parent, configFile));
  // Merging replaces doc, so its list of includes is walked from a copy.
  const auto includes = doc.Includes;
  for (const std::string& include : includes) {
    TRY_ASSIGN(const Doc sub, (loadTree<Doc>(loadOne, base, include, chain)));
    doc = doc.Merge(sub);
  }
  chain.Leave();
  return doc;
}

}  // namespace sync_detail

// Loads configFile, read by loadOne(parent, path) without its includes, and then depth first in
// list order each of its includes with theirs, merging each over the document so far: an
// include overrides its includer, and a later include an earlier one. Doc has Includes (a list
// of paths) and Merge(other) giving the merged copy, which keeps the receiver's own Includes.
// The first failure anywhere ends the load, and is returned unchanged.
template <class Doc, class LoadOne>
base::Expected<Doc> LoadWithIncludes(const LoadOne& loadOne, const std::string& parent,
                                     const std::string& configFile) {
  IncludeChain chain;
  return sync_detail::loadTree<Doc>(loadOne, parent, configFile, chain);
}

}  // namespace halvora
