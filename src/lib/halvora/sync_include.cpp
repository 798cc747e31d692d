/*
 * Reduces include paths to one spelling and tracks those open, so that "x/./a" and "x/a" count as
 * one document in Enter's plain string comparison.
 */
#include "lib/halvora/sync_include.h"

#include <algorithm>

#include "base/strings.h"

namespace halvora {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view element : base::Split(path, "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/b/../c" pops b and gives "a/c"; a kept ".." cannot be folded, so "../../x" stays whole.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // above the start of a relative path: kept
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string IncludeParent(std::string_view parent, std::string_view configFile) {
  if (parent.empty()) return CleanPath(configFile);
  const std::size_t slash = parent.rfind('/');
  // For the parent "/a" this is empty, and the slash added below restores the root: with "b" the
  // result is "/b".
  const std::string_view dir = slash == std::string_view::npos ? "." : parent.substr(0, slash);
  std::string joined(dir);
  joined += '/';
  joined += configFile;
  return CleanPath(joined);
}

base::Expected<void> IncludeChain::Enter(std::string path) {
  if (std::find(open_.begin(), open_.end(), path) != open_.end()) {
    std::string cycle;
    // With a, b and c open, entering b reports "b -> c -> b".
    for (auto it = std::find(open_.begin(), open_.end(), path); it != open_.end(); ++it) {
      cycle += *it + " -> ";
    }
    return base::Error("include cycle: " + cycle + path, base::ErrorKind::kInvalid);
  }
  // Checked before the push: 32 documents may be open at once, and the 33rd is refused.
  if (open_.size() >= kMaxIncludeDepth) {
    return base::Errorf("includes nested deeper than {}: {}", kMaxIncludeDepth, path)
        .WithKind(base::ErrorKind::kInvalid);
  }
  open_.push_back(std::move(path));
  return {};
}

}  // namespace halvora
