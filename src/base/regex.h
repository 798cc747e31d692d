// Regular expressions in linear time, for patterns that meet hostile text. Matching is
// leftmost-first with greedy quantifiers, in the usual Perl-like syntax (\d, \b, (?i), named
// groups). A Regex is cheap to copy and safe to use from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace base {

// One match: Groups[0] is the whole match, Groups[i] the i-th capture group. A group that
// took no part in the match has a null data() (Has(i) is false).
struct Match {
  std::vector<std::string_view> Groups;
  bool Has(size_t i) const { return i < Groups.size() && Groups[i].data() != nullptr; }
};

class Regex {
 public:
  // Fails with "error parsing regexp: <reason>: `<offending part>`".
  static Expected<Regex> Compile(std::string_view pattern);

  const std::string& Pattern() const;
  size_t NumGroups() const;
  // The index of a named group, or -1.
  int GroupIndex(std::string_view name) const;

  // True when the pattern matches anywhere in text.
  bool Search(std::string_view text) const;
  // True when the pattern matches the whole of text.
  bool FullMatch(std::string_view text) const;
  // The leftmost match at or after `from`, with its groups; false when there is none.
  bool Find(std::string_view text, Match& m, size_t from = 0) const;
  // Every non-overlapping match from left to right; an empty match right after the previous
  // match is skipped, so "a*" over "baaa" gives "", "aaa".
  std::vector<Match> FindAll(std::string_view text) const;
  // text with every match replaced by what fn returns for it.
  std::string ReplaceAll(std::string_view text,
                         const std::function<std::string(const Match&)>& fn) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace base
